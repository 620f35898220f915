/*
 * What many tests need: a fresh temporary folder, child processes started
 * under a chosen name, and small file helpers. Tests may use POSIX or Win32
 * directly; the code under test may not. The child processes are the one
 * part written per system (child_process_posix.cpp, child_process_win32.cpp).
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A child process; killed (SIGKILL, or TerminateProcess on Windows) and
// reaped when the object goes away if it still runs.
class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `arguments` in `workingDir` (empty: the current
  // one), with `extraEnvironment` ("NAME=value") added. Standard output goes
  // to `stdoutPath` when given. False when it could not be started.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::string& workingDir = "",
             const std::vector<std::string>& extraEnvironment = {},
             const std::string& stdoutPath = "");
  // Waits up to `timeoutMs` for the exit; true with the exit code (or 128 +
  // signal number) when it ended, also when IsRunning saw the end first.
  bool WaitForExit(int timeoutMs, int& exitCode);
  bool IsRunning();
  // Sends the signal; on Windows, which has no signals between processes,
  // the child is ended with exit code 128 + `signalNumber`.
  void Signal(int signalNumber);
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int exitCode_ = -1;                         // once it has ended (POSIX: reaped)
  [[maybe_unused]] void* process_ = nullptr;  // Windows: the process's handle
};

// Copies a program that sleeps (/bin/sleep; the tests' sleeper.exe on
// Windows) to `folder`/`name` and starts it for `seconds`, so that a process
// with exactly that executable name runs. Returns once the process is listed
// under that name.
bool StartSleeperNamed(ChildProcess& child, const std::string& folder, const std::string& name,
                       int seconds);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The file's bytes as text (empty when it cannot be read).
std::string ReadFileText(const std::string& path);
// The bytes a hexadecimal text spells, two digits a byte (fixed test vectors).
std::vector<uint8_t> BytesFromHex(const std::string& hex);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Names of the entries of `folder`, sorted.
std::vector<std::string> ListFolder(const std::string& folder);

}  // namespace test_support
