/*
 * The connection to the update server and its framing primitives.
 */
#include "link/connection.h"

#include <condition_variable>

#include "build_settings.h"
#include "platform/clock.h"

std::atomic<platform::SocketHandle> linkSocket{platform::NO_SOCKET};
char serverAddressText[platform::IPV4_TEXT_SIZE] = {};
std::mutex linkLock;

namespace {

// The socket of the standing link until its last user releases it; unlike
// linkSocket it outlives CloseLink.
std::atomic<platform::SocketHandle> heldSocket{platform::NO_SOCKET};
std::atomic<int> linkUsers{0};
// Wakes AwaitLinkReleased when the last user has released the link.
std::mutex releaseLock;
std::condition_variable linkReleased;

// One socket call of each kind; SendAll and RecvAll differ only in this.
using SocketCall = int32_t (*)(platform::SocketHandle, void*, int32_t);

int32_t SendCall(platform::SocketHandle socket, void* data, int32_t length) {
  return platform::SendSome(socket, data, length);
}

int32_t ReceiveCall(platform::SocketHandle socket, void* data, int32_t length) {
  return platform::ReceiveSome(socket, data, length);
}

// Moves `length` bytes, repeating short calls, never more than one slice per
// call. A call that moves nothing (peer closed) or fails ends it with -1.
int TransferAll(SocketCall call, platform::SocketHandle socket, uint8_t* bytes, int32_t length) {
  int32_t done = 0;
  while (done < length) {
    int32_t sliceEnd = done - done % TRANSFER_SLICE + TRANSFER_SLICE;
    int32_t want = (sliceEnd < length ? sliceEnd : length) - done;
    int32_t moved = call(socket, bytes + done, want);
    if (moved <= 0) {
      return -1;
    }
    done += moved;
  }
  return 0;
}

// One connection attempt to serverAddressText: the connected socket, or
// NO_SOCKET after a failure (the socket is released again).
platform::SocketHandle TryConnect(uint16_t port) {
  platform::SocketHandle socket = platform::OpenTcpSocket();
  if (socket == platform::NO_SOCKET) {
    return platform::NO_SOCKET;
  }
  if (!platform::ConnectIPv4(socket, serverAddressText, port)) {
    platform::CloseSocket(socket);
    return platform::NO_SOCKET;
  }
  return socket;
}

}  // namespace

int ResolveServerAddress(const char* hostName) {
  if (!platform::StartSockets()) {
    return 0;
  }
  return platform::ResolveFirstIPv4(hostName, serverAddressText) ? 1 : 0;
}

int ConnectToServer(const char* hostName, uint16_t port, uint32_t maxAttempts) {
  const char* host = hostName != nullptr ? hostName : build_settings::kUpdateHost;
  for (uint32_t attempt = 1;; ++attempt) {
    // The socket library is started for every attempt and never stopped; a
    // library that cannot start ends the attempts for good.
    if (!platform::StartSockets()) {
      return -1;
    }
    // A failed lookup keeps the previous address; an empty one makes the
    // attempt fail, and the next attempt looks the name up again.
    ResolveServerAddress(host);
    platform::SocketHandle socket = TryConnect(port);
    if (socket != platform::NO_SOCKET) {
      linkUsers.store(LINK_USERS);
      heldSocket.store(socket);
      linkSocket.store(socket);
      return 0;
    }
    if (maxAttempts != UNLIMITED_ATTEMPTS && attempt >= maxAttempts) {
      return -1;
    }
    platform::SleepMilliseconds(CONNECT_RETRY_MILLISECONDS);
  }
}

int SendAll(platform::SocketHandle socket, const void* data, int32_t length) {
  // The send call does not write through the pointer; the shared loop takes a
  // mutable one because receiving does.
  return TransferAll(SendCall, socket, static_cast<uint8_t*>(const_cast<void*>(data)), length);
}

int RecvAll(platform::SocketHandle socket, void* buffer, int32_t length) {
  return TransferAll(ReceiveCall, socket, static_cast<uint8_t*>(buffer), length);
}

bool SendLinkMessage(uint16_t type, const void* payload, int32_t payloadSize) {
  std::lock_guard<std::mutex> hold(linkLock);
  platform::SocketHandle socket = linkSocket.load();
  if (socket == platform::NO_SOCKET) {
    return false;
  }
  const uint8_t typeWord[2] = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
  if (SendAll(socket, typeWord, sizeof typeWord) != 0) {
    return false;
  }
  return payloadSize == 0 || SendAll(socket, payload, payloadSize) == 0;
}

bool ReceiveFromLink(void* buffer, int32_t length) {
  platform::SocketHandle socket = linkSocket.load();
  return socket != platform::NO_SOCKET && RecvAll(socket, buffer, length) == 0;
}

void CloseLink() {
  platform::SocketHandle socket;
  {
    std::lock_guard<std::mutex> hold(linkLock);
    socket = linkSocket.exchange(platform::NO_SOCKET);
  }
  if (socket != platform::NO_SOCKET) {
    platform::ShutDownSocket(socket);
  }
}

void ReleaseLink() {
  if (linkUsers.fetch_sub(1) == 1) {
    platform::SocketHandle socket = heldSocket.exchange(platform::NO_SOCKET);
    if (socket != platform::NO_SOCKET) {
      platform::CloseSocket(socket);
    }
    // Under the lock, so that a waiter between its test and its wait is not missed.
    std::lock_guard<std::mutex> hold(releaseLock);
    linkReleased.notify_all();
  }
}

void AwaitLinkReleased() {
  std::unique_lock<std::mutex> hold(releaseLock);
  linkReleased.wait(hold, [] { return linkUsers.load() <= 0; });
}
