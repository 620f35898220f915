/*
 * Fetching one web page over HTTP(S), read from the front like a file.
 *
 * The request names the given agent, goes through the system's proxy settings
 * (the http_proxy / https_proxy / no_proxy environment on Linux) and asks
 * every cache on the way for a fresh copy ("Cache-Control: no-cache",
 * "Pragma: no-cache"). Redirects are followed, to http and https only.
 *
 * Read() blocks until it can deliver everything asked for: it delivers fewer
 * bytes only at the end of the page, so a caller that cuts the page into
 * fixed-size pieces sees the same pieces however the server's packets fall.
 * A failure in the middle of the page (a reset connection, a server that
 * stops sending for longer than the limits allow) counts as the end.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// How long a fetch may take; the defaults keep a silent or endless page from
// holding its caller for more than a few minutes.
struct HttpPageLimits {
  uint32_t connectTimeoutMs = 60000;   // to reach the server and send the request
  uint32_t stallTimeoutMs = 60000;     // longest silence once connected
  uint32_t totalTimeoutMs = 180000;    // the whole page
};

class HttpPage {
public:
  HttpPage();
  ~HttpPage();
  HttpPage(const HttpPage&) = delete;
  HttpPage& operator=(const HttpPage&) = delete;

  // Sends the request for `url` (http or https) as `agentName` and waits for
  // the answer to begin. False when the server cannot be reached or gives no
  // answer; the page is then closed. Any HTTP status counts as an answer: its
  // body is the page, as a browser would show it.
  bool Open(const std::string& url, const std::string& agentName,
            const HttpPageLimits& limits = HttpPageLimits{});

  // Copies the next `size` bytes of the page to `buffer`; fewer only at the
  // end of the page, 0 once it has ended (or when the page is not open).
  size_t Read(void* buffer, size_t size);

  // Ends the transfer; reading afterwards gives 0. Also done on destruction.
  void Close();

private:
  struct Transfer;
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace platform
