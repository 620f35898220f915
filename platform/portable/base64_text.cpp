/*
 * Tests whether a text is the one canonical Base64 spelling of its bytes: length first, then
 * alphabet, then the bits left unused by padding.
 */
#include "platform/portable/base64_text.h"

#include <cstddef>

namespace platform::portable {

namespace {

// The 6-bit value of a Base64 character, or -1 outside the alphabet.
int Base64Value(char character) {
  if (character >= 'A' && character <= 'Z') return character - 'A';
  if (character >= 'a' && character <= 'z') return character - 'a' + 26;
  if (character >= '0' && character <= '9') return character - '0' + 52;
  if (character == '+') return 62;
  if (character == '/') return 63;
  return -1;
}

}  // namespace

bool IsCanonicalBase64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t dataLength = text.size() - padding;
  for (size_t i = 0; i < dataLength; ++i) {
    // An '=' before the counted padding fails here: "A===" has padding 2, so its second character
    // is checked as data.
    if (Base64Value(text[i]) < 0) return false;
  }
  if (padding == 0) return true;
  // Padding implies at least 4 characters, so the index is valid. In "QR==", R is 17 and 17 & 0x0f
  // is 1: refused.
  const int lastValue = Base64Value(text[dataLength - 1]);
  const int spareBits = padding == 2 ? 0x0f : 0x03;  // "xy==" keeps 8 of 12 bits, "xyz=" 16 of 18
  return (lastValue & spareBits) == 0;
}

}  // namespace platform::portable
