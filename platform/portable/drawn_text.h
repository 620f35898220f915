/*
 * What both graphics kits do to a text before they draw it. Included by the
 * backends only.
 */
#pragma once

#include <string>

namespace platform::portable {

// `utf8Text` without its control characters. They have no glyph in any
// font, and a rasteriser would draw the missing-glyph box for them (the
// status texts end in line feeds); they are single bytes that never occur
// inside a UTF-8 sequence, so dropping the bytes is safe.
std::string WithoutControlCharacters(const char* utf8Text);

}  // namespace platform::portable
