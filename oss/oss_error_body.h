/*
 * The store's XML error body, e.g.
 *
 *   <?xml version="1.0" encoding="UTF-8"?>
 *   <Error>
 *     <Code>NoSuchKey</Code>
 *     <Message>The specified key does not exist.</Message>
 *     <RequestId>5C3D9175B6FC201293AD0001</RequestId>
 *   </Error>
 *
 * read into its code, message and request id. The body is outside data: any
 * bytes at all give a clear answer.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace oss {

// Only this much of an error body is kept and parsed; the store's bodies are
// a few hundred bytes, and a larger one is not worth holding.
inline constexpr size_t ERROR_BODY_LIMIT = 64 * 1024;
// Longest text kept from one field.
inline constexpr size_t ERROR_FIELD_LIMIT = 1024;

struct ErrorBodyFields {
  std::string code;
  std::string message;
  std::string requestId;
};

// Parses `size` bytes at `data`. True when they hold a well-formed document
// whose root element is <Error>; the fields it lacks stay empty, and each is
// cut to ERROR_FIELD_LIMIT bytes. False, with every field empty, for anything
// else: no body, malformed XML, another root, or more than ERROR_BODY_LIMIT
// bytes.
bool ParseErrorBody(const uint8_t* data, size_t size, ErrorBodyFields& fields);

}  // namespace oss
