/*
 * The connection to the update server: finding its address, connecting with
 * a retry every second, moving whole byte counts, and sending whole messages.
 *
 * Link state (shared by the connect, sender, receiver and worker threads):
 *   - linkSocket: the connection while it may be used, NO_SOCKET (0) once it
 *     is closed or before it stands. Stored when a connection stands, before
 *     the sender starts; cleared by CloseLink (the sender when it ends, the
 *     receiver when the server asks to close). Every user reads it again
 *     before each send or receive.
 *   - serverAddressText: the server's IPv4 address as the resolver gave it;
 *     empty until a lookup succeeds. Only the connecting thread touches it.
 *   - linkLock: held around each whole message sent and around closing; never
 *     around a receive.
 *
 * Closing and releasing are two steps, so that a socket number is never
 * reused under a thread still blocked on it: CloseLink ends the connection
 * (the peer sees it closed, a blocked receive wakes with a failure) and
 * clears linkSocket, but the socket itself is released only when both of its
 * users, the sender and the receiver, have called ReleaseLink.
 *
 * States: not started -> connecting (one attempt a second for as long as the
 * process runs) -> connected (sender and receiver run) -> closed (linkSocket
 * 0) -> released. A connection is made again only after the previous one is
 * released (AwaitLinkReleased), so one socket stands at a time; whether it is
 * made again is the connect thread's rule (link_threads.h).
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
// Threads that use a standing link and release it when they stop: the
// sender and the receiver.
inline constexpr int LINK_USERS = 2;

extern std::atomic<platform::SocketHandle> linkSocket;
extern char serverAddressText[platform::IPV4_TEXT_SIZE];
extern std::mutex linkLock;

// Starts the socket library and resolves `hostName` into serverAddressText:
// 1 on success, 0 when the library cannot start or the lookup fails or
// yields no IPv4 address (serverAddressText then keeps what it held).
int ResolveServerAddress(const char* hostName);

// Resolves `hostName` (null: the build's update host) and tries to connect to
// `port`, pausing CONNECT_RETRY_MILLISECONDS after each failure, until a
// connection stands or `maxAttempts` attempts have failed (UNLIMITED_ATTEMPTS:
// never give up). The name is looked up again at every attempt, so a lookup
// that fails at first does not doom the run. Returns 0 with the connection in
// linkSocket, held for LINK_USERS users, or -1 when the attempts ran out or
// the socket library cannot start for an attempt.
int ConnectToServer(const char* hostName, uint16_t port, uint32_t maxAttempts);

// Sends all `length` bytes in slices of at most TRANSFER_SLICE: 0 when every
// byte was accepted, -1 at the first failed send call. A length of 0 (or
// less) makes no call and succeeds.
int SendAll(platform::SocketHandle socket, const void* data, int32_t length);

// Receives exactly `length` bytes in slices of at most TRANSFER_SLICE: 0 when
// all have arrived, -1 when the peer closed the connection or a call failed.
int RecvAll(platform::SocketHandle socket, void* buffer, int32_t length);

// Sends one whole message, the little-endian 16-bit `type` and its payload,
// under linkLock so that no other message is interleaved with it. False when
// there is no connection or a send failed.
bool SendLinkMessage(uint16_t type, const void* payload, int32_t payloadSize);

// Receives exactly `length` bytes from the link; false when the link is closed
// or the bytes cannot all arrive.
bool ReceiveFromLink(void* buffer, int32_t length);

// Ends the connection, once, whoever asks first: clears linkSocket under
// linkLock and shuts the connection down, which wakes a receive blocked on it.
// The socket stays allocated until its users have released it.
void CloseLink();

// One user of the link (the sender or the receiver) is done with it; the last
// one releases the socket. Releasing does not close: the receiver ends after a
// verdict while the sender goes on with its heartbeats, and the sender closes
// the link before it releases it.
void ReleaseLink();

// Waits until every user of the standing link has released it (at once when
// no link stands).
void AwaitLinkReleased();
