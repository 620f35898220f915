/*
 * A Linux service program that a test starts and stops: the local object
 * store. On Linux it is a child process; in a Windows build's tests under
 * Wine the sandbox's service broker (tests/wine/service-broker) starts and
 * stops it on the test's behalf, because a Windows program can start a Linux
 * program but never learns how it ended, and cannot signal it
 * (service_process_posix.cpp, service_process_win32.cpp).
 */
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace test_support {

class ServiceProcess {
public:
  ServiceProcess() = default;
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts `program` (a path the service sees) with `arguments`. False when
  // it could not be started.
  bool Start(const std::string& program, const std::vector<std::string>& arguments);
  bool IsRunning();
  // SIGTERM, then SIGKILL when it has not ended within 5 s; nothing when it
  // does not run.
  void Stop();

  // `path`, a file of this test, as the service names it (the same path on
  // Linux; the Unix path of a Windows one under Wine).
  static std::string ServicePath(const std::string& path);

private:
  ChildProcess child_;  // Linux: the service itself
  [[maybe_unused]] long brokerId_ = 0;  // Windows: the broker's number for it
};

}  // namespace test_support
