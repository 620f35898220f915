#include "core/update_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Every test starts from the state a fresh process has.
class UpdateStateTest : public ::testing::Test {
protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    updateState.phase.store(Waiting);
    updateState.expectedBytes.store(1.0f);
    updateState.downloadedBytes.store(0.0f);
    updateState.packageSize.store(0);
    SetMessageText("");
    std::memset(updateState.objectKey, 0, sizeof updateState.objectKey);
  }
};

TEST_F(UpdateStateTest, PhaseValuesAndLayout) {
  EXPECT_EQ(NoUpdate, 0);
  EXPECT_EQ(Waiting, 1);
  EXPECT_EQ(UpdateAvailable, 2);
  EXPECT_EQ(Finished, -1);
  EXPECT_EQ(sizeof updateState.messageText, 128u);
  EXPECT_GE(sizeof updateState.objectKey, sizeof "4294967295/4294967295.4294967295.BIN");
}

TEST(UpdateStateInitial, AFreshProcessWaitsWithNothingDownloaded) {
  // Runs before any fixture touches the state (this test's suite sorts first).
  UpdateState fresh;
  EXPECT_EQ(fresh.phase.load(), Waiting);
  EXPECT_EQ(fresh.expectedBytes.load(), 1.0f);
  EXPECT_EQ(fresh.downloadedBytes.load(), 0.0f);
  EXPECT_EQ(fresh.packageSize.load(), 0u);
  EXPECT_STREQ(fresh.messageText, "");
  EXPECT_STREQ(fresh.objectKey, "");
}

TEST_F(UpdateStateTest, MessageTextIsCutToFitWithItsTerminator) {
  std::string longText(300, 'x');
  SetMessageText(longText.c_str());
  char copy[MESSAGE_TEXT_SIZE];
  CopyMessageText(copy);
  EXPECT_EQ(std::strlen(copy), MESSAGE_TEXT_SIZE - 1);
  FormatMessageText("Found a new version %u.%u.%u", 1u, 2u, 3u);
  CopyMessageText(copy);
  EXPECT_STREQ(copy, "Found a new version 1.2.3");
}

// A writer announces fields and then the phase, as the receiver does with the
// object key; a reader that sees the phase must see the fields complete.
TEST_F(UpdateStateTest, PhaseHandsOverTheFieldsWrittenBeforeIt) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    Reset();
    std::atomic<bool> go{false};
    std::thread writer([&] {
      while (!go.load()) {
      }
      std::snprintf(updateState.objectKey, OBJECT_KEY_SIZE, "%d/%d.%d.BIN", round, round, round);
      updateState.expectedBytes.store(static_cast<float>(round), std::memory_order_relaxed);
      PublishPhase(UpdateAvailable);
    });
    go = true;
    while (LoadPhase() == Waiting) {
    }
    char expected[OBJECT_KEY_SIZE];
    std::snprintf(expected, sizeof expected, "%d/%d.%d.BIN", round, round, round);
    ASSERT_STREQ(updateState.objectKey, expected) << "round " << round;
    ASSERT_EQ(updateState.expectedBytes.load(std::memory_order_relaxed), static_cast<float>(round));
    writer.join();
  }
}

// The window copies the text while writers replace it: a copy is always one
// whole text, never the front of one and the back of another.
TEST_F(UpdateStateTest, MessageTextCopiesAreNeverTorn) {
  const std::string first(120, 'a');
  const std::string second(60, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      SetMessageText(first.c_str());
      SetMessageText(second.c_str());
    }
  });
  for (int i = 0; i < 20000; ++i) {
    char copy[MESSAGE_TEXT_SIZE];
    CopyMessageText(copy);
    std::string seen(copy);
    ASSERT_TRUE(seen.empty() || seen == first || seen == second) << seen;
  }
  stop = true;
  writer.join();
}

}  // namespace
