/*
 * The console's reading of HTTP/1.1 requests from a browser: the request
 * line, the few headers it uses, a body of at most HTTP_BODY_MAX bytes, and
 * form fields (application/x-www-form-urlencoded). Everything here is
 * outside input: every length is checked against what has arrived and
 * against the limits below before it is used, and anything the console
 * does not speak (a chunked body, a head too long, a broken escape) gets a
 * status of its own instead of a guess.
 */
#pragma once

#include <cstddef>
#include <map>
#include <string>

inline constexpr size_t HTTP_HEAD_MAX = 8192;  // request line and headers
inline constexpr size_t HTTP_BODY_MAX = 4096;  // a control's form
inline constexpr size_t FORM_FIELDS_MAX = 16;

struct HttpRequest {
  std::string method;         // "GET", "POST", ...
  std::string path;           // the target up to '?'
  std::string query;          // after '?', undecoded
  std::string host;           // the Host header's value; empty when there is none
  std::string authorization;  // the Authorization header's value
  std::string body;
};

enum class ParseOutcome { Incomplete, Complete, Bad };

// Reads one request from the start of `bytes`. Complete: `request` is
// filled. Incomplete: more bytes are needed (and may come: `bytes` is below
// the limits). Bad: `status` is the answer to give (400, 413, 431, 501);
// a second Content-Length or Host is a 400, never a choice between two.
ParseOutcome ParseHttpRequest(const std::string& bytes, HttpRequest& request, int& status);

// Decodes "a=1&b=x+y%21" into fields ('+' is a space, %XX a byte). False
// on a broken escape, a field named twice, more than FORM_FIELDS_MAX fields
// or a field without a name.
bool ParseForm(const std::string& text, std::map<std::string, std::string>& fields);
