/*
 * The Base64 text check both crypto backends run before they hand a text to
 * the system's decoder, which would skip line breaks and stray characters:
 * with it, exactly one text decodes to given bytes. Included by the backends
 * only.
 */
#pragma once

#include <string>

namespace platform::portable {

// True for canonical Base64: whole 4-character groups of the alphabet, '='
// only as the last one or two characters, and the bits that padding leaves
// over in the last data character all zero ("QQ==" decodes, "QR==" not).
bool IsCanonicalBase64(const std::string& text);

}  // namespace platform::portable
