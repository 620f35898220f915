/*
 * The public address lookup (see public_address.h): the charset decision,
 * the extraction, the passes over the page and the fetch.
 */
#include "profile/public_address.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "build_settings.h"
#include "platform/codepage.h"
#include "platform/http_page.h"

namespace {

// A charset as pages declare it: the first occurrence of the plain form
// counts; only when that is absent, the first of the quoted form.
struct CharsetDeclaration {
  const char* plain;
  const char* quoted;
};

constexpr CharsetDeclaration GBK_LOWER = {"charset=gbk", "charset=\"gbk\""};
constexpr CharsetDeclaration GBK_UPPER = {"charset=GBK", "charset=\"GBK\""};
constexpr CharsetDeclaration GB2312_LOWER = {"charset=gb2312", "charset=\"gb2312\""};
constexpr CharsetDeclaration GB2312_UPPER = {"charset=GB2312", "charset=\"GB2312\""};
constexpr CharsetDeclaration UTF8_LOWER = {"charset=utf-8", "charset=\"utf-8\""};
constexpr CharsetDeclaration UTF8_UPPER = {"charset=UTF-8", "charset=\"UTF-8\""};

constexpr size_t START_MARKER_LENGTH = sizeof ADDRESS_START_MARKER - 1;  // 17

// Offset of the declaration in the window, or -1 when it is absent.
int DeclarationAt(const char* window, const CharsetDeclaration& declaration) {
  int at = FindText(window, declaration.plain);
  return at >= 0 ? at : FindText(window, declaration.quoted);
}

// The window as the markers are looked for in it: converted into the system
// code page when it is UTF-8 (or unchanged should that code page be unknown).
std::string TextOfWindow(const char* window, const std::string& systemCodePage) {
  std::string converted;
  if (WindowIsUtf8(window) &&
      platform::ConvertText(window, "UTF-8", systemCodePage.c_str(), converted)) {
    return converted;
  }
  return window;
}

}  // namespace

int FindText(const char* text, const char* pattern) {
  const char* found = std::strstr(text, pattern);
  return found != nullptr ? static_cast<int>(found - text) : -1;
}

bool WindowIsUtf8(const char* window) {
  const int utf8Lower = DeclarationAt(window, UTF8_LOWER);
  const int utf8Upper = DeclarationAt(window, UTF8_UPPER);
  if (utf8Lower < 0 && utf8Upper < 0) {
    return false;
  }
  const int gbkLower = DeclarationAt(window, GBK_LOWER);
  const int gbkUpper = DeclarationAt(window, GBK_UPPER);
  const int gb2312Lower = DeclarationAt(window, GB2312_LOWER);
  const int gb2312Upper = DeclarationAt(window, GB2312_UPPER);
  if (gbkLower < 0 && gbkUpper < 0 && gb2312Lower < 0 && gb2312Upper < 0) {
    return true;
  }
  // "charset=GBK" keeps the window as it is unless another GBK-family
  // declaration stands after the UTF-8 one: it is not compared.
  const int utf8 = utf8Lower >= 0 ? utf8Lower : utf8Upper;
  for (int other : {gbkLower, gb2312Lower, gb2312Upper}) {
    if (other >= 0 && utf8 < other) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ExtractAddress(const char* text) {
  const int start = FindText(text, ADDRESS_START_MARKER);
  if (start < 0) {
    return std::nullopt;
  }
  const char* address = text + start + START_MARKER_LENGTH;
  const int length = FindText(address, ADDRESS_END_MARKER);
  if (length < 0) {
    return std::nullopt;
  }
  std::string copy(address, static_cast<size_t>(length));
  std::replace_if(
      copy.begin(), copy.end(),
      [](char c) { return static_cast<unsigned char>(c) >= 0x01 && static_cast<unsigned char>(c) <= 0x1F; },
      ' ');
  return copy;
}

std::optional<std::string> ReadAddressFromPage(const PageReader& read,
                                               const std::string& systemCodePage) {
  std::optional<std::string> result;
  std::array<char, ADDRESS_PAGE_BUFFER_SIZE> page;
  for (;;) {
    // min(): a reader that delivers more than asked must not push the window
    // past its 4096 bytes.
    const size_t first = std::min(read(page.data(), ADDRESS_READ_SIZE), ADDRESS_READ_SIZE);
    if (first == 0) {
      break;  // end of the page, or a failed read
    }
    page[first] = '\0';
    const size_t second =
        std::min(read(page.data() + first, ADDRESS_READ_SIZE), ADDRESS_READ_SIZE);
    page[first + second] = '\0';
    std::optional<std::string> found =
        ExtractAddress(TextOfWindow(page.data(), systemCodePage).c_str());
    if (found) {
      result = std::move(found);
    }
  }
  return result;
}

std::optional<std::string> LookupPublicAddressAt(const std::string& url,
                                                 const std::string& systemCodePage) {
  platform::HttpPage page;
  if (!page.Open(url, ADDRESS_AGENT_NAME)) {
    return std::nullopt;
  }
  return ReadAddressFromPage(
      [&page](char* buffer, size_t size) { return page.Read(buffer, size); }, systemCodePage);
}

std::optional<std::string> LookupPublicAddress() {
  return LookupPublicAddressAt(build_settings::kAddressPageUrl, platform::SystemCodePage());
}
