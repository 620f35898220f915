/*
 * Reading a 2xx answer's headers (see oss_answer.h). Every number is parsed
 * whole or not at all, within 18 digits, so no arithmetic on it can overflow.
 */
#include "oss/oss_answer.h"

#include "oss/object_checksum.h"

namespace oss {

namespace {

// 18 decimal digits stay below 2^63 however they are added or multiplied by 10.
constexpr size_t MAX_DECIMAL_DIGITS = 18;
constexpr int PARTIAL_CONTENT = 206;

// A decimal number that is the whole of `text`; -1 otherwise.
int64_t DecimalOf(std::string_view text) {
  if (text.empty() || text.size() > MAX_DECIMAL_DIGITS) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "bytes FIRST-LAST/TOTAL" with FIRST <= LAST < TOTAL; false for any other
// form (an unknown total "*" included).
bool ParseContentRange(std::string_view value, AnswerHeaders& headers) {
  constexpr std::string_view UNIT = "bytes ";
  if (value.substr(0, UNIT.size()) != UNIT) return false;
  value.remove_prefix(UNIT.size());
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  int64_t first = DecimalOf(value.substr(0, dash));
  int64_t last = DecimalOf(value.substr(dash + 1, slash - dash - 1));
  int64_t total = DecimalOf(value.substr(slash + 1));
  if (first < 0 || last < first || total <= last) return false;
  headers.rangeStart = first;
  headers.rangeEnd = last;
  headers.rangeTotal = total;
  return true;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

void ReadAnswerHeader(std::string_view name, std::string_view value, AnswerHeaders& headers) {
  if (EqualsIgnoringCase(name, "Content-Length")) {
    headers.contentLength = DecimalOf(value);
  } else if (EqualsIgnoringCase(name, "Content-Range")) {
    // A second Content-Range, or one that does not parse, leaves no range:
    // the answer then cannot say which bytes it carries.
    bool first = !headers.hasContentRange;
    headers.hasContentRange = true;
    if (!first || !ParseContentRange(value, headers)) {
      headers.rangeStart = headers.rangeEnd = headers.rangeTotal = -1;
    }
  } else if (EqualsIgnoringCase(name, "ETag")) {
    headers.etag = value.size() <= ETAG_LIMIT ? std::string(value) : std::string();
  } else if (EqualsIgnoringCase(name, OBJECT_CHECKSUM_HEADER)) {
    std::optional<uint64_t> checksum = ParseObjectChecksum(value);
    if (headers.checksumSeen && checksum != headers.checksum) checksum.reset();
    headers.checksum = checksum;
    headers.checksumSeen = true;
  }
}

bool ObjectInfoOf(int status, const AnswerHeaders& headers, ObjectInfo& info) {
  info = ObjectInfo{};
  ObjectInfo said;
  said.status = status;
  said.etag = headers.etag;
  said.checksum = headers.checksum;
  if (status == PARTIAL_CONTENT) {
    if (headers.rangeStart < 0) return false;
    int64_t rangeLength = headers.rangeEnd - headers.rangeStart + 1;
    if (headers.contentLength >= 0 && headers.contentLength != rangeLength) return false;
    said.bodyLength = rangeLength;
    said.rangeStart = headers.rangeStart;
    said.rangeEnd = headers.rangeEnd;
    said.totalLength = headers.rangeTotal;
  } else {
    // Any other 2xx carries the whole object; a Content-Range on it means
    // nothing.
    said.bodyLength = headers.contentLength;
    said.totalLength = headers.contentLength;
  }
  info = std::move(said);
  return true;
}

}  // namespace oss
