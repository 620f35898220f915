/*
 * Linux clocks: CLOCK_MONOTONIC for the tick count, CLOCK_MONOTONIC_RAW (not
 * slewed by time adjustments) in nanoseconds for the performance counter.
 */
#include "platform/clock.h"

#include <ctime>
#include <cerrno>

namespace platform {

namespace {

int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

uint32_t TickCount() {
  return static_cast<uint32_t>(Nanoseconds(CLOCK_MONOTONIC) / 1000000);
}

int64_t PerformanceCounter() { return Nanoseconds(CLOCK_MONOTONIC_RAW); }

int64_t PerformanceFrequency() { return 1000000000; }

void SleepMilliseconds(uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
