/*
 * The pieces of an object-store request that must match the store byte for
 * byte: the Date text, the request signature and the encoded object path.
 * Used by the client (oss_client.cpp) and checked on their own by the tests.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace oss {

// "Sun, 06 Nov 1994 08:49:37 GMT" plus its terminator.
inline constexpr size_t HTTP_DATE_SIZE = 30;

// Formats `when` (seconds since 1970 in UTC) as an RFC 1123 date in GMT with
// English day and month names, whatever the process locale. False when its
// year does not fit four digits.
bool FormatHttpDate(std::time_t when, char (&text)[HTTP_DATE_SIZE]);

// The signature of a GET with no Content-MD5 and no Content-Type: Base64 of
// HMAC-SHA1(secret, "GET\n\n\n" + date + "\n/" + bucket + "/" + key). Empty
// when the system's HMAC fails.
std::string SignGetRequest(const std::string& secret, const std::string& date,
                           const std::string& bucket, const std::string& key);

// The URL path "/..." for `key`: every byte outside A-Z a-z 0-9 - _ . ~ and
// the segment separator '/' is percent-encoded. False, with `path` empty, for
// a key that could name something other than one object: empty, starting
// with '/', or holding an empty, "." or ".." segment or a control byte.
bool EncodeObjectPath(const std::string& key, std::string& path);

}  // namespace oss
