/*
 * IPv4 TCP client sockets: name lookup, connect, send, receive, close.
 *
 * A socket is a SocketHandle, a 32-bit number that is never 0: 0 means "no
 * socket", which is how the link marks a closed connection. Sending never
 * raises a signal: a peer that closed or reset the connection makes the send
 * fail and nothing else, so it can never end the process.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using SocketHandle = int32_t;
inline constexpr SocketHandle NO_SOCKET = 0;
// Dotted-decimal IPv4 address: at most 15 characters and a terminator.
inline constexpr size_t IPV4_TEXT_SIZE = 16;

// Readies the system's socket library for the process (Winsock 2.2 on
// Windows; nothing to do on Linux). Every call counts, none is undone: call
// it before the sockets of each attempt. False when the library cannot
// start; then no lookup or socket call can succeed.
bool StartSockets();

// Looks up `hostName` and writes the first IPv4 address of the answer into
// `text`. False (and `text` untouched) when the lookup fails or has none.
bool ResolveFirstIPv4(const char* hostName, char (&text)[IPV4_TEXT_SIZE]);

// A new IPv4 stream socket, or NO_SOCKET when none could be created.
SocketHandle OpenTcpSocket();

// Connects `socket` to `addressText` (dotted decimal) at `port`. False when
// the text is no IPv4 address or the connection is refused or fails.
bool ConnectIPv4(SocketHandle socket, const char* addressText, uint16_t port);

// One send call of at most `length` bytes: the count the socket accepted, or
// -1 on an error (a closed or reset peer included).
int32_t SendSome(SocketHandle socket, const void* data, int32_t length);

// One receive call of at most `length` bytes: the count received, 0 when the
// peer has closed the connection, or -1 on an error.
int32_t ReceiveSome(SocketHandle socket, void* buffer, int32_t length);

// Ends the connection in both directions without releasing the socket: the
// peer sees it closed, a receive blocked on it in another thread returns at
// once with a failure, and every later send or receive fails. The socket's
// number stays taken until CloseSocket, so it cannot be handed to another
// socket while a thread may still use it.
void ShutDownSocket(SocketHandle socket);

// Releases the socket (ending the connection if it still stands). Call it
// only when no other thread can still be using the socket.
void CloseSocket(SocketHandle socket);

}  // namespace platform
