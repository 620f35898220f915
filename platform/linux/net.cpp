/*
 * Linux IPv4 TCP client sockets.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Linux needs no process-wide socket set-up, so this step cannot fail.
bool StartSockets() { return true; }

// Only the first address of the resolver's answer is used. The array is written on success alone;
// after false it holds whatever it held before.
bool ResolveFirstIPv4(const char* hostName, char (&text)[IPV4_TEXT_SIZE]) {
  if (hostName == nullptr || *hostName == '\0') {
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  if (getaddrinfo(hostName, nullptr, &hints, &answer) != 0 || answer == nullptr) {
    return false;
  }
  char formatted[INET_ADDRSTRLEN];
  const auto* address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
  // The address points into the resolver's list, so it must be turned into text before
  // freeaddrinfo releases that list.
  bool converted = answer->ai_family == AF_INET &&
                   inet_ntop(AF_INET, &address->sin_addr, formatted, sizeof formatted) != nullptr;
  freeaddrinfo(answer);
  if (!converted) {
    return false;
  }
  static_assert(INET_ADDRSTRLEN <= IPV4_TEXT_SIZE);
  std::memcpy(text, formatted, sizeof formatted);
  return true;
}

SocketHandle OpenTcpSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == 0) {
    // Descriptor 0 (standard input was closed) would read as "no socket":
    // move the socket to a higher number.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // The original descriptor is closed even when the duplication failed; fd is then -1 and the
    // caller gets NO_SOCKET.
    close(fd);
    fd = moved;
  }
  return fd > 0 ? fd : NO_SOCKET;
}

bool ConnectIPv4(SocketHandle socket, const char* addressText, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (addressText == nullptr || inet_pton(AF_INET, addressText, &address.sin_addr) != 1) {
    return false;
  }
  int result;
  do {
    result = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// May send fewer bytes than asked, so the caller must go on from the returned count. MSG_NOSIGNAL
// turns a send on a broken connection into -1 instead of a SIGPIPE that would end the process.
int32_t SendSome(SocketHandle socket, const void* data, int32_t length) {
  ssize_t sent;
  do {
    sent = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

// For a length above 0, a result of 0 means the peer has closed its sending side, while -1 is an
// error. A signal that interrupts the wait is not reported; the receive is started again.
int32_t ReceiveSome(SocketHandle socket, void* buffer, int32_t length) {
  ssize_t received;
  do {
    received = recv(socket, buffer, static_cast<size_t>(length), 0);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? -1 : static_cast<int32_t>(received);
}

void ShutDownSocket(SocketHandle socket) {
  // On Linux closing alone does not wake a receive blocked in another
  // thread; shutting the connection down does.
  shutdown(socket, SHUT_RDWR);
}

// The descriptor number may be reused as soon as close returns, so no thread may use the handle
// afterwards. ShutDownSocket, in contrast, leaves the number taken.
void CloseSocket(SocketHandle socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

}  // namespace platform
