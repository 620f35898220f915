/*
 * Judging a request's Host header (see console_hosts.h).
 */
#include "console/console_hosts.h"

#include <algorithm>
#include <cctype>

#include "records/server_config.h"

namespace {

constexpr size_t PORT_DIGITS_MAX = 5;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The name of "name[:port]"; false when `host` is not of that form. An
// IPv6 address is bracketed, so the port's colon is the one after ']'.
bool NameOfHost(const std::string& host, std::string& name) {
  bool bracketed = !host.empty() && host[0] == '[';
  size_t nameEnd = bracketed ? host.find(']') : host.find(':');
  if (bracketed) {
    if (nameEnd == std::string::npos) {
      return false;
    }
    ++nameEnd;  // the bracket belongs to the name
  }
  name = host.substr(0, nameEnd);
  std::string port = nameEnd < host.size() ? host.substr(nameEnd) : "";
  // An empty port after the colon is allowed ("localhost:").
  bool portReadable = port.empty() || (port[0] == ':' && port.size() <= PORT_DIGITS_MAX + 1 &&
                                       port.find_first_not_of("0123456789", 1) == std::string::npos);
  return portReadable && IsHostName(name);
}

}  // namespace

HostVerdict JudgeHost(const std::string& host, const std::vector<std::string>& names) {
  std::string name;
  if (!NameOfHost(host, name)) {
    return HostVerdict::Unreadable;
  }
  name = Lower(name);
  for (const std::string& ours : names) {
    if (Lower(ours) == name) {
      return HostVerdict::Ours;
    }
  }
  return HostVerdict::Foreign;
}
