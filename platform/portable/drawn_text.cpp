/*
 * Copies a text byte by byte, leaving out control bytes.
 */
#include "platform/portable/drawn_text.h"

namespace platform::portable {

std::string WithoutControlCharacters(const char* utf8Text) {
  std::string kept;
  for (const char* p = utf8Text; *p != '\0'; ++p) {
    // Unsigned, so that UTF-8 bytes from 0x80 up never compare as negative and get dropped.
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte != 0x7F) {
      kept.push_back(*p);
    }
  }
  return kept;
}

}  // namespace platform::portable
