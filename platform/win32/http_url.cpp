/*
 * URLs and answer heads for the Windows HTTP service (http_internal.h): the
 * URL is taken apart here, not by the stacks, so that both see the same
 * host, port and target, and the target goes out exactly as given.
 */
#include <cctype>

#include "platform/win32/http_internal.h"

namespace platform::win32 {

namespace {

constexpr uint16_t HTTP_PORT = 80;
constexpr uint16_t HTTPS_PORT = 443;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A decimal port from 1 to 65535; false for anything else.
bool ParsePort(std::string_view digits, uint16_t& port) {
  // Five digits at most keep `value` below 100000, so the sum cannot overflow before the range
  // check. Leading zeros count as digits: "00080" is 80, "000080" is refused.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port"; no user information.
bool SplitAuthority(std::string_view authority, HttpUrl& parts) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    // "[::1]:8080" gives host "::1" and port "8080"; the colons inside the brackets are never
    // taken for the port's.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '%') return false;
  }
  parts.host.assign(host);
  // "host:" leaves `port` empty but ends in a colon, so it goes to ParsePort and is refused.
  // Without a colon `parts.port` stays untouched and keeps the scheme's default set by
  // SplitHttpUrl.
  if (!port.empty() || (authority.back() == ':')) {
    return ParsePort(port, parts.port);
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool SplitHttpUrl(const std::string& url, HttpUrl& parts) {
  parts = HttpUrl{};
  std::string_view rest(url);
  if (StartsWithNoCase(rest, "https://")) {
    parts.https = true;
    rest.remove_prefix(8);
  } else if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  for (char c : rest) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and refused as
    // controls.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;  // no spaces or controls
  }
  rest = rest.substr(0, rest.find('#'));
  const size_t authorityEnd = rest.find_first_of("/?");
  // Set before SplitAuthority, which overwrites it only when the URL names a port.
  parts.port = parts.https ? HTTPS_PORT : HTTP_PORT;
  if (!SplitAuthority(rest.substr(0, authorityEnd), parts)) {
    parts = HttpUrl{};
    return false;
  }
  std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  parts.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  parts.text = url.substr(0, url.find('#'));
  return true;
}

// `base` must come from a successful SplitHttpUrl; the result is not validated here.
std::string ResolveLocation(const HttpUrl& base, const std::string& location) {
  const size_t schemeEnd = location.find(':');
  const size_t firstSeparator = location.find_first_of("/?#");
  if (schemeEnd != std::string::npos && (firstSeparator == std::string::npos || schemeEnd < firstSeparator)) {
    return location;  // absolute, whatever its scheme: the caller judges it
  }
  const std::string scheme = base.https ? "https:" : "http:";
  if (location.rfind("//", 0) == 0) {
    return scheme + location;
  }
  // Skips the scheme and its two slashes (8 characters for https), so the search below stops at
  // the end of the authority.
  const size_t authorityStart = scheme.size() + 2;
  const size_t authorityEnd = base.text.find_first_of("/?", authorityStart);
  const std::string origin = base.text.substr(0, authorityEnd);
  if (!location.empty() && location.front() == '/') {
    return origin + location;
  }
  const std::string& target = base.target;
  // The search runs backwards from the question mark, so slashes in the query don't count: with
  // target "/a/b?x=/c", location "d" gives "/a/d". Dot segments stay as they are.
  const size_t lastSlash = target.rfind('/', target.find('?'));
  return origin + target.substr(0, lastSlash + 1) + location;
}

HeaderLines ParseHeaderLines(std::string_view head) {
  HeaderLines lines;
  bool statusLine = true;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      lines.emplace_back(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
    }
  }
  return lines;
}

}  // namespace platform::win32
