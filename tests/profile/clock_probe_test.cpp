/*
 * The clock probe: the formula and the waiting fed with made-up counters,
 * then the real measurement against the kernel's figure.
 */
#include "profile/clock_probe.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "kernel_facts.h"
#include "platform/processes.h"

namespace {

// Counters driven by one made-up clock: each performance counter reading
// returns the time and then moves it on by `step`; the time-stamp counter
// stands at offset + time * ticksPerCount (wrapping like the real one).
struct FakeCounters {
  int64_t frequency;
  int64_t time;
  int64_t step;
  uint64_t ticksPerCount;
  uint64_t tscOffset = 0;
  int counterReads = 0;

  ClockSources Sources() {
    return ClockSources{
        [this] { return frequency; },
        [this] {
          ++counterReads;
          int64_t now = time;
          time += step;
          return now;
        },
        [this] { return tscOffset + static_cast<uint64_t>(time) * ticksPerCount; },
    };
  }
};

struct ClockCase {
  const char* name;
  FakeCounters counters;
  int64_t megahertz;
  int counterReads;
};

void PrintTo(const ClockCase& row, std::ostream* out) { *out << row.name; }

class ClockFormula : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockFormula, CountsTicksOverASixteenthOfASecond) {
  FakeCounters counters = GetParam().counters;
  EXPECT_EQ(MeasureClockWith(counters.Sources()), GetParam().megahertz);
  EXPECT_EQ(counters.counterReads, GetParam().counterReads);
}

INSTANTIATE_TEST_SUITE_P(
    Counters, ClockFormula,
    testing::Values(
        // 1e9 counts per second: the target is 62,500,000 counts ahead, 125
        // steps of 500,000; 3 ticks per count over it are 3000 MHz.
        ClockCase{"Nanoseconds3GHz", {1000000000, 5000, 500000, 3}, 3000, 1 + 125},
        // A 16 Hz counter waits one count: 62500 * 7 ticks give 7 MHz.
        ClockCase{"SixteenHertz", {16, 100, 1, 62500 * 7}, 7, 2},
        // Overshooting the target still counts the ticks up to the reading
        // that reached it.
        ClockCase{"Overshoot", {1600, 0, 60, 62500}, 120, 3},
        // Frequency 0 (or below 16): the target is the first reading; no
        // second reading, and no ticks in between.
        ClockCase{"FrequencyZero", {0, 777, 10, 1000}, 0, 1},
        ClockCase{"FrequencyBelowSixteen", {15, 777, 10, 1000}, 0, 1},
        ClockCase{"TimestampCounterWraps",
                  {1000000000, 0, 62500000, 2, UINT64_MAX - 1000}, 2000, 2},
        // A counter far from 0 changes nothing.
        ClockCase{"LargeCounter", {1000000000, int64_t{1} << 60, 31250000, 1}, 1000, 3}),
    [](const testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

TEST(RealClock, AgreesWithTheKernelWithin30Percent) {
  // On a thread of its own: the probe raises and restores the thread's
  // priority, and the pin below must not stay with the test runner.
  int processor = -1;
  int64_t measured = 0;
  std::thread([&] {
    processor = sched_getcpu();
    ASSERT_TRUE(platform::PinToProcessor(static_cast<unsigned>(processor)));
    measured = MeasureClockMHz();
  }).join();
  std::optional<double> kernel = kernel_facts::ProcessorMHz(processor);
  if (!kernel) {
    GTEST_SKIP() << "the kernel reports no clock rate for processor " << processor;
  }
  EXPECT_GT(measured, *kernel * 0.7);
  EXPECT_LT(measured, *kernel * 1.3);
}

}  // namespace
