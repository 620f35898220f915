/*
 * Conversion between the text encodings the updater meets: GBK (the Chinese
 * texts and their code page), UTF-8 (pages from the web, and what the window
 * draws), and the system code page (the locale's character set).
 */
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Converts `text` from one named encoding to another. Characters that the
// target cannot represent, and bytes that are not valid in the source, become
// '?'. Returns false only when the conversion itself is not available.
bool ConvertText(std::string_view text, const char* fromEncoding, const char* toEncoding,
                 std::string& converted);

// GBK text, as the updater keeps its Chinese texts, in UTF-8 for drawing.
std::string GbkToUtf8(std::string_view gbk);

// Name of the system code page: the character set of the current locale.
std::string SystemCodePage();

}  // namespace platform
