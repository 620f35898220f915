/*
 * Feeds arbitrary bytes to the settings file reader. It must never read or
 * write out of bounds, and whatever it accepts must be exactly the stored
 * form of what it returned: encoding the plaintext again under the file's
 * seed gives back the same bytes.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "settings/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> plaintext;
  SettingsTrailer trailer{};
  if (DecodeSettingsFile(data, size, plaintext, &trailer) != SettingsFileFault::None ||
      plaintext.empty()) {
    return 0;
  }
  std::vector<uint8_t> again = EncodeSettingsFile(plaintext.data(), plaintext.size());
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
    std::abort();
  }
  return 0;
}
