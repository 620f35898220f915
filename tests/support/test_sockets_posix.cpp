/*
 * The tests' socket calls on POSIX (see test_sockets.h).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_sockets.h"

namespace test_sockets {

Socket ListenOnLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A fixed port may still hold the last test's connections in TIME_WAIT.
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
  // With port 0 the system chooses the number during bind, and getsockname is the way to learn it.
  // The caller's variable gets it in host byte order; a fixed port comes back unchanged.
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

Socket AcceptWithin(Socket listener, int timeoutMs) {
  pollfd waiting{static_cast<int>(listener), POLLIN, 0};
  // 0 is a timeout and a negative result an error; the caller sees NO_SOCKET for both.
  if (poll(&waiting, 1, timeoutMs) <= 0) {
    return NO_SOCKET;
  }
  int connection = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return connection >= 0 ? connection : NO_SOCKET;
}

Socket ConnectToLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return NO_SOCKET;
}

bool SendAll(Socket socket, const char* data, size_t size) {
  // send may take only part of the data: if 4 of 10 bytes go out, data moves on by 4 and the next
  // round sends 6.
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the whole test program instead of returning an error.
    ssize_t sent = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

long Receive(Socket socket, char* buffer, size_t size) {
  return static_cast<long>(recv(static_cast<int>(socket), buffer, size, 0));
}

void Close(Socket socket) { close(static_cast<int>(socket)); }

void BypassProxiesForLoopback() {
  // Programs differ in which spelling they read, so both are set; the final 1 replaces a value
  // already there.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

}  // namespace test_sockets
