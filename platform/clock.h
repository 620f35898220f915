/*
 * Clocks and waiting.
 */
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since the system started, wrapping at 2^32 like a 32-bit tick
// count; never goes backwards between wraps. It advances in steps of the
// system's timer, which may be as coarse as TICK_GRANULARITY_MS (Windows).
inline constexpr uint32_t TICK_GRANULARITY_MS = 16;
uint32_t TickCount();

// A high-resolution monotonic counter and its frequency in counts per second.
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// Suspends the calling thread for at least `milliseconds`.
void SleepMilliseconds(uint32_t milliseconds);

}  // namespace platform
