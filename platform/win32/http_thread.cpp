/*
 * An HTTP exchange on a thread of its own (see http_thread.h).
 *
 * The state is shared by the caller and the thread and lives as long as
 * either holds it. The thread sends the request, publishes the head, and
 * reads the body only once the caller asks for it (a redirect's body is
 * never read), keeping at most QUEUE_LIMIT bytes waiting. When the caller
 * gives up, the thread stops at its next step and closes the exchange.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/win32/http_thread.h"

namespace platform::win32 {

namespace {

constexpr size_t READ_PIECE = 16384;
constexpr size_t QUEUE_LIMIT = 1u << 20;

}  // namespace

struct ExchangeThreadState {
  std::mutex lock;
  std::condition_variable changed;

  // Set by the caller.
  HttpService service = HttpService::ServiceRequest;
  HttpUrl url;
  HttpRequest request;
  uint32_t receiveTimeoutMs = 0;
  bool bodyWanted = false;
  bool abandoned = false;

  // Set by the thread.
  bool headDone = false;
  HttpError sendError = HttpError::None;
  std::string detail;
  int status = 0;
  HeaderLines headers;
  std::deque<std::vector<uint8_t>> pieces;
  size_t queued = 0;
  bool bodyDone = false;
  HttpError readError = HttpError::None;
};

namespace {

using Lock = std::unique_lock<std::mutex>;

std::unique_ptr<HttpExchange> NewExchange(HttpService service) {
  return service == HttpService::WebPage ? NewWinInetExchange() : NewWinHttpExchange();
}

void PublishHead(ExchangeThreadState& state, HttpExchange& exchange, HttpError error, std::string detail) {
  int status = error == HttpError::None ? exchange.Status() : 0;
  HeaderLines headers = error == HttpError::None ? exchange.Headers() : HeaderLines{};
  Lock hold(state.lock);
  state.sendError = error;
  state.detail = std::move(detail);
  state.status = status;
  state.headers = std::move(headers);
  state.headDone = true;
  state.changed.notify_all();
}

// Reads the body into the queue until its end, an error, or the caller
// gives up.
void ReadBody(ExchangeThreadState& state, HttpExchange& exchange) {
  std::vector<uint8_t> piece(READ_PIECE);
  for (;;) {
    {
      Lock hold(state.lock);
      state.changed.wait(hold, [&] { return state.abandoned || (state.bodyWanted && state.queued < QUEUE_LIMIT); });
      if (state.abandoned) return;
    }
    HttpError error = HttpError::None;
    std::string detail;
    const int64_t got = exchange.Read(piece.data(), piece.size(), state.receiveTimeoutMs, error, detail);
    Lock hold(state.lock);
    if (got <= 0) {
      state.bodyDone = true;
      state.readError = got < 0 ? error : HttpError::None;
      state.detail = std::move(detail);
      state.changed.notify_all();
      return;
    }
    state.pieces.emplace_back(piece.begin(), piece.begin() + got);
    state.queued += static_cast<size_t>(got);
    state.changed.notify_all();
  }
}

void RunExchange(std::shared_ptr<ExchangeThreadState> state) {
  try {
    std::unique_ptr<HttpExchange> exchange = NewExchange(state->service);
    ExchangeSettings settings{&state->request, state->receiveTimeoutMs};
    std::string detail;
    const HttpError sent = exchange->Send(state->url, settings, detail);
    PublishHead(*state, *exchange, sent, std::move(detail));
    if (sent == HttpError::None) {
      ReadBody(*state, *exchange);
    }
  } catch (...) {
    // No memory: the caller sees an exchange that ended without an answer.
    Lock hold(state->lock);
    state->headDone = true;
    state->bodyDone = true;
    state->sendError = state->readError = HttpError::Failed;
    state->changed.notify_all();
  }
}

}  // namespace

ExchangeThread::ExchangeThread(HttpService service, const HttpUrl& url, const HttpRequest& request,
                               uint32_t receiveTimeoutMs)
    : state_(std::make_shared<ExchangeThreadState>()) {
  state_->service = service;
  state_->url = url;
  state_->request = request;
  state_->receiveTimeoutMs = receiveTimeoutMs;
  try {
    std::thread(RunExchange, state_).detach();
    started_ = true;
  } catch (const std::system_error&) {
    started_ = false;
  }
}

ExchangeThread::~ExchangeThread() {
  Lock hold(state_->lock);
  state_->abandoned = true;
  state_->changed.notify_all();
}

HttpError ExchangeThread::WaitForHead(uint32_t timeoutMs, std::string& detail) {
  Lock hold(state_->lock);
  if (!state_->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return state_->headDone; })) {
    detail = "no answer in time";
    return HttpError::TimedOut;
  }
  detail = state_->detail;
  return state_->sendError;
}

int ExchangeThread::Status() const { return state_->status; }

const HeaderLines& ExchangeThread::Headers() const { return state_->headers; }

ExchangeThread::Next ExchangeThread::WaitForPiece(uint32_t timeoutMs, std::vector<uint8_t>& piece, HttpError& error,
                                                  std::string& detail) {
  Lock hold(state_->lock);
  state_->bodyWanted = true;
  state_->changed.notify_all();
  if (!state_->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                [&] { return !state_->pieces.empty() || state_->bodyDone; })) {
    return Next::Silent;
  }
  if (!state_->pieces.empty()) {
    piece = std::move(state_->pieces.front());
    state_->pieces.pop_front();
    state_->queued -= piece.size();
    state_->changed.notify_all();
    return Next::Piece;
  }
  if (state_->readError != HttpError::None) {
    error = state_->readError;
    detail = state_->detail;
    return Next::Failed;
  }
  return Next::End;
}

}  // namespace platform::win32
