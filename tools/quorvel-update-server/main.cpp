/*
 * quorvel-update-server: the vendor's reference update server, and the peer
 * of the updater's tests. See server.h for what it does and server_config.cpp
 * for its options. SIGINT or SIGTERM stop it after committing the record.
 */
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server.h"
#include "server_config.h"

namespace {

std::atomic<bool> stopRequested{false};

void RequestStop(int) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::fputs(SERVER_USAGE, stdout);
      return 0;
    }
  }
  ServerConfig config;
  std::string error;
  if (!ParseServerConfig(arguments, config, error)) {
    std::fprintf(stderr, "quorvel-update-server: %s\n", error.c_str());
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = RequestStop;  // no SA_RESTART: the wait returns at once
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ServerTotals totals;
  int result = RunServer(config, stopRequested, totals);
  if (result == 0) {
    std::printf("quorvel-update-server: stopped; %llu link connections, %llu hellos recorded, "
                "%llu heartbeats, %llu violations, %llu page requests\n",
                static_cast<unsigned long long>(totals.linkConnections),
                static_cast<unsigned long long>(totals.hellos),
                static_cast<unsigned long long>(totals.heartbeats),
                static_cast<unsigned long long>(totals.violations),
                static_cast<unsigned long long>(totals.pageRequests));
  }
  return result;
}
