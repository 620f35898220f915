/*
 * Conversion between the text encodings the updater meets, named by their
 * Windows code page numbers: GBK (the Chinese texts), UTF-8 (pages from the
 * web, and what the window draws), and the system's own code page (the
 * locale's character set on Linux, the ANSI code page on Windows).
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint32_t CODE_PAGE_SYSTEM = 0;       // the system's ANSI code page
inline constexpr uint32_t CODE_PAGE_US_ASCII = 20127;
inline constexpr uint32_t CODE_PAGE_LATIN1 = 28591;   // ISO-8859-1
inline constexpr uint32_t CODE_PAGE_GBK = 936;
inline constexpr uint32_t CODE_PAGE_UTF8 = 65001;

// Converts `text` from one code page to another. Characters that the target
// cannot represent, and bytes that are not valid in the source, become '?'.
// Returns false (and `converted` empty) only when either code page is not
// available on this system.
bool ConvertText(std::string_view text, uint32_t fromCodePage, uint32_t toCodePage,
                 std::string& converted);

// GBK text, as the updater keeps its Chinese texts, in UTF-8 for drawing.
std::string GbkToUtf8(std::string_view gbk);

}  // namespace platform
