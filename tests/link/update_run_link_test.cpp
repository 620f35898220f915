/*
 * The worker's run with the real link on the fixed port 9910: the connect
 * thread keeps trying while the server is down, connects when it comes up,
 * and a pushed package ends the run as a completed update with nothing
 * downloaded. ISOLATED: it uses the update server's fixed ports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/update_run.h"
#include "core/update_state.h"
#include "link/connection.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "platform/processes.h"
#include "test_config.h"

using link_test::InstallFolder;
using link_test::PatternBytes;
using link_test::WaitFor;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

namespace {

TEST(UpdateRunLink, APushArrivingAfterTheServerComesUpEndsAsACompletedUpdate) {
  link_test::ResetLinkState(9, 1, 0, 0);
  InstallFolder folder;
  std::vector<uint8_t> pushed = PatternBytes(20000, 11);
  std::vector<uint8_t> old = PatternBytes(5000, 12);
  WriteFileBytes(folder / "Quorvel.exe", old);

  static std::atomic<bool> runEnded{false};
  ASSERT_TRUE(platform::StartDetachedThread([] {
    RunUpdate(nullptr);
    runEnded = true;
  }));
  // The server is down for the first attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(LoadPhase(), Waiting);
  EXPECT_EQ(linkSocket.load(), platform::NO_SOCKET);

  link_test::ReferenceServer server;
  WriteFileBytes(server.folder() / "pushed.exe", pushed);
  ASSERT_TRUE(server.Start({"--push", server.folder() / "pushed.exe"}, UPDATE_SERVER_PORT,
                           test_config::kAddressPagePort));
  ASSERT_TRUE(WaitFor([] { return runEnded.load(); }, 5000));

  EXPECT_EQ(LoadPhase(), Finished);
  char text[MESSAGE_TEXT_SIZE];
  CopyMessageText(text);
  EXPECT_STREQ(text, "Update completed.");
  EXPECT_EQ(updateState.expectedBytes.load(), updateState.downloadedBytes.load())
      << "the bar shows 100 %";
  EXPECT_STREQ(updateState.objectKey, "");
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), pushed);
  EXPECT_EQ(ReadFileBytes(folder / "prev"), old);

  server.process().Signal(SIGKILL);
  EXPECT_TRUE(WaitFor([] { return linkSocket.load() == platform::NO_SOCKET; }, 4000));
}

}  // namespace
