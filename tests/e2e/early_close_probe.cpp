/*
 * Preloaded into Update.exe by early_close_test.cpp. Its initialiser runs
 * among the shared libraries' initialisers, before main: it notes in the
 * file named by QUORVEL_EARLY_CLOSE_REPORT whether libcurl is mapped at that
 * moment, then sends the process SIGTERM, as a close request in the first
 * moments of its life would arrive.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool LibcurlMapped() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[4096];
  bool mapped = false;
  while (!mapped && std::fgets(line, sizeof line, maps) != nullptr) {
    mapped = std::strstr(line, "/libcurl") != nullptr;
  }
  std::fclose(maps);
  return mapped;
}

__attribute__((constructor)) void CloseDuringTheInitialisers() {
  const char* report = std::getenv("QUORVEL_EARLY_CLOSE_REPORT");
  if (report == nullptr) return;
  if (FILE* out = std::fopen(report, "w")) {
    std::fputs(LibcurlMapped() ? "libcurl mapped\n" : "libcurl not mapped\n", out);
    std::fclose(out);
  }
  std::raise(SIGTERM);
}

}  // namespace
