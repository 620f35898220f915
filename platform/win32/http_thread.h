/*
 * An HTTP exchange run on a thread of its own (see http_internal.h for the
 * exchange itself). The calling thread waits for the answer's head and its
 * body pieces with time limits of its own and can give up at any moment:
 * the limits of a request hold whatever a stack does with its own
 * time-outs. Wine's WinINet, for one, waits for a silent server until the
 * server closes, and closing its handles from another thread does not wake
 * it. A thread given up on finishes by itself when its stack returns and
 * then closes the exchange; nothing it does reaches the caller any more.
 * Only platform/win32/http*.cpp include this.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/http_internal.h"

namespace platform::win32 {

struct ExchangeThreadState;

class ExchangeThread {
public:
  // Starts the exchange for `url` on a new thread; the request is copied.
  // Check Started() before anything else.
  ExchangeThread(HttpService service, const HttpUrl& url, const HttpRequest& request, uint32_t receiveTimeoutMs);
  // Gives the exchange up if it still runs.
  ~ExchangeThread();
  ExchangeThread(const ExchangeThread&) = delete;
  ExchangeThread& operator=(const ExchangeThread&) = delete;

  bool Started() const { return started_; }

  // Waits up to `timeoutMs` for the answer's head: None with Status() and
  // Headers() set, the exchange's error, or TimedOut.
  HttpError WaitForHead(uint32_t timeoutMs, std::string& detail);
  int Status() const;
  const HeaderLines& Headers() const;

  enum class Next { Piece, End, Failed, Silent };
  // The next piece of the body within `timeoutMs`: Piece (in `piece`), End,
  // Failed (with `error` and `detail`), or Silent when none came in time.
  Next WaitForPiece(uint32_t timeoutMs, std::vector<uint8_t>& piece, HttpError& error, std::string& detail);

private:
  std::shared_ptr<ExchangeThreadState> state_;
  bool started_ = false;
};

}  // namespace platform::win32
