/*
 * HTTP and HTTPS requests on Windows (see http.h): WinINet carries web
 * pages, WinHTTP service requests. Both stacks are driven the same way from
 * here, so that they keep the same promises:
 *
 *   - the URL is taken apart here and only http and https go out;
 *   - redirects are never followed by a stack; this loop follows them when
 *     asked, to http and https only, and only the final answer reaches the
 *     sink;
 *   - the limits: the stacks get them as their own time-outs, but each
 *     exchange runs on a thread of its own (http_thread.h) and is given up
 *     here when the head does not come within the connect limit and one
 *     silence, a piece of the body does not come within one silence (the
 *     low-speed time), the body crawls below the low-speed rate for the
 *     low-speed time, or the total limit runs out;
 *   - an answer whose body ends before its Content-Length is a failure,
 *     whatever the stack made of the connection's end.
 */
#include "platform/http.h"

#include <windows.h>

#include "platform/clock.h"
#include "platform/win32/http_internal.h"
#include "platform/win32/http_thread.h"
#include "platform/win32/wide_text.h"

namespace platform {

namespace {

using win32::ExchangeThread;
using win32::HttpUrl;

constexpr int MAX_REDIRECTS = 10;
// The stacks' own time-outs come this much after the limits held here: when
// a server goes silent, the limit decides (TimedOut), not a stack that may
// report its time-out as the end of the body.
constexpr uint32_t STACK_GRACE_MS = 5000;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Milliseconds since `start` on the tick count (wraps are harmless in 32-bit
// unsigned arithmetic).
uint32_t Since(uint32_t start) { return TickCount() - start; }

// The limits of one transfer as they run out.
class TransferClock {
public:
  explicit TransferClock(const HttpLimits& limits)
      : limits_(limits), start_(TickCount()), windowStart_(start_) {}

  // The longest a single receive may stay silent: the low-speed time, or
  // less when the total limit ends sooner. Never 0, which means "forever".
  uint32_t ReceiveTimeoutMs() const {
    uint32_t timeout = limits_.lowSpeedSeconds > 0 ? limits_.lowSpeedSeconds * 1000 : INFINITE - 1;
    if (limits_.totalTimeoutMs > 0) {
      const uint32_t elapsed = Since(start_);
      const uint32_t left = elapsed < limits_.totalTimeoutMs ? limits_.totalTimeoutMs - elapsed : 1;
      timeout = left < timeout ? left : timeout;
    }
    return timeout > 0 ? timeout : 1;
  }

  // Counts `bytes` just received; false when the transfer has crawled below
  // the low-speed rate for the whole low-speed time, or run out of time.
  bool KeepsPace(size_t bytes) {
    if (limits_.totalTimeoutMs > 0 && Since(start_) >= limits_.totalTimeoutMs) {
      return false;
    }
    windowBytes_ += bytes;
    if (limits_.lowSpeedSeconds == 0 || Since(windowStart_) < limits_.lowSpeedSeconds * 1000) {
      return true;
    }
    const uint64_t needed = uint64_t{limits_.lowSpeedBytesPerSecond} * limits_.lowSpeedSeconds;
    if (windowBytes_ < needed) {
      return false;
    }
    windowStart_ = TickCount();
    windowBytes_ = 0;
    return true;
  }

private:
  HttpLimits limits_;
  uint32_t start_;
  uint32_t windowStart_;
  uint64_t windowBytes_ = 0;
};

// A URL this request may go to: http or https (https only when asked).
bool Allowed(const HttpRequest& request, const std::string& url, HttpUrl& parts) {
  return win32::SplitHttpUrl(url, parts) && (parts.https || !request.httpsOnly);
}

// The value of the header `wanted` (compared without regard to case), or
// nothing.
const std::string* HeaderValue(const win32::HeaderLines& headers, const wchar_t* wanted) {
  for (const auto& [name, value] : headers) {
    if (CompareStringOrdinal(win32::Utf8ToWide(name).c_str(), -1, wanted, -1, TRUE) == CSTR_EQUAL) {
      return &value;
    }
  }
  return nullptr;
}

std::string LocationOf(const win32::HeaderLines& headers) {
  const std::string* location = HeaderValue(headers, L"Location");
  return location != nullptr ? *location : std::string();
}

// The body's length as the answer announces it; false when it does not
// (no Content-Length, a chunked body, a value that is no number).
bool AnnouncedLength(const win32::HeaderLines& headers, uint64_t& length) {
  const std::string* value = HeaderValue(headers, L"Content-Length");
  if (value == nullptr || value->empty() || value->size() > 19 ||
      HeaderValue(headers, L"Transfer-Encoding") != nullptr) {
    return false;
  }
  length = 0;
  for (char digit : *value) {
    if (digit < '0' || digit > '9') return false;
    length = length * 10 + static_cast<uint64_t>(digit - '0');
  }
  return true;
}

HttpResult Fail(HttpError error, std::string detail, int status = 0) {
  HttpResult result;
  result.error = error;
  result.status = status;
  result.detail = std::move(detail);
  return result;
}

// The answer's body into the sink, piece by piece, as the clock allows.
HttpResult DeliverBody(ExchangeThread& exchange, HttpResponseSink& sink, TransferClock& clock, int status) {
  uint64_t announced = 0;
  const bool lengthKnown = AnnouncedLength(exchange.Headers(), announced);
  uint64_t delivered = 0;
  std::vector<uint8_t> piece;
  for (;;) {
    HttpError error = HttpError::None;
    std::string detail;
    switch (exchange.WaitForPiece(clock.ReceiveTimeoutMs(), piece, error, detail)) {
    case ExchangeThread::Next::Silent: return Fail(HttpError::TimedOut, "the server went silent", status);
    case ExchangeThread::Next::Failed: return Fail(error, std::move(detail), status);
    case ExchangeThread::Next::End:
      if (lengthKnown && delivered != announced) {
        return Fail(HttpError::Failed, "the answer ended before its announced length", status);
      }
      return Fail(HttpError::None, std::string(), status);
    case ExchangeThread::Next::Piece: break;
    }
    if (!sink.OnBody(piece.data(), piece.size())) {
      return Fail(HttpError::Aborted, "the receiver stopped the transfer", status);
    }
    delivered += piece.size();
    if (!clock.KeepsPace(piece.size())) {
      return Fail(HttpError::TimedOut, "the transfer was too slow", status);
    }
  }
}

HttpResult DeliverAnswer(ExchangeThread& exchange, HttpResponseSink& sink, TransferClock& clock) {
  const int status = exchange.Status();
  bool accepted = sink.OnStatus(status);
  for (const auto& [name, value] : exchange.Headers()) {
    accepted = accepted && sink.OnHeader(name, value);
  }
  if (!accepted) {
    return Fail(HttpError::Aborted, "the receiver stopped the transfer", status);
  }
  return DeliverBody(exchange, sink, clock, status);
}

// How long the head of an answer may take: the connection, then one silence.
uint32_t HeadTimeoutMs(const HttpRequest& request, const TransferClock& clock) {
  const uint64_t timeout = uint64_t{request.limits.connectTimeoutMs} + clock.ReceiveTimeoutMs();
  return timeout < INFINITE ? static_cast<uint32_t>(timeout) : INFINITE - 1;
}

HttpResult Perform(const HttpRequest& request, HttpResponseSink& sink) {
  HttpUrl url;
  if (!Allowed(request, request.url, url)) {
    return Fail(HttpError::Refused, "not an http or https URL this request may use");
  }
  TransferClock clock(request.limits);
  for (int hop = 0;; ++hop) {
    const uint32_t silence = clock.ReceiveTimeoutMs();
    ExchangeThread exchange(request.service, url, request,
                            silence < INFINITE - 1 - STACK_GRACE_MS ? silence + STACK_GRACE_MS : INFINITE - 1);
    if (!exchange.Started()) {
      return Fail(HttpError::Failed, "no thread for the transfer");
    }
    std::string detail;
    const HttpError sent = exchange.WaitForHead(HeadTimeoutMs(request, clock), detail);
    if (sent != HttpError::None) {
      return Fail(sent, std::move(detail));
    }
    const std::string location = LocationOf(exchange.Headers());
    if (!request.followRedirects || !IsRedirect(exchange.Status()) || location.empty()) {
      return DeliverAnswer(exchange, sink, clock);
    }
    if (hop >= MAX_REDIRECTS) {
      return Fail(HttpError::Failed, "too many redirects", exchange.Status());
    }
    HttpUrl next;
    if (!Allowed(request, win32::ResolveLocation(url, location), next)) {
      return Fail(HttpError::Refused, "a redirect to a URL this request may not use", exchange.Status());
    }
    url = std::move(next);
  }
}

}  // namespace

namespace win32 {

std::string SystemErrorText(DWORD code, const wchar_t* module) {
  wchar_t* text = nullptr;
  const HMODULE source = module != nullptr ? GetModuleHandleW(module) : nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      FORMAT_MESSAGE_FROM_SYSTEM | (source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD length = FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = length > 0 ? WideToUtf8(std::wstring_view(text, length)) : std::string();
  LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) {
    words.pop_back();
  }
  return "error " + std::to_string(code) + (words.empty() ? "" : ": " + words);
}

}  // namespace win32

bool StartHttp() { return true; }

void StopHttp() {}

HttpResult PerformHttpRequest(const HttpRequest& request, HttpResponseSink& sink) {
  try {
    return Perform(request, sink);
  } catch (const std::bad_alloc&) {
    return Fail(HttpError::Failed, "out of memory");
  }
}

}  // namespace platform
