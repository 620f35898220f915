/*
 * The worker's wait for the update server's verdict.
 */
#include "app/update_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Counts on the phase still being Waiting when the test starts: a phase published earlier in the
// same process would end the wait before the receiver thread has spoken.
TEST(UpdateRun, WaitForVerdictReturnsTheFirstPhaseAfterWaiting) {
  std::thread receiver([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PublishPhase(NoUpdate);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForVerdict(), NoUpdate);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  receiver.join();
}

}  // namespace
