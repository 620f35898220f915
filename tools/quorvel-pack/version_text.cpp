/*
 * Parsing major.minor.patch.
 */
#include "version_text.h"

#include <cstdint>

namespace {

constexpr size_t LARGEST_VERSION_NUMBER_DIGITS = 10;  // 4294967295

// One number of a version: decimal digits, no leading zero, at most 2^32 - 1.
bool ParseVersionNumber(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > LARGEST_VERSION_NUMBER_DIGITS ||
      (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  uint64_t number = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return false;
    number = number * 10 + static_cast<uint64_t>(digit - '0');
  }
  if (number > UINT32_MAX) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

bool ParseVersion(const std::string& text, VersionTriple& version) {
  size_t first = text.find('.');
  size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) return false;
  return ParseVersionNumber(text.substr(0, first), version.major) &&
         ParseVersionNumber(text.substr(first + 1, second - first - 1), version.minor) &&
         ParseVersionNumber(text.substr(second + 1), version.patch);
}
