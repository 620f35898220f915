/*
 * UTF-8 and UTF-16 for the Windows backend: the platform's interfaces speak
 * UTF-8 (paths, window texts, URLs), Windows' wide-character calls UTF-16.
 * Only platform/win32/ includes this.
 *
 * Both conversions are total: a byte sequence that is not UTF-8 (or a lone
 * surrogate) becomes U+FFFD, so a text never makes a call fail on its own.
 */
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

}  // namespace platform::win32
