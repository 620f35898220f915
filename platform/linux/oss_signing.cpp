/*
 * Date, signature and path of an object-store request. The HMAC is built here
 * on APR-util's SHA-1 and the result encoded with APR-util's Base64, so the
 * client needs no other crypto library.
 */
#include "platform/linux/oss_signing.h"

#include <apr_base64.h>
#include <apr_sha1.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace platform::oss {

namespace {

// RFC 1123 names; never taken from the locale.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, which counts from 0: month 0 is "Jan".
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr size_t SHA1_BLOCK_SIZE = 64;  // HMAC pads keys to the hash's block size

// Hashes the two parts as one continuous message, which spares joining them in a new buffer. A
// caller with one part passes null and 0 for the second.
void Sha1Of(const uint8_t* first, size_t firstLength, const uint8_t* second,
            size_t secondLength, uint8_t (&digest)[SHA1_DIGEST_SIZE]) {
  static_assert(APR_SHA1_DIGESTSIZE == SHA1_DIGEST_SIZE);
  apr_sha1_ctx_t context;
  apr_sha1_init(&context);
  // apr_sha1_update_binary takes an unsigned length; messages here are small
  // texts, far below 4 GiB.
  apr_sha1_update_binary(&context, first, static_cast<unsigned int>(firstLength));
  apr_sha1_update_binary(&context, second, static_cast<unsigned int>(secondLength));
  apr_sha1_final(digest, &context);
}

bool IsUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
         byte == '~';
}

// Empty, "." and ".." segments are refused because URL handling may fold them, and the path would
// then name another object than the one signed.
bool IsNamingSegment(const std::string& segment) {
  return !segment.empty() && segment != "." && segment != "..";
}

}  // namespace

bool FormatHttpDate(time_t when, char (&text)[HTTP_DATE_SIZE]) {
  tm broken{};
  if (gmtime_r(&when, &broken) == nullptr) return false;
  int year = broken.tm_year + 1900;
  // The names are looked up by these fields, so they are checked before they serve as indexes. The
  // year must fit the four digits of the fixed-width format.
  if (year < 0 || year > 9999 || broken.tm_wday < 0 || broken.tm_wday > 6 ||
      broken.tm_mon < 0 || broken.tm_mon > 11) {
    return false;
  }
  int written = std::snprintf(text, HTTP_DATE_SIZE, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT",
                              kDayNames[broken.tm_wday], broken.tm_mday,
                              kMonthNames[broken.tm_mon], year, broken.tm_hour,
                              broken.tm_min, broken.tm_sec);
  // Every field has a fixed width, so any other length means the text was cut or malformed. The
  // array may already have been written when this returns false.
  return written == static_cast<int>(HTTP_DATE_SIZE) - 1;
}

// Computes H(outerPad + H(innerPad + message)). The key always fills one 64-byte block: a 30-byte
// key is followed by 34 zero bytes, and a 100-byte key is replaced by its 20-byte digest and 44
// zero bytes.
void HmacSha1(const std::string& key, const std::string& message,
              uint8_t (&digest)[SHA1_DIGEST_SIZE]) {
  uint8_t block[SHA1_BLOCK_SIZE] = {};
  if (key.size() > SHA1_BLOCK_SIZE) {
    uint8_t hashedKey[SHA1_DIGEST_SIZE];
    Sha1Of(reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr, 0, hashedKey);
    std::memcpy(block, hashedKey, sizeof hashedKey);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t innerPad[SHA1_BLOCK_SIZE];
  uint8_t outerPad[SHA1_BLOCK_SIZE];
  for (size_t i = 0; i < SHA1_BLOCK_SIZE; ++i) {
    innerPad[i] = block[i] ^ 0x36;
    outerPad[i] = block[i] ^ 0x5c;
  }
  uint8_t innerDigest[SHA1_DIGEST_SIZE];
  Sha1Of(innerPad, sizeof innerPad, reinterpret_cast<const uint8_t*>(message.data()),
         message.size(), innerDigest);
  Sha1Of(outerPad, sizeof outerPad, innerDigest, sizeof innerDigest, digest);
  // The padded key is as sensitive as the secret itself.
  std::memset(block, 0, sizeof block);
  std::memset(innerPad, 0, sizeof innerPad);
  std::memset(outerPad, 0, sizeof outerPad);
}

// The date must be the very text sent in the Date header, since the store rebuilds this string
// from the request. The key goes in unencoded, unlike in the URL. Bucket "b" and key "a/c" end the
// string with "/b/a/c"; the two empty lines stand for the absent content hash and content type.
std::string SignGetRequest(const std::string& secret, const std::string& date,
                           const std::string& bucket, const std::string& key) {
  std::string stringToSign = "GET\n\n\n" + date + "\n/" + bucket + "/" + key;
  uint8_t digest[SHA1_DIGEST_SIZE];
  HmacSha1(secret, stringToSign, digest);
  char encoded[32];  // Base64 of 20 bytes: 28 characters and a terminator
  // (20 + 2) / 3 * 4 + 1 gives 7 * 4 + 1 = 29, which fits in 32.
  static_assert(sizeof encoded >= (SHA1_DIGEST_SIZE + 2) / 3 * 4 + 1);
  apr_base64_encode_binary(encoded, digest, static_cast<int>(sizeof digest));
  return encoded;
}

// Encodes each segment but keeps the slashes: "a b/c" becomes "/a%20b/c". The path is cleared
// first and filled only at the end, so a refused key leaves it empty.
bool EncodeObjectPath(const std::string& key, std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  path.clear();
  std::string encoded = "/";
  std::string segment;
  // Runs one step past the last byte so that the final segment is checked too. An empty key, a
  // leading or trailing slash and "a//b" all yield an empty segment and fail.
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/') {
      if (!IsNamingSegment(segment)) return false;
      segment.clear();
      if (i < key.size()) encoded += '/';
      continue;
    }
    // Without the unsigned type, a byte above 0x7f could be negative and the shift below would
    // give a negative index into kHex.
    unsigned char byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // The segment collects raw bytes, so the check for dots sees the key as given. A key with a
    // literal "%2e" is no dot segment; its percent sign is sent as "%25".
    segment += static_cast<char>(byte);
    if (IsUnreserved(byte)) {
      encoded += static_cast<char>(byte);
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  path = std::move(encoded);
  return true;
}

}  // namespace platform::oss
