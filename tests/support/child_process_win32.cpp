/*
 * Child processes on Windows: CreateProcessW (see test_support.h).
 */
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "test_config.h"

namespace test_support {

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument quoted the way the C runtime splits a command line back.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// This process's environment with `extra` ("NAME=value") added, as the
// block CreateProcessW takes.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::wstring block;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1) {
    block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(own);
  for (const std::string& assignment : extra) {
    block.append(Wide(assignment)).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// A start that fails says why on standard error, beside the test's own
// failure, so that a failure seen once under load can be told apart.
void ReportStartFailure(const std::string& what, DWORD error) {
  std::fprintf(stderr, "ChildProcess: %s (Windows error %lu)\n", what.c_str(), static_cast<unsigned long>(error));
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) {
    TerminateProcess(static_cast<HANDLE>(process_), 137);
    WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
    CloseHandle(static_cast<HANDLE>(process_));
  }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDir, const std::vector<std::string>& extraEnvironment,
                         const std::string& stdoutPath) {
  std::wstring commandLine = Quoted(Wide(program));
  for (const std::string& argument : arguments) {
    commandLine += L" " + Quoted(Wide(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE output = INVALID_HANDLE_VALUE;
  if (!stdoutPath.empty()) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    output = CreateFileW(Wide(stdoutPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      DWORD openError = GetLastError();
      ReportStartFailure("cannot open " + stdoutPath + " for its output", openError);
      return false;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  std::wstring environment = EnvironmentBlock(extraEnvironment);
  std::wstring folder = Wide(workingDir);
  PROCESS_INFORMATION started{};
  BOOL made = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, output != INVALID_HANDLE_VALUE,
                             CREATE_UNICODE_ENVIRONMENT, environment.data(),
                             folder.empty() ? nullptr : folder.c_str(), &startup, &started);
  DWORD createError = GetLastError();
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (!made) {
    ReportStartFailure("CreateProcessW refused " + program, createError);
    return false;
  }
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  pid_ = static_cast<pid_t>(started.dwProcessId);
  return true;
}

bool ChildProcess::WaitForExit(int timeoutMs, int& exitCode) {
  if (process_ == nullptr ||
      WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  exitCode = static_cast<int>(code);
  CloseHandle(static_cast<HANDLE>(process_));
  process_ = nullptr;
  pid_ = -1;
  return true;
}

bool ChildProcess::IsRunning() {
  return process_ != nullptr && WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

void ChildProcess::Signal(int signalNumber) {
  if (process_ != nullptr) {
    TerminateProcess(static_cast<HANDLE>(process_), static_cast<UINT>(128 + signalNumber));
  }
}

bool StartSleeperNamed(ChildProcess& child, const std::string& folder, const std::string& name, int seconds) {
  const std::string sleeper = std::string(test_config::kBinaryDir) + "/tests/sleeper.exe";
  std::error_code error;
  std::filesystem::copy_file(sleeper, folder + "/" + name, std::filesystem::copy_options::overwrite_existing,
                             error);
  return !error && child.Start(folder + "/" + name, {std::to_string(seconds)});
}

}  // namespace test_support
