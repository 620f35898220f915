/*
 * Fuzz target: the object store's XML error body parser must give a clear
 * answer for any bytes, never read or write out of bounds, and keep its
 * promises about the fields it hands out.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "oss/oss_error_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oss;
  ErrorBodyFields fields;
  bool parsed = ParseErrorBody(data, size, fields);
  bool anyField = !fields.code.empty() || !fields.message.empty() || !fields.requestId.empty();
  if (!parsed && anyField) std::abort();  // a refused body yields no fields
  if (fields.code.size() > ERROR_FIELD_LIMIT || fields.message.size() > ERROR_FIELD_LIMIT ||
      fields.requestId.size() > ERROR_FIELD_LIMIT) {
    std::abort();
  }
  return 0;
}
