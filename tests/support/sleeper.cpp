/*
 * sleeper.exe N: sleeps N seconds, then exits with 0. Windows tests copy it
 * under a chosen name (Update.exe, update.exe) when they need a process of
 * that name; the Linux tests use /bin/sleep.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  std::this_thread::sleep_for(std::chrono::seconds(seconds > 0 ? seconds : 0));
  return 0;
}
