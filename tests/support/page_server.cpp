/*
 * The address page tests' HTTP server (see page_server.h).
 */
#include "support/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace page_test {

namespace {

constexpr size_t REQUEST_HEAD_LIMIT = 64 * 1024;

int ListenOnLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    std::abort();
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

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
  // The tests talk to loopback directly, whatever proxy the environment names.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

PageServer::~PageServer() {
  stopping_ = true;
  thread_.join();
  close(listener_);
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
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) {
      continue;
    }
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      connections_.emplace_back([this, connection] {
        Answer(connection);
        close(connection);
      });
    }
  }
  for (std::thread& answering : connections_) {
    answering.join();
  }
}

void PageServer::Answer(int connection) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < REQUEST_HEAD_LIMIT) {
    ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return;
    }
    head.append(buffer, static_cast<size_t>(got));
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(head);
  }
  // "GET /path HTTP/1.1"
  size_t pathStart = head.find(' ') + 1;
  std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
  auto page = pages_.find(path);
  PageResponse response = page != pages_.end()
                              ? page->second
                              : PageResponse{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                             "Connection: close", "", 0, 0, 0};
  if (!response.head.empty()) {
    std::string fullHead = response.head + "\r\n\r\n";
    if (!SendAll(connection, fullHead.data(), fullHead.size())) {
      return;
    }
  }
  size_t piece = response.pieceSize != 0 ? response.pieceSize : response.body.size();
  for (size_t at = 0; at < response.body.size() && !stopping_; at += piece) {
    size_t length = std::min(piece, response.body.size() - at);
    if (!SendAll(connection, response.body.data() + at, length)) {
      return;
    }
    Pause(response.pauseMs);
  }
  Pause(response.holdOpenMs);
}

void PageServer::Pause(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int UnusedLoopbackPort() {
  int port = 0;
  int fd = ListenOnLoopback(port);
  close(fd);
  return port;
}

}  // namespace page_test
