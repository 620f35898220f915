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
  while (pid_ > 0) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool ChildProcess::IsRunning() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0 || (pid_ = -1, false);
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
  return child.Start(copy, {std::to_string(seconds)});
}

}  // namespace test_support
