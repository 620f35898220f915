/*
 * Paces frames by sleeping towards a due time kept between calls.
 */
#include "platform/portable/frame_pacing.h"

#include "platform/clock.h"

namespace platform::portable {

void FramePacer::WaitForNextFrame(int framesPerSecond) {
  if (framesPerSecond <= 0) {
    return;
  }
  const int64_t period = PerformanceFrequency() / framesPerSecond;
  const int64_t now = PerformanceCounter();
  if (nextFrameDue_ == 0 || now > nextFrameDue_ + period) {
    nextFrameDue_ = now;
  }
  nextFrameDue_ += period;
  const int64_t countsPerMillisecond = PerformanceFrequency() / 1000;
  if (nextFrameDue_ > now && countsPerMillisecond > 0) {
    // At 10000000 counts a second and 60 frames, the period is 166666 counts and the first sleep
    // 16 ms; the fraction cut off stays in the schedule.
    SleepMilliseconds(static_cast<uint32_t>((nextFrameDue_ - now) / countsPerMillisecond));
  }
}

}  // namespace platform::portable
