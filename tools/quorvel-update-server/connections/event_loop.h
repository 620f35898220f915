/*
 * The update server's event loop: one thread, epoll, non-blocking sockets.
 * It accepts updaters on the link port and browsers (or the updater's
 * address lookup) on the address page port.
 *
 * Per link connection: the client's bytes are framed by ClientStream; the
 * hello is recorded and answered with the configured reply, which is built
 * once and shared by every connection (each keeps only its send position).
 * Heartbeats are counted and otherwise ignored. Hellos go to the store,
 * which writes them on a thread of its own; once a second the instance's
 * live counts (greeted updaters per lane, connections awaiting a hello) go
 * the same way, for the console of any instance to show. A violation (bytes no
 * updater sends, or a second hello), a closed peer or an error ends only
 * that connection.
 *
 * What one host can take is bounded: connections per peer address (a
 * setting), time to the hello (a setting; for the address page, time to the
 * answer), one hello per connection. When the process runs out of
 * descriptors, accepting pauses for ACCEPT_PAUSE and the pause is reported,
 * instead of the loop spinning on a listener that stays ready.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "records/server_config.h"

struct ServerTotals {
  uint64_t linkConnections = 0;
  uint64_t hellos = 0;          // recorded by the store
  uint64_t heartbeats = 0;
  uint64_t violations = 0;
  uint64_t pageRequests = 0;
  uint64_t refused = 0;         // over the per-address cap
  uint64_t idleClosed = 0;      // no hello (or no page request) in time
  uint64_t acceptPauses = 0;    // out of descriptors
  uint64_t hellosLost = 0;      // never written: the store failed to the end
};

// The exit status of a server that could not start. A service manager
// starts it again after EXIT_TRY_AGAIN, not after EXIT_SETUP_MISTAKE (the
// shipped systemd units say so).
inline constexpr int EXIT_SETUP_MISTAKE = 2;  // a bad option or file, a port taken, a refused login
inline constexpr int EXIT_TRY_AGAIN = 75;     // the database stayed busy or away (EX_TEMPFAIL)

// Runs the server until `stopRequested` becomes true (checked whenever the
// loop wakes, at least every 200 ms). A database that is busy or not
// answering at start is waited for until `databaseDeadline`, saying so.
// Prints one line with the ports once it listens. Returns 0, or one of the
// exit statuses above after printing a one-line error when it cannot
// start.
int RunServer(const ServerConfig& config, std::chrono::steady_clock::time_point databaseDeadline,
              const std::atomic<bool>& stopRequested, ServerTotals& totals);
