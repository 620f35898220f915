/*
 * HTTP and HTTPS requests through the system's HTTP stack. This is transport
 * only: what to ask for and what an answer means belong to the callers (the
 * public address lookup, the object-store client), which are the same on
 * every system.
 *
 * A request is sent and its answer handed to a sink piece by piece, on the
 * calling thread, as it arrives: nothing of the body is held here beyond what
 * the system's stack buffers, so the caller decides what a body may cost.
 *
 * Promises:
 *   - HTTPS verifies the server's certificate chain and its name, against the
 *     CA file of the request or, when none is given, the system's store. A
 *     certificate that does not verify ends the request before any body
 *     byte is delivered.
 *   - Redirects are followed only when asked for, and only to http and https.
 *   - The URL's path is sent exactly as given (no folding of "." or "..").
 *   - The limits end a silent or crawling transfer; nothing here waits
 *     without one.
 *   - No signal reaches the process from a transfer.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Which of the system's HTTP services carries a request, where a system has
// two. On Linux both are libcurl; on Windows a web page goes through WinINet
// (the user's Internet settings and cache), a service request through WinHTTP.
enum class HttpService {
  WebPage,         // a page a browser would fetch, with the user's proxy settings
  ServiceRequest,  // a request to a service, no cache involved
};

struct HttpLimits {
  uint32_t connectTimeoutMs = 10000;      // to reach the server and finish TLS
  uint32_t lowSpeedBytesPerSecond = 1;    // the transfer fails when it stays below this...
  uint32_t lowSpeedSeconds = 60;          // ...for this long
  uint32_t totalTimeoutMs = 0;            // the whole transfer; 0: no such limit
};

struct HttpRequest {
  HttpService service = HttpService::ServiceRequest;
  std::string url;                   // http://... or https://...
  std::vector<std::string> headers;  // extra request headers, "Name: value"
  std::string userAgent;
  bool followRedirects = false;      // to http and https only
  bool httpsOnly = false;            // refuse any other scheme, redirects included
  std::string caFile;                // HTTPS: PEM file of trusted CAs; empty: the system store
  HttpLimits limits;
};

// Receives the answer. A callback that returns false ends the transfer at
// once (HttpError::Aborted). After redirects, only the final answer reaches
// the sink: its status first, then its headers, then its body.
class HttpResponseSink {
public:
  virtual ~HttpResponseSink() = default;
  virtual bool OnStatus(int status) = 0;
  // One header line of the answer; the name as the server wrote it (compare
  // it without regard to case), the value without surrounding spaces.
  virtual bool OnHeader(std::string_view name, std::string_view value) = 0;
  virtual bool OnBody(const uint8_t* data, size_t size) = 0;
};

enum class HttpError {
  None,         // the whole answer arrived (whatever its status)
  Unreachable,  // no connection: the name, the route or the port failed
  TlsFailed,    // the TLS handshake failed or the certificate was not trusted
  TimedOut,     // a limit ended the transfer
  Aborted,      // the sink asked to stop
  Refused,      // a scheme the request does not allow (http for httpsOnly, file:...)
  Failed,       // anything else: a reset, a malformed answer, no memory
};

struct HttpResult {
  HttpError error = HttpError::None;
  int status = 0;       // the final answer's status; 0 when none arrived
  std::string detail;   // the system's own words, for people
};

// Readies the HTTP stack for the process; call once before the first request
// and StopHttp once after the last. False when the stack cannot start.
bool StartHttp();
void StopHttp();

// Sends `request` and delivers the answer to `sink`. Returns when the
// transfer has ended, well or not.
HttpResult PerformHttpRequest(const HttpRequest& request, HttpResponseSink& sink);

}  // namespace platform
