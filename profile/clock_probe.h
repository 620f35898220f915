/*
 * The processor clock rate: time-stamp counter ticks over one sixteenth of a
 * second of the performance counter, at the highest priority the system
 * grants, busy-waiting (a sleep would hand the processor away and blur the
 * interval). Run it after the topology probe, on the processor that probe
 * leaves the thread pinned to.
 */
#pragma once

#include <cstdint>
#include <functional>

// 1/16 s of the performance counter; ticks per 1/16 s divided by 62500 are
// ticks per microsecond, i.e. MHz (16 x 62500 = 1000000).
inline constexpr int64_t CLOCK_INTERVAL_DIVISOR = 16;
inline constexpr int64_t TICKS_PER_MHZ_INTERVAL = 62500;

// The counters the measurement reads.
struct ClockSources {
  std::function<int64_t()> performanceFrequency;  // counts per second
  std::function<int64_t()> performanceCounter;
  std::function<uint64_t()> timestampCounter;
};

// The measurement on given counters: waits until the performance counter
// reaches its first reading plus frequency / 16 (no wait at all when it
// already has, e.g. for a frequency of 0), and returns the time-stamp ticks
// elapsed meanwhile divided by 62500.
int64_t MeasureClockWith(const ClockSources& sources);

// The measurement on this machine, with the calling thread raised to the
// highest priority the system grants and restored afterwards. The profile
// keeps the low 32 bits of the result.
int64_t MeasureClockMHz();
