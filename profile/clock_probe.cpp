/*
 * The clock probe (see clock_probe.h).
 */
#include "profile/clock_probe.h"

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/processes.h"

// Spins until the performance counter reaches the target, then scales the time-stamp ticks that
// passed. At 10000000 counts per second the target lies 625000 counts after the start, and
// 187500000 ticks in that time give 3000. The division drops any fraction.
int64_t MeasureClockWith(const ClockSources& sources) {
  const int64_t frequency = sources.performanceFrequency();
  const int64_t start = sources.performanceCounter();
  const int64_t target = start + frequency / CLOCK_INTERVAL_DIVISOR;
  const uint64_t ticksBefore = sources.timestampCounter();
  int64_t now = start;
  while (now < target) {
    now = sources.performanceCounter();
  }
  const uint64_t ticksAfter = sources.timestampCounter();
  // Unsigned difference first: correct across a counter wrap.
  return static_cast<int64_t>(ticksAfter - ticksBefore) / TICKS_PER_MHZ_INTERVAL;
}

int64_t MeasureClockMHz() {
  // Raised before the first counter reading and restored after the last, so that other threads are
  // less likely to interrupt the busy-wait.
  const platform::SavedPriority saved = platform::RaiseToHighestPriority();
  const int64_t megahertz = MeasureClockWith(ClockSources{
      [] { return platform::PerformanceFrequency(); },
      [] { return platform::PerformanceCounter(); },
      [] { return platform::ReadTimeStampCounter(); },
  });
  platform::RestorePriority(saved);
  return megahertz;
}
