/*
 * Services as child processes (see service_process.h).
 */
#include <signal.h>

#include "support/service_process.h"

namespace test_support {

bool ServiceProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  return child_.Start(program, arguments);
}

bool ServiceProcess::IsRunning() { return child_.IsRunning(); }

void ServiceProcess::Stop() {
  if (!child_.IsRunning()) return;
  child_.Signal(SIGTERM);
  // WaitForExit needs a place for the exit code, but nothing here reads it: only whether the
  // service ended within 5000 ms decides if SIGKILL follows.
  int exitCode = 0;
  if (!child_.WaitForExit(5000, exitCode)) child_.Signal(SIGKILL);
}

std::string ServiceProcess::ServicePath(const std::string& path) { return path; }

}  // namespace test_support
