/*
 * What the parts of the Windows HTTP service share: the URL as the two
 * stacks are given it, one exchange (a request and its answer, no redirect
 * followed) on either stack, and the check of a server's certificate
 * against a CA file. Only platform/win32/http*.cpp and tls_trust.cpp
 * include this.
 *
 *   http.cpp           the request as http.h promises it: schemes, redirects,
 *                      limits, delivery of the final answer to the sink
 *   http_wininet.cpp   an exchange on WinINet (HttpService::WebPage)
 *   http_winhttp.cpp   an exchange on WinHTTP (HttpService::ServiceRequest)
 *   tls_trust.cpp      a certificate chain checked against a CA file
 */
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace platform::win32 {

// A handle of either stack (HINTERNET, a pointer in both), closed with that
// stack's `Close` when it goes away.
template <BOOL(WINAPI* Close)(void*)>
class InternetHandleOf {
public:
  InternetHandleOf() = default;
  ~InternetHandleOf() { Reset(); }
  InternetHandleOf(const InternetHandleOf&) = delete;
  InternetHandleOf& operator=(const InternetHandleOf&) = delete;
  void Reset(void* handle = nullptr) {
    if (handle_ != nullptr) Close(handle_);
    handle_ = handle;
  }
  void* get() const { return handle_; }

private:
  void* handle_ = nullptr;
};

// An http or https URL taken apart.
struct HttpUrl {
  bool https = false;
  std::string host;         // without brackets for an IPv6 address
  uint16_t port = 0;        // the scheme's own when the URL gives none
  std::string target;       // path and query, exactly as given ("/" when empty)
  std::string text;         // the URL without its fragment
};

// Splits `url`; false for anything but a well-formed http or https URL.
bool SplitHttpUrl(const std::string& url, HttpUrl& parts);

// `location` (a redirect's Location header) resolved against `base`.
std::string ResolveLocation(const HttpUrl& base, const std::string& location);

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Header lines of a raw answer head ("HTTP/1.1 200 OK\r\nName: value\r\n..."):
// every line with a colon after the status line, the value trimmed.
HeaderLines ParseHeaderLines(std::string_view head);

// What an exchange is asked to do beyond the URL.
struct ExchangeSettings {
  const HttpRequest* request = nullptr;  // agent, headers, CA file, connect limit
  uint32_t receiveTimeoutMs = 0;         // longest silence of one receive
};

// One request and its answer on one of the system's HTTP stacks. Redirects
// are never followed here: http.cpp decides about them.
class HttpExchange {
public:
  virtual ~HttpExchange() = default;
  // Sends the request and waits for the answer's head; HttpError::None when
  // it came. `detail` gets the system's words on failure.
  virtual HttpError Send(const HttpUrl& url, const ExchangeSettings& settings, std::string& detail) = 0;
  virtual int Status() = 0;
  virtual HeaderLines Headers() = 0;
  // Reads up to `size` body bytes, waiting at most `timeoutMs` for any: the
  // count, 0 at the end, or -1 with `error` (and `detail`) set.
  virtual int64_t Read(uint8_t* buffer, size_t size, uint32_t timeoutMs, HttpError& error,
                       std::string& detail) = 0;
};

std::unique_ptr<HttpExchange> NewWinInetExchange();
std::unique_ptr<HttpExchange> NewWinHttpExchange();

// The system's text for an error code of a module (winhttp.dll, wininet.dll)
// or, with a null module, of the system.
std::string SystemErrorText(DWORD code, const wchar_t* module);

// True when `certificate` (the server's) chains to a certificate of the PEM
// file `caFile` and to nothing else, and names `host`. Whatever cannot be
// read or built is false.
bool TrustedByCaFile(const CERT_CONTEXT* certificate, const std::string& caFile, const std::string& host);

}  // namespace platform::win32
