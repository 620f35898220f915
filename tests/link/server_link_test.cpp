/*
 * The updater's sender and receiver against the reference update server (and
 * against a bare listener where the test must see the timing): the hello
 * recorded byte for byte, heartbeats, a verdict, a push, the server's close,
 * a reset in the middle of a message. Each test ends with the link closed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/update_state.h"
#include "link/connection.h"
#include "link/link_threads.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "platform/processes.h"
#include "profile/machine_profile.h"

using link_test::ByteScript;
using link_test::CurrentText;
using link_test::InstallFolder;
using link_test::PatternBytes;
using link_test::ReferenceServer;
using link_test::WaitFor;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

namespace {

// Every profile byte distinct from its neighbours, so a shifted or cut hello
// cannot pass for the real one.
void FillProfile() {
  std::vector<uint8_t> pattern = PatternBytes(sizeof machineProfile, 42);
  std::memcpy(&machineProfile, pattern.data(), pattern.size());
}

std::vector<std::vector<uint8_t>> RecordedProfiles(const std::string& database) {
  std::vector<std::vector<uint8_t>> profiles;
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT profile FROM hellos ORDER BY id", -1, &query, nullptr) ==
          SQLITE_OK) {
    while (sqlite3_step(query) == SQLITE_ROW) {
      auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(query, 0));
      profiles.emplace_back(bytes, bytes + sqlite3_column_bytes(query, 0));
    }
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return profiles;
}

// The sender ends on its next heartbeat once the link is gone. Wait for that,
// so that no sender of one test ever sends on the next test's connection.
void WaitForTheSenderToEnd() {
  EXPECT_TRUE(WaitFor([] { return linkSocket.load() == platform::NO_SOCKET; }, 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(HEARTBEAT_MILLISECONDS + 300));
}

class ServerLink : public ::testing::Test {
protected:
  void SetUp() override {
    link_test::ResetLinkState(9, 1, 2, 3);
    FillProfile();
  }
  void TearDown() override {
    server.process().Signal(SIGKILL);
    WaitForTheSenderToEnd();
  }
  // Connects to the server and starts the sender, as the connect thread does.
  void StartLink() {
    ASSERT_EQ(ConnectToServer("localhost", server.linkPort(), 3), 0);
    ASSERT_TRUE(platform::StartDetachedThread([] { SenderThread(); }));
  }
  ReferenceServer server;
};

TEST_F(ServerLink, TheRecordedHelloEqualsTheProfile) {
  ASSERT_TRUE(server.Start({}));
  StartLink();
  std::vector<uint8_t> expected(sizeof machineProfile);
  std::memcpy(expected.data(), &machineProfile, expected.size());
  ASSERT_TRUE(WaitFor([&] { return !RecordedProfiles(server.databasePath()).empty(); }, 3000));
  auto recorded = RecordedProfiles(server.databasePath());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], expected);
  EXPECT_EQ(LoadPhase(), Waiting) << "a server that only records says nothing";
}

TEST_F(ServerLink, ANewerVersionIsAnnounced) {
  ASSERT_TRUE(server.Start({"--version", "1.2.4", "--size", "1000"}));
  StartLink();
  ASSERT_TRUE(WaitFor([] { return LoadPhase() != Waiting; }, 4000));
  EXPECT_EQ(LoadPhase(), UpdateAvailable);
  EXPECT_EQ(CurrentText(), "Found a new version 1.2.4, downloading...\n\n");
  EXPECT_STREQ(updateState.objectKey, "1/2.4.BIN");
  EXPECT_EQ(updateState.expectedBytes.load(), 1048576.0f);
}

TEST_F(ServerLink, APushedPackageIsInstalledWithPrevKept) {
  InstallFolder folder;
  std::vector<uint8_t> pushed = PatternBytes(10000, 5);
  std::vector<uint8_t> old = PatternBytes(4000, 6);
  WriteFileBytes(server.folder() / "pushed.exe", pushed);
  WriteFileBytes(folder / "Quorvel.exe", old);
  WriteFileBytes(folder / "prev", PatternBytes(10, 7));
  ASSERT_TRUE(server.Start({"--push", server.folder() / "pushed.exe"}));
  StartLink();
  ASSERT_TRUE(WaitFor([] { return LoadPhase() != Waiting; }, 4000));
  EXPECT_EQ(LoadPhase(), UpdateAvailable);
  EXPECT_TRUE(PushedPackageInstalled());
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), pushed);
  EXPECT_EQ(ReadFileBytes(folder / "prev"), old);
  EXPECT_EQ(test_support::ListFolder(folder.path()),
            (std::vector<std::string>{"Quorvel.exe", "prev"}));
}

TEST_F(ServerLink, AServerCloseOfLengthZeroClosesTheLinkAtOnce) {
  WriteFileBytes(server.folder() / "close.bin", ByteScript().ServerClose("").bytes());
  ASSERT_TRUE(server.Start({"--script", server.folder() / "close.bin"}));
  StartLink();
  EXPECT_TRUE(WaitFor([] { return linkSocket.load() == platform::NO_SOCKET; }, 900));
  EXPECT_EQ(LoadPhase(), Waiting);
}

// The server sends part of a notice and resets the connection: nothing of it
// takes effect, and the sender's failing heartbeat ends the link without a
// SIGPIPE ending the process.
TEST_F(ServerLink, AResetInTheMiddleOfAMessageChangesNothing) {
  std::vector<uint8_t> notice = ByteScript().VersionNotice(9, 0, 0, 1000).bytes();
  notice.resize(9);
  WriteFileBytes(server.folder() / "cut.bin", notice);
  ASSERT_TRUE(server.Start({"--script", server.folder() / "cut.bin", "--after-script", "reset"}));
  SetMessageText("Connecting the update server...");
  StartLink();
  EXPECT_TRUE(WaitFor([] { return linkSocket.load() == platform::NO_SOCKET; }, 3000));
  EXPECT_EQ(LoadPhase(), Waiting);
  EXPECT_EQ(CurrentText(), "Connecting the update server...");
  EXPECT_EQ(updateState.expectedBytes.load(), 1.0f);
}

// A bare listener sees the timing: the hello, a heartbeat at once, then one
// about every second.
TEST(Sender, HelloThenAHeartbeatAtOnceThenOneASecond) {
  link_test::ResetLinkState();
  FillProfile();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(ConnectToServer("127.0.0.1", ntohs(address.sin_port), 1), 0);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_TRUE(platform::StartDetachedThread([] { SenderThread(); }));

  std::vector<uint8_t> hello(2 + sizeof machineProfile);
  ASSERT_EQ(RecvAll(peer, hello.data(), static_cast<int32_t>(hello.size())), 0);
  auto helloTime = std::chrono::steady_clock::now();
  EXPECT_EQ(hello[0] | hello[1] << 8, MSG_HELLO);
  EXPECT_EQ(std::memcmp(hello.data() + 2, &machineProfile, sizeof machineProfile), 0);
  std::vector<double> arrivals;
  for (int beat = 0; beat < 3; ++beat) {
    uint8_t type[2];
    ASSERT_EQ(RecvAll(peer, type, 2), 0);
    EXPECT_EQ(type[0] | type[1] << 8, MSG_HEARTBEAT);
    arrivals.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - helloTime).count());
  }
  EXPECT_LT(arrivals[0], 0.3) << "the first heartbeat follows the hello at once";
  for (size_t i = 1; i < arrivals.size(); ++i) {
    double gap = arrivals[i] - arrivals[i - 1];
    EXPECT_GT(gap, 0.8);
    EXPECT_LT(gap, 1.5);
  }
  close(peer);
  close(listener);
  WaitForTheSenderToEnd();
}

}  // namespace
