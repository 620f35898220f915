/*
 * The worker's wait for the update server's verdict: the server's verdict
 * ends it whenever it comes; once a hello has gone out, a server that stays
 * silent past the deadline ends it with the worker's own failure verdict,
 * and a verdict that came first is never overwritten.
 */
#include "app/update_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "core/texts.h"
#include "link_test_support.h"
#include "platform/clock.h"

namespace {

struct WaitCase {
  const char* name;
  bool helloSent;                 // the sender has sent the run's first hello
  int serverAnswersAfterMs;       // the receiver publishes NoUpdate then; -1: never
  uint32_t deadlineMs;
  std::optional<UpdatePhase> returned;
};
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class WaitForVerdictTest : public testing::TestWithParam<WaitCase> {
protected:
  void SetUp() override { link_test::ResetLinkState(); }
};

TEST_P(WaitForVerdictTest, EndsOnTheFirstVerdict) {
  const WaitCase& row = GetParam();
  if (row.helloSent) {
    updateState.firstHelloTick.store(platform::TickCount());
    updateState.helloSent.store(true);
  }
  std::thread receiver([&row] {
    if (row.serverAnswersAfterMs < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(row.serverAnswersAfterMs));
    DeliverVerdictOnce([] {
      SetMessageText("No new version.");
      PublishPhase(NoUpdate);
    });
  });
  const auto start = std::chrono::steady_clock::now();
  const std::optional<UpdatePhase> verdict = WaitForVerdict(row.deadlineMs);
  const auto waited = std::chrono::steady_clock::now() - start;
  receiver.join();

  EXPECT_EQ(verdict, row.returned);
  EXPECT_EQ(LoadPhase(), NoUpdate) << "one verdict in every case";
  char text[MESSAGE_TEXT_SIZE];
  CopyMessageText(text);
  const char* expected = row.returned ? "No new version." : TextsForLanguage(9).downloadFailed;
  EXPECT_STREQ(text, expected) << "the verdict that came first is the one shown";
  if (row.returned) {
    EXPECT_GE(waited, std::chrono::milliseconds(row.serverAnswersAfterMs));
  } else {
    EXPECT_GE(waited, std::chrono::milliseconds(row.deadlineMs));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForVerdictTest,
    testing::ValuesIn(std::vector<WaitCase>{
        // An unreachable server sends no hello: it is waited for past any deadline.
        {"NoHelloMeansNoDeadline", false, 700, 100, NoUpdate},
        {"AnAnswerWithinTheDeadline", true, 300, 5000, NoUpdate},
        {"ASilentServerEndsTheRunAtTheDeadline", true, -1, 400, std::nullopt},
        // The server's late verdict finds the run settled and changes nothing.
        {"AnAnswerAfterTheDeadlineIsDropped", true, 1200, 400, std::nullopt},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A deadline that passes while the server's verdict is being delivered
// (the receiver holds the delivery, here for 600 ms) leaves that verdict.
TEST(DeliverVerdictOnce, TheVerdictBeingDeliveredWins) {
  link_test::ResetLinkState();
  updateState.firstHelloTick.store(platform::TickCount());
  updateState.helloSent.store(true);
  std::atomic<bool> delivering{false};
  std::thread receiver([&delivering] {
    DeliverVerdictOnce([&delivering] {
      delivering = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      SetMessageText("a newer version");
      PublishPhase(UpdateAvailable);
    });
  });
  ASSERT_TRUE(link_test::WaitFor([&delivering] { return delivering.load(); }, 5000));
  EXPECT_EQ(WaitForVerdict(1), UpdateAvailable);
  receiver.join();
  char text[MESSAGE_TEXT_SIZE];
  CopyMessageText(text);
  EXPECT_STREQ(text, "a newer version");
  EXPECT_FALSE(DeliverVerdictOnce([] { PublishPhase(NoUpdate); })) << "a second verdict";
  EXPECT_EQ(LoadPhase(), UpdateAvailable);
}

}  // namespace
