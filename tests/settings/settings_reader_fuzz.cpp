/*
 * Feeds arbitrary bytes to the settings file reader. It must never read or
 * write out of bounds, and whatever it accepts must be exactly the stored
 * form of what it returned: encoding the plaintext again under the file's
 * seed gives back the same bytes.
 *
 * The trailer's sizes are masked with generator outputs, which mutations
 * alone almost never get right. So when the first byte is odd, the rest of
 * the input is taken with its trailer words unmasked, and masked here under
 * its own seed: the fuzzer then steers the chunk count and sizes directly.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "settings/settings_file.h"

namespace {

void MaskTrailer(std::vector<uint8_t>& file) {
  uint8_t* words = file.data() + file.size() - SETTINGS_TRAILER_SIZE;
  int32_t s = static_cast<int32_t>(uint32_t{words[20]} | uint32_t{words[21]} << 8 |
                                   uint32_t{words[22]} << 16 | uint32_t{words[23]} << 24);
  for (int word = 0; word < 5; ++word) {
    s = MinStdNext(s);
    for (int i = 0; i < 4; ++i) {
      words[4 * word + i] ^= static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) != 0 && file.size() >= SETTINGS_TRAILER_SIZE) {
    MaskTrailer(file);
  }
  std::vector<uint8_t> plaintext;
  SettingsTrailer trailer{};
  if (DecodeSettingsFile(file.data(), file.size(), plaintext, &trailer) != SettingsFileFault::None ||
      plaintext.empty()) {
    return 0;
  }
  std::vector<uint8_t> again = EncodeSettingsFile(plaintext.data(), plaintext.size());
  if (again != file) {
    std::abort();
  }
  return 0;
}
