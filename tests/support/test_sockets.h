/*
 * The few socket calls the tests' own servers make, on POSIX sockets or
 * Winsock (test_sockets_posix.cpp, test_sockets_win32.cpp): a listener on
 * an ephemeral loopback port, accepting, sending and receiving.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace test_sockets {

using Socket = intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// A listening socket on 127.0.0.1 at `port`, or at the port the system picks
// when `port` is 0 (then written back); aborts the test program when none
// can be made.
Socket ListenOnLoopback(int& port);
// The next connection within `timeoutMs`, or NO_SOCKET.
Socket AcceptWithin(Socket listener, int timeoutMs);
// A connection to `port` on 127.0.0.1, or NO_SOCKET.
Socket ConnectToLoopback(int port);
// Sends every byte; false when the peer went away.
bool SendAll(Socket socket, const char* data, size_t size);
// One receive: the count, 0 when the peer closed, negative on an error.
long Receive(Socket socket, char* buffer, size_t size);
void Close(Socket socket);

// Loopback is reached directly, whatever proxy the environment names.
void BypassProxiesForLoopback();

}  // namespace test_sockets
