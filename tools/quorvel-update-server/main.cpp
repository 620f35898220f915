/*
 * quorvel-update-server: the vendor's update server, and the peer of the
 * updater's tests. See connections/event_loop.h for what it does,
 * console/console_server.h for the vendor's console beside it, and
 * records/server_config.cpp for its options. SIGINT or SIGTERM stop it after
 * writing what waits in the store.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/event_loop.h"
#include "console/console_server.h"
#include "records/server_config.h"
#include "release_commands.h"

namespace {

std::atomic<bool> stopRequested{false};

void RequestStop(int) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::fputs(SERVER_USAGE, stdout);
      std::fputs(RELEASE_USAGE, stdout);
      return 0;
    }
  }
  if (!arguments.empty() && IsReleaseCommand(arguments[0])) {
    return RunReleaseCommand(arguments);
  }
  ServerConfig config;
  std::string error;
  if (!ParseServerConfig(arguments, config, error)) {
    std::fprintf(stderr, "quorvel-update-server: %s\n", error.c_str());
    return EXIT_SETUP_MISTAKE;
  }
  struct sigaction stop {};
  stop.sa_handler = RequestStop;  // no SA_RESTART: the wait returns at once
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit must fail the write (which the store reports and
  // retries), not end the process with every waiting hello in it.
  std::signal(SIGXFSZ, SIG_IGN);

  // One wait for the database, whichever connection meets it busy first.
  auto databaseDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(config.databaseWaitSeconds);
  ConsoleServer console;
  OpenFailure failure = OpenFailure::Unusable;
  if (config.consoleEnabled && !console.Start(config, databaseDeadline, error, failure)) {
    std::fprintf(stderr, "quorvel-update-server: %s\n", error.c_str());
    return failure == OpenFailure::Busy ? EXIT_TRY_AGAIN : EXIT_SETUP_MISTAKE;
  }
  ServerTotals totals;
  int result = RunServer(config, databaseDeadline, stopRequested, totals);
  console.Stop();
  if (result == 0) {
    std::printf("quorvel-update-server: stopped; %llu link connections, %llu hellos recorded, "
                "%llu heartbeats, %llu violations, %llu page requests, %llu refused over the "
                "per-address limit, %llu closed without a hello in time, %llu accept pauses, "
                "%llu hellos lost\n",
                static_cast<unsigned long long>(totals.linkConnections),
                static_cast<unsigned long long>(totals.hellos),
                static_cast<unsigned long long>(totals.heartbeats),
                static_cast<unsigned long long>(totals.violations),
                static_cast<unsigned long long>(totals.pageRequests),
                static_cast<unsigned long long>(totals.refused),
                static_cast<unsigned long long>(totals.idleClosed),
                static_cast<unsigned long long>(totals.acceptPauses),
                static_cast<unsigned long long>(totals.hellosLost));
  }
  return result;
}
