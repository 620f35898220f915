/*
 * The vendor's console: a small HTTP server on a port of its own (loopback
 * unless told otherwise), on a thread of its own with a database connection
 * of its own, so that a slow question to the database never holds up the
 * updaters' event loop, and a busy event loop never the console.
 *
 * Limits, for a browser that misbehaves or a host that is not one: at most
 * CONSOLE_CONNECTIONS_MAX connections at once (more are closed at once),
 * CONSOLE_REQUEST_SECONDS for a request to arrive whole, the head and body
 * limits of http_request.h, one request per connection. Only requests sent
 * to one of the console's own names are answered (console_hosts.h): a web
 * page elsewhere cannot read the console through a name of its own.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "records/server_config.h"
#include "storage/storage_engine.h"

inline constexpr size_t CONSOLE_CONNECTIONS_MAX = 64;
inline constexpr int CONSOLE_REQUEST_SECONDS = 10;

class ConsoleServer {
public:
  ConsoleServer();
  ~ConsoleServer();  // Stop()
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Loads the token, opens the database (waiting for it until
  // `databaseDeadline` while it is busy or not answering) and listens;
  // prints one line with the console's address, then serves on its thread.
  // False with a one-line `error` (never holding the token), and `failure`
  // Busy when the database could not be had in time, when any of that
  // fails.
  bool Start(const ServerConfig& config, std::chrono::steady_clock::time_point databaseDeadline,
             std::string& error, OpenFailure& failure);
  void Stop();

private:
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
