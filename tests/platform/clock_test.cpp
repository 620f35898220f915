/*
 * Holds the platform's sleep, tick count and performance counter against
 * std::chrono::steady_clock, and checks over many readings that the counter does not run
 * backwards.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Clock, SleepAdvancesTickCountAndPerformanceCounterAlike) {
  // At least microseconds (Linux counts nanoseconds, Windows typically 100 ns).
  ASSERT_GE(platform::PerformanceFrequency(), 1000000);
  // The wall clock is read first and last, so its span encloses the other two and can serve as
  // their upper bound.
  auto wallBefore = std::chrono::steady_clock::now();
  uint32_t ticksBefore = platform::TickCount();
  int64_t countBefore = platform::PerformanceCounter();
  platform::SleepMilliseconds(120);
  int64_t countAfter = platform::PerformanceCounter();
  uint32_t ticksAfter = platform::TickCount();
  auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - wallBefore).count();

  EXPECT_GE(wallMs, 120) << "the sleep lasts at least as long as asked";
  uint32_t tickMs = ticksAfter - ticksBefore;  // wraps like a 32-bit tick count
  // Coarse ticks can hide up to one granularity step of the sleep, and whole milliseconds can lose
  // one more.
  EXPECT_GE(tickMs, 119u - platform::TICK_GRANULARITY_MS);
  EXPECT_LE(tickMs, static_cast<uint32_t>(wallMs) + 2 + platform::TICK_GRANULARITY_MS);
  double counterMs = static_cast<double>(countAfter - countBefore) * 1000.0 /
                     static_cast<double>(platform::PerformanceFrequency());
  EXPECT_GE(counterMs, 119.0);
  EXPECT_LE(counterMs, static_cast<double>(wallMs) + 2.0);
}

TEST(Clock, PerformanceCounterNeverGoesBack) {
  int64_t previous = platform::PerformanceCounter();
  for (int i = 0; i < 100000; ++i) {
    int64_t now = platform::PerformanceCounter();
    // Equal readings pass, as two calls can fall within one count.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
