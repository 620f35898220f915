/*
 * The reference update server's event loop: one thread, epoll, non-blocking
 * sockets. It accepts updaters on the link port and browsers (or the
 * updater's address lookup) on the address page port.
 *
 * Per link connection: the client's bytes are framed by ClientStream; each
 * hello is recorded, and the first one is answered with the configured reply,
 * which is built once and shared by every connection (each keeps only its
 * send position). Heartbeats are counted and otherwise ignored. A violation,
 * a closed peer or an error ends only that connection.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server_config.h"

struct ServerTotals {
  uint64_t linkConnections = 0;
  uint64_t hellos = 0;
  uint64_t heartbeats = 0;
  uint64_t violations = 0;
  uint64_t pageRequests = 0;
};

// Runs the server until `stopRequested` becomes true (checked whenever the
// loop wakes, at least every 200 ms). Prints one line with the ports once it
// listens. Returns 0, or 2 after printing a one-line error when it cannot
// start (bad file, port taken, database unusable).
int RunServer(const ServerConfig& config, const std::atomic<bool>& stopRequested,
              ServerTotals& totals);
