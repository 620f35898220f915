/*
 * Date, signature and path of an object-store request. The calendar is
 * worked out here from the count of days, so no locale and no system time
 * conversion can change a byte of the Date; the HMAC and Base64 come from the
 * platform's cryptography.
 */
#include "oss/oss_signing.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/crypto.h"

namespace oss {

namespace {

// RFC 1123 names; never taken from the locale.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
         byte == '~';
}

bool IsNamingSegment(const std::string& segment) {
  return !segment.empty() && segment != "." && segment != "..";
}

}  // namespace

bool FormatHttpDate(std::time_t when, char (&text)[HTTP_DATE_SIZE]) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{when}};
  // Floor goes to the earlier midnight even before 1970, so the time of day stays within 0 to
  // 86399 seconds: -1 gives 31 Dec 1969, 23:59:59. Truncation would give a negative time.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{instant - day};
  const int yearNumber = static_cast<int>(date.year());
  // Keeps the year at four characters, which the fixed length of 29 checked at the end depends on.
  if (yearNumber < 0 || yearNumber > 9999) {
    return false;
  }
  const unsigned weekdayIndex = weekday{day}.c_encoding();  // 0 is Sunday
  const unsigned monthIndex = static_cast<unsigned>(date.month()) - 1;
  int written = std::snprintf(text, HTTP_DATE_SIZE, "%s, %.2u %s %.4d %.2d:%.2d:%.2d GMT",
                              kDayNames[weekdayIndex], static_cast<unsigned>(date.day()),
                              kMonthNames[monthIndex], yearNumber,
                              static_cast<int>(time.hours().count()),
                              static_cast<int>(time.minutes().count()),
                              static_cast<int>(time.seconds().count()));
  return written == static_cast<int>(HTTP_DATE_SIZE) - 1;
}

std::string SignGetRequest(const std::string& secret, const std::string& date,
                           const std::string& bucket, const std::string& key) {
  // The key goes in raw, while EncodeObjectPath encodes it for the URL. The date must be the very
  // text sent in the Date header.
  std::string stringToSign = "GET\n\n\n" + date + "\n/" + bucket + "/" + key;
  uint8_t digest[platform::SHA1_DIGEST_SIZE];
  if (!platform::HmacSha1(secret, stringToSign, digest)) {
    return {};
  }
  return platform::Base64Encode(digest, sizeof digest);
}

// Builds the path in a local string and moves it out only after the last segment passes, so a
// refusal leaves `path` empty. `path` is cleared first, so `key` must be a different string.
bool EncodeObjectPath(const std::string& key, std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  path.clear();
  std::string encoded = "/";
  std::string segment;
  // Runs one step past the end so that the last segment meets the same check as those before a
  // slash: an empty key fails at i = 0, "a/" at i = 2.
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/') {
      if (!IsNamingSegment(segment)) return false;
      segment.clear();
      if (i < key.size()) encoded += '/';
      continue;
    }
    // Where plain char is signed, bytes from 0x80 up would be negative and be refused as control
    // bytes.
    unsigned char byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    segment += static_cast<char>(byte);
    if (IsUnreserved(byte)) {
      encoded += static_cast<char>(byte);
    } else {
      // 0xC3 becomes %C3 (high half 12, low half 3), and a '%' already in the key becomes %25.
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  path = std::move(encoded);
  return true;
}

}  // namespace oss
