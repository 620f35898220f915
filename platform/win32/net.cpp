/*
 * Windows IPv4 TCP client sockets on Winsock 2.2.
 *
 * Windows does not wake a receive blocked in another thread when the
 * connection is shut down, only when the socket is closed, and closing would
 * free the socket's number while that thread still holds it. So every send
 * and receive here is overlapped and waits on two things: its own completion
 * and the socket's stop event. ShutDownSocket sets the stop event (and shuts
 * the connection down for the peer); a waiting call then cancels its
 * operation, waits until the system has let go of its buffer, and fails.
 * CloseSocket alone releases the number and the event.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/handle.h"

namespace platform {

namespace {

using win32::OwnedHandle;

// What the backend keeps per socket beside the socket itself.
struct SocketState {
  SOCKET socket = INVALID_SOCKET;
  OwnedHandle stop;  // manual reset: set once by ShutDownSocket, stays set
};

std::mutex socketsLock;
std::map<SocketHandle, std::shared_ptr<SocketState>>& Sockets() {
  static auto* sockets = new std::map<SocketHandle, std::shared_ptr<SocketState>>;
  return *sockets;  // process-wide and never destroyed: threads may outlive main
}

std::shared_ptr<SocketState> StateOf(SocketHandle socket) {
  std::lock_guard<std::mutex> hold(socketsLock);
  auto found = Sockets().find(socket);
  return found != Sockets().end() ? found->second : nullptr;
}

// The event an overlapped call of this thread waits on; one per thread, made
// on first use and kept for the thread's life.
HANDLE CompletionEvent() {
  thread_local OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}

using OverlappedCall = int (*)(SOCKET, WSABUF*, DWORD*, WSAOVERLAPPED*);

int StartReceive(SOCKET socket, WSABUF* buffer, DWORD* count, WSAOVERLAPPED* overlapped) {
  DWORD flags = 0;
  return WSARecv(socket, buffer, 1, count, &flags, overlapped, nullptr);
}

int StartSend(SOCKET socket, WSABUF* buffer, DWORD* count, WSAOVERLAPPED* overlapped) {
  return WSASend(socket, buffer, 1, count, 0, overlapped, nullptr);
}

// One overlapped send or receive that gives up when the socket is shut down:
// the count moved, or -1.
int32_t TransferOnce(SocketHandle socket, OverlappedCall call, void* data, int32_t length) {
  std::shared_ptr<SocketState> state = StateOf(socket);
  HANDLE completion = CompletionEvent();
  if (state == nullptr || completion == nullptr || length < 0) {
    return -1;
  }
  if (WaitForSingleObject(state->stop.get(), 0) == WAIT_OBJECT_0) {
    return -1;  // shut down before the call: every later call fails
  }
  WSABUF buffer{static_cast<ULONG>(length), static_cast<char*>(data)};
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = completion;
  ResetEvent(completion);
  DWORD moved = 0;
  if (call(state->socket, &buffer, &moved, &overlapped) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
    return -1;
  }
  const HANDLE events[2] = {completion, state->stop.get()};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
    // The system may still write into the buffer until the cancel is done.
    CancelIoEx(reinterpret_cast<HANDLE>(state->socket), &overlapped);
    DWORD flags = 0;
    WSAGetOverlappedResult(state->socket, &overlapped, &moved, TRUE, &flags);
    return -1;
  }
  DWORD flags = 0;
  if (!WSAGetOverlappedResult(state->socket, &overlapped, &moved, FALSE, &flags)) {
    return -1;
  }
  return static_cast<int32_t>(moved);
}

}  // namespace

bool StartSockets() {
  WSADATA data{};
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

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
  char formatted[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
  bool converted = answer->ai_family == AF_INET &&
                   inet_ntop(AF_INET, &address->sin_addr, formatted, sizeof formatted) != nullptr;
  freeaddrinfo(answer);
  // Windows' INET_ADDRSTRLEN leaves room for more than a dotted quad needs.
  const size_t length = converted ? std::strlen(formatted) : IPV4_TEXT_SIZE;
  if (length >= IPV4_TEXT_SIZE) {
    return false;
  }
  std::memcpy(text, formatted, length + 1);
  return true;
}

SocketHandle OpenTcpSocket() {
  auto state = std::make_shared<SocketState>();
  state->stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stop.valid()) {
    return NO_SOCKET;
  }
  // WSA_FLAG_OVERLAPPED: every transfer waits on an event (see above). No
  // inheritance: a program started later must not hold the connection.
  state->socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (state->socket == INVALID_SOCKET) {
    return NO_SOCKET;
  }
  // Windows documents socket handles as fitting 32 bits, so that 32-bit and
  // 64-bit programs can hand them to each other; 0 is never a socket.
  if (state->socket == 0 || state->socket > static_cast<SOCKET>(INT32_MAX)) {
    closesocket(state->socket);
    return NO_SOCKET;
  }
  const auto handle = static_cast<SocketHandle>(state->socket);
  std::lock_guard<std::mutex> hold(socketsLock);
  Sockets()[handle] = std::move(state);
  return handle;
}

bool ConnectIPv4(SocketHandle socket, const char* addressText, uint16_t port) {
  std::shared_ptr<SocketState> state = StateOf(socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (state == nullptr || addressText == nullptr ||
      inet_pton(AF_INET, addressText, &address.sin_addr) != 1) {
    return false;
  }
  return connect(state->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

int32_t SendSome(SocketHandle socket, const void* data, int32_t length) {
  // The send does not write through the pointer; WSABUF just has no const.
  return TransferOnce(socket, StartSend, const_cast<void*>(data), length);
}

int32_t ReceiveSome(SocketHandle socket, void* buffer, int32_t length) {
  return TransferOnce(socket, StartReceive, buffer, length);
}

void ShutDownSocket(SocketHandle socket) {
  std::shared_ptr<SocketState> state = StateOf(socket);
  if (state != nullptr) {
    shutdown(state->socket, SD_BOTH);
    SetEvent(state->stop.get());
  }
}

void CloseSocket(SocketHandle socket) {
  std::shared_ptr<SocketState> state;
  {
    std::lock_guard<std::mutex> hold(socketsLock);
    auto found = Sockets().find(socket);
    if (found == Sockets().end()) {
      return;
    }
    state = std::move(found->second);
    Sockets().erase(found);
  }
  shutdown(state->socket, SD_BOTH);
  closesocket(state->socket);
}

}  // namespace platform
