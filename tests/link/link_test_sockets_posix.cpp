/*
 * The link tests' own client socket, for tests that play the updater's side
 * against the reference server (POSIX; see link_test_support.h).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link_test_support.h"

namespace link_test {

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReceiveUntilQuiet(int fd, int quietMs) {
  std::string received;
  char block[4096];
  pollfd watch{fd, POLLIN, 0};
  while (poll(&watch, 1, quietMs) == 1) {
    ssize_t count = recv(fd, block, sizeof block, 0);
    if (count <= 0) {
      break;
    }
    received.append(block, static_cast<size_t>(count));
  }
  return received;
}

}  // namespace link_test
