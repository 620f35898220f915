/*
 * What tests/wine/sandbox gives a Windows program under Wine; CTest runs this
 * program inside it. The object store's bucket host names resolve to loopback
 * (Wine itself does not resolve *.localhost), connections to them arrive, and
 * the sandbox's own wineserver lets Toolhelp see a second Wine process, as the
 * single-instance rule needs.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Each name is looked up on its own: plain localhost resolving says nothing about the names below
// it.
const char* const kSandboxHostNames[] = {
    "update-en-1.localhost",
    "tandrel-update-1.localhost",
    "localhost",
};

class SandboxTest : public testing::Test {
protected:
  // Winsock must be started before any lookup or socket call. A failed assertion here makes
  // GoogleTest skip the test body.
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &winsock_), 0); }
  void TearDown() override { WSACleanup(); }

private:
  WSADATA winsock_{};
};

TEST_F(SandboxTest, BucketHostNamesResolveToLoopback) {
  for (const char* name : kSandboxHostNames) {
    SCOPED_TRACE(name);
    addrinfo hints{};
    // IPv4 only: the result is read as a sockaddr_in below, which an IPv6 address would not fit.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The port only fills in the result; nothing has to listen on it, since no connection is made.
    ASSERT_EQ(getaddrinfo(name, "9443", &hints, &found), 0);
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    EXPECT_EQ(ntohl(address->sin_addr.s_addr), INADDR_LOOPBACK);
    freeaddrinfo(found);
  }
}

TEST_F(SandboxTest, ConnectionsByBucketHostNameArrive) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the system picks a free port; getsockname reads it back for the
  // client.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(ntohs(address.sin_port));
  ASSERT_EQ(getaddrinfo("update-en-1.localhost", port.c_str(), &hints, &found), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // One thread plays both sides: the listen backlog completes the connection, so this returns
  // before accept is called.
  ASSERT_EQ(connect(client, found->ai_addr, static_cast<int>(found->ai_addrlen)), 0);
  freeaddrinfo(found);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  ASSERT_EQ(send(client, "ping", 4, 0), 4);
  char received[4] = {};
  // TCP may deliver the four bytes in pieces; MSG_WAITALL waits for all of them.
  EXPECT_EQ(recv(server, received, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(received, 4), "ping");
  closesocket(server);
  closesocket(client);
  closesocket(listener);
}

// Counts by exact, case-sensitive file name in one snapshot. A failed snapshot gives -1, which
// matches no expected count.
int CountProcessesNamed(const std::wstring& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return -1;
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set first.
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    count += name == entry.szExeFile;
  }
  CloseHandle(snapshot);
  return count;
}

TEST_F(SandboxTest, ToolhelpSeesASecondWineProcess) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Keeps what follows the last separator; with none, npos + 1 wraps to 0 and the whole string
  // stays.
  const std::wstring exeName = std::wstring(self).substr(std::wstring(self).find_last_of(L"\\/") + 1);
  ASSERT_EQ(CountProcessesNamed(exeName), 1);

  // A second copy of this program, held suspended: it exists and runs nothing.
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CreateProcessW may write to the command line, hence the mutable buffer. Unsuspended, the child
  // would run these tests and start copies itself.
  ASSERT_TRUE(CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &child));
  EXPECT_EQ(CountProcessesNamed(exeName), 2);
  TerminateProcess(child.hProcess, 0);
  // Termination is asynchronous, so the last count must wait for the process to end.
  WaitForSingleObject(child.hProcess, 10000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(CountProcessesNamed(exeName), 1);
}

}  // namespace
