/*
 * Services through the sandbox's service broker (see service_process.h and
 * tests/wine/service-broker): one request line, one answer line, on the
 * loopback port the broker listens on.
 */
#include <windows.h>

#include <cstdlib>
#include <string>

#include "support/service_process.h"
#include "support/test_sockets.h"

namespace test_support {

namespace {

// The broker's port, fixed inside the sandbox (its network is the test's own).
constexpr int BROKER_PORT = 9901;

// One request to the broker; its answer line, or "" when there is none.
std::string AskBroker(const std::string& request) {
  test_sockets::Socket socket = test_sockets::ConnectToLoopback(BROKER_PORT);
  if (socket == test_sockets::NO_SOCKET) return std::string();
  std::string answer;
  if (test_sockets::SendAll(socket, request.data(), request.size())) {
    char buffer[256];
    for (long got; answer.find('\n') == std::string::npos &&
                   (got = test_sockets::Receive(socket, buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, static_cast<size_t>(got));
    }
  }
  test_sockets::Close(socket);
  return answer.substr(0, answer.find('\n'));
}

// Fields are separated by a tab, which no path or argument here holds.
std::string Field(const std::string& text) {
  std::string field;
  for (char c : text) field.push_back(c == '\t' || c == '\n' ? ' ' : c);
  return field;
}

}  // namespace

bool ServiceProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  std::string request = "start\t" + Field(program);
  for (const std::string& argument : arguments) request += "\t" + Field(argument);
  const std::string answer = AskBroker(request + "\n");
  brokerId_ = answer.rfind("started ", 0) == 0 ? std::strtol(answer.c_str() + 8, nullptr, 10) : 0;
  return brokerId_ > 0;
}

bool ServiceProcess::IsRunning() {
  return brokerId_ > 0 && AskBroker("running\t" + std::to_string(brokerId_) + "\n") == "yes";
}

void ServiceProcess::Stop() {
  if (brokerId_ > 0) {
    AskBroker("stop\t" + std::to_string(brokerId_) + "\n");
    brokerId_ = 0;
  }
}

std::string ServiceProcess::ServicePath(const std::string& path) {
  // Only a path with a drive needs translating; "/work/..." is already one
  // the Linux side knows (Wine reads it through its drive Z:).
  if (path.size() < 2 || path[1] != ':' || std::toupper(static_cast<unsigned char>(path[0])) == 'Z') {
    return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
  }
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return path;  // not Wine: nothing a Linux service could reach
  int size = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), size);
  char* name = unixName(wide.c_str());
  if (name == nullptr) return path;
  std::string translated = name;
  HeapFree(GetProcessHeap(), 0, name);
  return translated;
}

}  // namespace test_support
