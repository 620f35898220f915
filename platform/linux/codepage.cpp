/*
 * Linux code pages through glibc's iconv, which knows them by name.
 */
#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

namespace platform {

namespace {

// iconv's name for a code page; null for one this backend does not know.
const char* EncodingName(uint32_t codePage) {
  switch (codePage) {
  case CODE_PAGE_SYSTEM: return nl_langinfo(CODESET);
  case CODE_PAGE_US_ASCII: return "ANSI_X3.4-1968";
  case CODE_PAGE_LATIN1: return "ISO-8859-1";
  case CODE_PAGE_GBK: return "GBK";
  case CODE_PAGE_UTF8: return "UTF-8";
  default: return nullptr;
  }
}

}  // namespace

bool ConvertText(std::string_view text, uint32_t fromCodePage, uint32_t toCodePage,
                 std::string& converted) {
  converted.clear();
  const char* fromEncoding = EncodingName(fromCodePage);
  const char* toEncoding = EncodingName(toCodePage);
  if (fromEncoding == nullptr || toEncoding == nullptr) {
    return false;
  }
  iconv_t converter = iconv_open(toEncoding, fromEncoding);
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return false;
  }
  const bool fromUtf8 = std::string_view(fromEncoding) == "UTF-8";
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buffer[256];
  while (inLeft > 0) {
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
    converted.append(buffer, static_cast<size_t>(out - buffer));
    if (result != static_cast<size_t>(-1) || errno == E2BIG) {
      continue;
    }
    // An invalid or incomplete source sequence, or a character the target
    // lacks: stand a '?' in for it (one byte, or one UTF-8 sequence) and go on.
    converted.push_back('?');
    ++in;
    --inLeft;
    while (fromUtf8 && inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
      ++in;  // the rest of the same UTF-8 sequence
      --inLeft;
    }
  }
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  iconv(converter, nullptr, nullptr, &out, &outLeft);
  converted.append(buffer, static_cast<size_t>(out - buffer));
  iconv_close(converter);
  return true;
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string utf8;
  ConvertText(gbk, CODE_PAGE_GBK, CODE_PAGE_UTF8, utf8);
  return utf8;
}

}  // namespace platform
