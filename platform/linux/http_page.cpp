/*
 * HttpPage on libcurl's multi interface.
 *
 * libcurl pushes data at us through a callback; HttpPage offers a pull-style
 * Read that fills the caller's buffer completely. Between the two sits a
 * queue of received bytes. The queue is bounded: when it holds QUEUE_LIMIT
 * bytes (or the size of the Read in progress, if larger) the transfer is
 * paused until Read has taken some, so an endless page costs time (bounded by
 * the limits) but never memory.
 */
#include "platform/http_page.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {

namespace {

// Bytes held between libcurl and Read before the transfer is paused.
constexpr size_t QUEUE_LIMIT = 64 * 1024;
// Longest single wait for network activity; curl's own timeouts end the
// transfer long before a loop of these could run unbounded.
constexpr int POLL_MILLISECONDS = 1000;
constexpr long MAX_REDIRECTS = 10;

}  // namespace

struct HttpPage::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool globalInitDone = false;

  std::string queue;       // received, not yet read: queue[readOffset..]
  size_t readOffset = 0;
  size_t queueLimit = QUEUE_LIMIT;  // raised while a Read asks for more
  bool paused = false;     // the write callback refused data: queue full
  bool answered = false;   // a response has begun (status line seen)
  bool finished = false;   // libcurl has ended the transfer, well or not

  ~Transfer() {
    if (multi != nullptr && easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    curl_slist_free_all(headers);
    if (globalInitDone) {
      curl_global_cleanup();  // reference-counted by libcurl
    }
  }

  size_t Available() const { return queue.size() - readOffset; }

  // libcurl's write callback: body bytes arrive here. No exception may leave
  // it; a failed allocation ends the transfer instead.
  static size_t OnBody(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    size_t length = size * count;
    if (self->Available() >= self->queueLimit) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the data and offers it again
    }
    try {
      if (self->readOffset > 0) {
        self->queue.erase(0, self->readOffset);
        self->readOffset = 0;
      }
      self->queue.append(data, length);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    self->answered = true;
    return length;
  }

  static size_t OnHeader(char* /*data*/, size_t size, size_t count, void* context) {
    static_cast<Transfer*>(context)->answered = true;
    return size * count;
  }

  bool Configure(const std::string& url, const std::string& agentName,
                 const HttpPageLimits& limits) {
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    if (headers == nullptr) {
      return false;
    }
    curl_slist* more = curl_slist_append(headers, "Pragma: no-cache");
    if (more == nullptr) {
      return false;
    }
    headers = more;
    long stallSeconds = std::max<long>(1, (limits.stallTimeoutMs + 999) / 1000);
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_USERAGENT, agentName.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
              // Threads other than the caller's must never see a signal from us.
              curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                               static_cast<long>(limits.connectTimeoutMs)) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                               static_cast<long>(limits.totalTimeoutMs)) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK;
    return ok;
  }

  // Lets libcurl move the transfer on, waiting up to POLL_MILLISECONDS for
  // the network when it has nothing to do at once.
  void Advance() {
    const size_t queuedBefore = Available();
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      finished = true;
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      // Success or failure alike: what arrived is the page, and the
      // caller reads on to its end.
      if (message->msg == CURLMSG_DONE) {
        finished = true;
      }
    }
    // Wait for the network only when this round brought nothing: data that
    // libcurl held back during a pause comes without any socket activity.
    if (!finished && running > 0 && Available() == queuedBefore) {
      curl_multi_poll(multi, nullptr, 0, POLL_MILLISECONDS, nullptr);
    }
  }

  void ResumeIfRoom() {
    if (paused && Available() < queueLimit) {
      paused = false;
      // May call OnBody at once, which can pause again.
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }
};

HttpPage::HttpPage() = default;

HttpPage::~HttpPage() = default;

bool HttpPage::Open(const std::string& url, const std::string& agentName,
                    const HttpPageLimits& limits) {
  Close();
  auto transfer = std::make_unique<Transfer>();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return false;
  }
  transfer->globalInitDone = true;
  transfer->multi = curl_multi_init();
  transfer->easy = curl_easy_init();
  if (transfer->multi == nullptr || transfer->easy == nullptr ||
      !transfer->Configure(url, agentName, limits) ||
      curl_multi_add_handle(transfer->multi, transfer->easy) != CURLM_OK) {
    return false;
  }
  while (!transfer->answered && !transfer->finished) {
    transfer->Advance();
  }
  if (!transfer->answered) {
    return false;  // refused, unreachable, timed out or not http(s)
  }
  transfer_ = std::move(transfer);
  return true;
}

size_t HttpPage::Read(void* buffer, size_t size) {
  if (!transfer_) {
    return 0;
  }
  Transfer& transfer = *transfer_;
  transfer.queueLimit = std::max(QUEUE_LIMIT, size);
  while (transfer.Available() < size && !transfer.finished) {
    transfer.ResumeIfRoom();
    transfer.Advance();
  }
  size_t delivered = std::min(size, transfer.Available());
  if (delivered > 0) {
    std::memcpy(buffer, transfer.queue.data() + transfer.readOffset, delivered);
    transfer.readOffset += delivered;
  }
  return delivered;
}

void HttpPage::Close() { transfer_.reset(); }

}  // namespace platform
