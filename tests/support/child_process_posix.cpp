/*
 * Child processes on POSIX: fork and exec (see test_support.h).
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace test_support {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDir,
                         const std::vector<std::string>& extraEnvironment,
                         const std::string& stdoutPath) {
  pid_t pid = fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) {
      _exit(127);
    }
    for (const std::string& assignment : extraEnvironment) {
      putenv(const_cast<char*>(assignment.c_str()));
    }
    if (!stdoutPath.empty() && !freopen(stdoutPath.c_str(), "w", stdout)) {
      _exit(127);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool ChildProcess::WaitForExit(int timeoutMs, int& exitCode) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (IsRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exitCode = exitCode_;
  return exitCode_ >= 0;
}

bool ChildProcess::IsRunning() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) {
    return true;
  }
  pid_ = -1;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

void ChildProcess::Signal(int signalNumber) {
  if (pid_ > 0) {
    kill(pid_, signalNumber);
  }
}

bool StartSleeperNamed(ChildProcess& child, const std::string& folder, const std::string& name,
                       int seconds) {
  std::string copy = folder + "/" + name;
  std::error_code error;
  std::filesystem::copy_file("/bin/sleep", copy,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    return false;
  }
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all, error);
  if (!child.Start(copy, {std::to_string(seconds)})) {
    return false;
  }
  // Until its exec the child bears the test's name; wait for the new one,
  // which the kernel keeps to 15 characters (and keeps while it is a zombie).
  const std::string comm = "/proc/" + std::to_string(child.pid()) + "/comm";
  const std::string expected = name.substr(0, 15) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> bytes = ReadFileBytes(comm);
    if (std::string(bytes.begin(), bytes.end()) == expected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace test_support
