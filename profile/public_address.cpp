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
#include "platform/http.h"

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
constexpr size_t PASS_WINDOW_SIZE = ADDRESS_READ_SIZE * ADDRESS_READS_PER_PASS;  // 4096

// How long the fetch may take: a silent server is given up after ten
// seconds; the whole lookup, whatever it waits for, ends within its budget.
constexpr uint32_t ADDRESS_CONNECT_TIMEOUT_MS = 10000;
constexpr uint32_t ADDRESS_STALL_SECONDS = 10;

// Offset of the declaration in the window, or -1 when it is absent.
int DeclarationAt(const char* window, const CharsetDeclaration& declaration) {
  int at = FindText(window, declaration.plain);
  return at >= 0 ? at : FindText(window, declaration.quoted);
}

// The window as the markers are looked for in it: converted into the system
// code page when it is UTF-8 (or unchanged should that code page be unknown).
std::string TextOfWindow(const char* window, uint32_t codePage) {
  std::string converted;
  if (WindowIsUtf8(window) &&
      platform::ConvertText(window, platform::CODE_PAGE_UTF8, codePage, converted)) {
    return converted;
  }
  return window;
}

// Hands the page's body to the scanner; the status does not matter, any
// answer's body is the page, as a browser would show it.
class PageSink : public platform::HttpResponseSink {
public:
  explicit PageSink(AddressPageScanner& scanner) : scanner_(scanner) {}
  bool OnStatus(int /*status*/) override { return true; }
  bool OnHeader(std::string_view /*name*/, std::string_view /*value*/) override { return true; }
  bool OnBody(const uint8_t* data, size_t size) override {
    scanner_.Feed(reinterpret_cast<const char*>(data), size);
    return true;
  }

private:
  AddressPageScanner& scanner_;
};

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

void AddressPageScanner::Feed(const char* data, size_t size) {
  while (size > 0) {
    const size_t count = std::min(size, PASS_WINDOW_SIZE - filled_);
    std::memcpy(page_.data() + filled_, data, count);
    filled_ += count;
    data += count;
    size -= count;
    if (filled_ == PASS_WINDOW_SIZE) {
      RunPass();
    }
  }
}

std::optional<std::string> AddressPageScanner::Finish() {
  if (filled_ > 0) {
    RunPass();
  }
  return result_;
}

void AddressPageScanner::RunPass() {
  page_[filled_] = '\0';
  filled_ = 0;
  std::optional<std::string> found = ExtractAddress(TextOfWindow(page_.data(), codePage_).c_str());
  if (found) {
    result_ = std::move(found);
  }
}

std::optional<std::string> ReadAddressFromPage(const PageReader& read, uint32_t codePage) {
  AddressPageScanner scanner(codePage);
  std::array<char, ADDRESS_READ_SIZE> piece;
  for (;;) {
    // min(): a reader that delivers more than asked must not run the pass
    // past its window.
    const size_t length = std::min(read(piece.data(), piece.size()), piece.size());
    if (length == 0) {
      break;  // end of the page, or a failed read
    }
    scanner.Feed(piece.data(), length);
  }
  return scanner.Finish();
}

std::optional<std::string> LookupPublicAddressAt(const std::string& url, uint32_t codePage) {
  platform::HttpRequest request;
  request.service = platform::HttpService::WebPage;
  request.url = url;
  request.userAgent = ADDRESS_AGENT_NAME;
  // Every cache on the way is asked for a fresh copy: the page describes
  // this caller, now.
  request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  request.followRedirects = true;
  request.limits.connectTimeoutMs = ADDRESS_CONNECT_TIMEOUT_MS;
  request.limits.lowSpeedBytesPerSecond = 1;
  request.limits.lowSpeedSeconds = ADDRESS_STALL_SECONDS;
  request.limits.totalTimeoutMs = ADDRESS_LOOKUP_BUDGET_MS;
  AddressPageScanner scanner(codePage);
  PageSink sink(scanner);
  platform::HttpResult result = platform::PerformHttpRequest(request, sink);
  // A page cut short by a failure still counts up to where it ended; a
  // request that never got an answer has no page.
  if (result.status == 0) {
    return std::nullopt;
  }
  return scanner.Finish();
}

std::optional<std::string> LookupPublicAddress() {
  return LookupPublicAddressAt(build_settings::kAddressPageUrl, platform::CODE_PAGE_SYSTEM);
}
