/*
 * The connection to the update server: finding its address, connecting with
 * a retry every second, and moving whole byte counts over the connection.
 *
 * Link state (shared by the connect, sender, receiver and worker threads):
 *   - linkSocket: the connected socket, NO_SOCKET (0) when there is none.
 *     Stored by the connect thread before it starts the sender; cleared by
 *     the sender when it ends and by the receiver when the server asks it to
 *     close. Every user reads it again before each SendAll/RecvAll.
 *   - serverAddressText: the server's IPv4 address as the resolver gave it;
 *     empty until a lookup succeeds. Only the connect thread touches it.
 *   - linkLock: held around each whole message sent and around any closing
 *     of the socket; never around a receive.
 *
 * States: not started -> connecting (ConnectThread, one attempt a second for
 * as long as the process runs) -> connected (sender and receiver run) ->
 * closed (linkSocket 0). There is one connection per run; nothing reconnects.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/net.h"

inline constexpr uint16_t UPDATE_SERVER_PORT = 9910;
inline constexpr uint32_t CONNECT_RETRY_MILLISECONDS = 1000;
// The largest amount handed to one socket send or receive call.
inline constexpr int32_t TRANSFER_SLICE = 4096;
// ConnectToServer's attempt limit meaning "for as long as the process runs".
inline constexpr uint32_t UNLIMITED_ATTEMPTS = 0;

extern std::atomic<platform::SocketHandle> linkSocket;
extern char serverAddressText[platform::IPV4_TEXT_SIZE];
extern std::mutex linkLock;

// Resolves `hostName` into serverAddressText: 1 on success, 0 when the lookup
// fails or yields no IPv4 address (serverAddressText then keeps what it held).
int ResolveServerAddress(const char* hostName);

// Resolves `hostName` (null: the build's update host) and tries to connect to
// `port`, pausing CONNECT_RETRY_MILLISECONDS after each failure, until a
// connection stands or `maxAttempts` attempts have failed (UNLIMITED_ATTEMPTS:
// never give up). The name is looked up again at every attempt, so a lookup
// that fails at first does not doom the run. Returns 0 with the connection in
// linkSocket, or -1 when the attempts ran out.
int ConnectToServer(const char* hostName, uint16_t port, uint32_t maxAttempts);

// The connect thread: ConnectToServer on UPDATE_SERVER_PORT without limit,
// then starts SenderThread. Returns 0 once connected.
int ConnectThread(const char* hostName);

// Sends all `length` bytes in slices of at most TRANSFER_SLICE: 0 when every
// byte was accepted, -1 at the first failed send call. A length of 0 (or
// less) makes no call and succeeds.
int SendAll(platform::SocketHandle socket, const void* data, int32_t length);

// Receives exactly `length` bytes in slices of at most TRANSFER_SLICE: 0 when
// all have arrived, -1 when the peer closed the connection or a call failed.
int RecvAll(platform::SocketHandle socket, void* buffer, int32_t length);
