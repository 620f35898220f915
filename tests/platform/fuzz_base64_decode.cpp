/*
 * Base64Decode reads any text without going out of bounds, and accepts
 * exactly the canonical texts: what it decodes encodes back to the same
 * text, and what it refuses leaves no bytes behind.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string bytes = "left over";
  if (platform::Base64Decode(text, bytes)) {
    if (platform::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) !=
        text) {
      std::abort();  // two texts for the same bytes
    }
  } else if (!bytes.empty()) {
    std::abort();
  }
  return 0;
}
