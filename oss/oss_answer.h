/*
 * What a 2xx answer of the store says of the object, read from its headers,
 * and whether those headers agree with one another. The headers are outside
 * data: any names and values at all give a clear answer.
 *
 *   200  Content-Length: 1000                       the whole object, 1000 bytes
 *   206  Content-Range: bytes 600-999/1000          bytes 600..999 of a 1000-byte object
 *        Content-Length: 400                        (when given: the range's length)
 *   both ETag: "5B3C..."                            the object's version, kept as sent
 *        x-oss-hash-crc64ecma: 11738509442040223930  the whole object's checksum
 *                                                    (oss/object_checksum.h), on a
 *                                                    206 as well
 *
 * An answer is refused (false) when it cannot be trusted to describe what its
 * body is: a 206 without a well-formed Content-Range, or whose Content-Length
 * differs from the range's length. Everything else it says is passed on for
 * the caller to compare with what it asked for.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oss {

// Longest ETag kept; a longer one is treated as no ETag at all rather than
// cut into a different one.
inline constexpr size_t ETAG_LIMIT = 256;

// The headers of an answer, as they arrive.
struct AnswerHeaders {
  int64_t contentLength = -1;  // -1: absent or not a plain decimal number
  bool hasContentRange = false;
  int64_t rangeStart = -1;     // from a well-formed Content-Range, else -1
  int64_t rangeEnd = -1;
  int64_t rangeTotal = -1;
  std::string etag;            // "" when absent or longer than ETAG_LIMIT
  // The whole object's checksum; none when absent, malformed, or given twice
  // with different values (an answer that vouches for two objects vouches
  // for none).
  std::optional<uint64_t> checksum;
  bool checksumSeen = false;
};

// Takes note of one header line (name compared without regard to case);
// headers this unit does not use are ignored.
void ReadAnswerHeader(std::string_view name, std::string_view value, AnswerHeaders& headers);

// What the caller learns of the object. -1 or "" where the answer did not say.
struct ObjectInfo {
  int status = 0;              // the HTTP status
  int64_t bodyLength = -1;     // bytes this answer's body carries
  int64_t rangeStart = -1;     // a 206: the first byte of the object it carries
  int64_t rangeEnd = -1;       // a 206: the last byte it carries
  int64_t totalLength = -1;    // the whole object's length
  std::string etag;
  std::optional<uint64_t> checksum;  // the whole object's, when the answer vouched for one
};

// What a 2xx answer with `status` and `headers` says of the object; false
// when the headers contradict themselves (see the top of this file), and
// then `info` is left empty.
bool ObjectInfoOf(int status, const AnswerHeaders& headers, ObjectInfo& info);

// Case-insensitive comparison of two ASCII header names.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace oss
