/*
 * Windows clocks: the 32-bit tick count, the performance counter, Sleep.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

uint32_t TickCount() { return GetTickCount(); }

int64_t PerformanceCounter() {
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  return count.QuadPart;
}

int64_t PerformanceFrequency() {
  // Fixed at boot; never fails on Windows XP and later.
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

void SleepMilliseconds(uint32_t milliseconds) {
  // Sleep(INFINITE) would never return: the longest finite wait instead.
  Sleep(milliseconds == INFINITE ? INFINITE - 1 : milliseconds);
}

}  // namespace platform
