/*
 * The tests' socket calls on Winsock (see test_sockets.h).
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdlib>

#include "support/test_sockets.h"

namespace test_sockets {

namespace {

void StartWinsock() {
  // A static local is initialised once even when several threads arrive together, so WSAStartup
  // runs a single time and later calls only look at its result.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) std::abort();
}

// SOCKET is unsigned and Socket signed, both as wide as a pointer, so a cast there and back keeps
// the value.
SOCKET AsSocket(Socket socket) { return static_cast<SOCKET>(socket); }

}  // namespace

Socket ListenOnLoopback(int& port) {
  // Winsock refuses to make a socket before WSAStartup. The functions that only use an existing
  // socket need no such call, since one of the two that make sockets ran earlier.
  StartWinsock();
  SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Windows reuses a port in TIME_WAIT by itself.
  address.sin_port = htons(static_cast<u_short>(port));
  if (fd == INVALID_SOCKET || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    std::abort();
  }
  int length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return static_cast<Socket>(fd);
}

Socket AcceptWithin(Socket listener, int timeoutMs) {
  WSAPOLLFD waiting{AsSocket(listener), POLLRDNORM, 0};
  // 0 means the time ran out and SOCKET_ERROR is negative, so one comparison covers both.
  if (WSAPoll(&waiting, 1, timeoutMs) <= 0) {
    return NO_SOCKET;
  }
  SOCKET connection = accept(AsSocket(listener), nullptr, nullptr);
  return connection != INVALID_SOCKET ? static_cast<Socket>(connection) : NO_SOCKET;
}

Socket ConnectToLoopback(int port) {
  StartWinsock();
  SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd != INVALID_SOCKET && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return static_cast<Socket>(fd);
  }
  if (fd != INVALID_SOCKET) closesocket(fd);
  return NO_SOCKET;
}

bool SendAll(Socket socket, const char* data, size_t size) {
  while (size > 0) {
    // send takes its length as an int, so a larger block is cut to INT_MAX bytes here and the loop
    // sends the rest.
    int sent = send(AsSocket(socket), data, size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

long Receive(Socket socket, char* buffer, size_t size) {
  // The cap changes nothing for a caller, as one receive may return fewer bytes than asked for
  // anyway.
  return recv(AsSocket(socket), buffer, size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
}

void Close(Socket socket) { closesocket(AsSocket(socket)); }

// WinINet and WinHTTP take no proxy for loopback unless one is configured;
// the test prefix configures none.
void BypassProxiesForLoopback() {}

}  // namespace test_sockets
