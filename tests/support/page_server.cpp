/*
 * The address page tests' HTTP server (see page_server.h).
 */
#include "support/page_server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/test_sockets.h"

namespace page_test {

namespace {

constexpr size_t REQUEST_HEAD_LIMIT = 64 * 1024;

}  // namespace

PageResponse Page(const std::string& body, const std::string& contentType) {
  PageResponse response;
  response.head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close";
  response.body = body;
  return response;
}

PageServer::PageServer(std::map<std::string, PageResponse> pages, int port)
    : pages_(std::move(pages)), port_(port) {
  test_sockets::BypassProxiesForLoopback();
  listener_ = test_sockets::ListenOnLoopback(port_);
  // Started last: the thread uses listener_, and port_ must already hold the port the system
  // picked when 0 was asked for.
  thread_ = std::thread([this] { Serve(); });
}

PageServer::~PageServer() {
  // The flag has to be set before the join, as it is what ends Serve. Serve joins the answering
  // threads in turn, so once join returns no thread uses the listener or the members any more.
  stopping_ = true;
  thread_.join();
  test_sockets::Close(listener_);
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PageServer::Requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void PageServer::Serve() {
  while (!stopping_) {
    // The 50 ms limit makes the loop look at stopping_ again even when no client comes.
    test_sockets::Socket connection = test_sockets::AcceptWithin(listener_, 50);
    if (connection != test_sockets::NO_SOCKET) {
      connections_.emplace_back([this, connection] {
        Answer(connection);
        test_sockets::Close(connection);
      });
    }
  }
  for (std::thread& answering : connections_) {
    answering.join();
  }
}

void PageServer::Answer(test_sockets::Socket connection) {
  std::string head;
  char buffer[4096];
  // The whole head is searched each time, because the blank line may be split between two
  // receives.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < REQUEST_HEAD_LIMIT) {
    long got = test_sockets::Receive(connection, buffer, sizeof buffer);
    if (got <= 0) {
      return;
    }
    head.append(buffer, static_cast<size_t>(got));
  }
  {
    // Recorded before anything is sent, so a client that has its answer finds its request in
    // Requests().
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(head);
  }
  // "GET /path HTTP/1.1"
  size_t pathStart = head.find(' ') + 1;
  // The query stays in the path: for "GET /a?x=1 HTTP/1.1" pathStart is 4, the next space is at
  // 10, and "/a?x=1" is looked up.
  std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
  auto page = pages_.find(path);
  PageResponse response = page != pages_.end()
                              ? page->second
                              : PageResponse{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                             "Connection: close", "", 0, 0, 0};
  if (!response.head.empty()) {
    std::string fullHead = response.head + "\r\n\r\n";
    if (!test_sockets::SendAll(connection, fullHead.data(), fullHead.size())) {
      return;
    }
  }
  // With a 10-byte body and pieceSize 4 the loop sends 4, 4 and 2 bytes and pauses after each, the
  // last included. An empty body makes piece 0, but then the loop body is not entered.
  size_t piece = response.pieceSize != 0 ? response.pieceSize : response.body.size();
  for (size_t at = 0; at < response.body.size() && !stopping_; at += piece) {
    size_t length = std::min(piece, response.body.size() - at);
    if (!test_sockets::SendAll(connection, response.body.data() + at, length)) {
      return;
    }
    Pause(response.pauseMs);
  }
  Pause(response.holdOpenMs);
}

void PageServer::Pause(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Short sleeps limit how long the destructor waits for a paused answer; with ms 0 there is no
  // sleep.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int UnusedLoopbackPort() {
  int port = 0;
  // ListenOnLoopback writes the picked port back before the socket is closed.
  test_sockets::Close(test_sockets::ListenOnLoopback(port));
  return port;
}

}  // namespace page_test
