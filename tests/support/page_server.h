/*
 * A small HTTP server for the address page tests: a thread with a listening
 * socket on a loopback port (an ephemeral one unless a test needs a fixed one), answering each connection on a thread
 * of its own from a fixed table of paths. It can deliver a body in small pieces with
 * pauses, stop in the middle, or say nothing at all, and it keeps the request
 * heads it received.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_sockets.h"

namespace page_test {

struct PageResponse {
  std::string head;          // status line and headers, without the blank line
  std::string body;
  size_t pieceSize = 0;      // 0: the whole body in one write
  int pauseMs = 0;           // between pieces
  int holdOpenMs = 0;        // keep the connection open (silent) after the body
};

// 200 with a Content-Length, the body sent at once unless pieces are set.
PageResponse Page(const std::string& body, const std::string& contentType = "text/html");

class PageServer {
public:
  // Listens on `port` of loopback (0: a free one).
  explicit PageServer(std::map<std::string, PageResponse> pages, int port = 0);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string Url(const std::string& path) const;
  // Request heads received so far, in order.
  std::vector<std::string> Requests();

private:
  void Serve();
  void Answer(test_sockets::Socket connection);
  // Sleeps up to `ms`, waking early when the server stops.
  void Pause(int ms);

  std::map<std::string, PageResponse> pages_;
  test_sockets::Socket listener_ = test_sockets::NO_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;  // joined by the serving thread
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then released).
int UnusedLoopbackPort();

}  // namespace page_test
