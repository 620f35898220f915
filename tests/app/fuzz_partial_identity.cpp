/*
 * Fuzz target: the identity file of a kept download is read back from disk,
 * where anything may stand. Any bytes give a clear answer, nothing is read
 * out of bounds, and whatever is accepted is exactly what the writer would
 * write for it, within the format's limits.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/partial_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PartialIdentity identity;
  if (!ParsePartialIdentity(data, size, identity)) {
    if (!identity.bucket.empty() || !identity.key.empty() || !identity.etag.empty() ||
        identity.totalLength != 0) {
      std::abort();  // a refused identity is left empty
    }
    return 0;
  }
  const std::string written = FormatPartialIdentity(identity);
  if (written != std::string_view(reinterpret_cast<const char*>(data), size)) {
    std::abort();  // one identity, one text
  }
  if (identity.totalLength == 0 || identity.key.empty() || !IsKeepableEtag(identity.etag) ||
      size > PARTIAL_IDENTITY_LIMIT) {
    std::abort();
  }
  return 0;
}
