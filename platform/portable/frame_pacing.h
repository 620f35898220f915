/*
 * The frame pacing both graphics kits share: a schedule on the performance
 * counter of clock.h. Included by the backends only.
 */
#pragma once

#include <cstdint>

namespace platform::portable {

class FramePacer {
public:
  // Sleeps until the next frame is due. The schedule advances by whole
  // periods, so sleeping a little short or long in one frame is made up in
  // the next; a frame later than one whole period restarts the schedule
  // instead of rushing a burst of frames to catch up. No pacing below 1
  // frame a second.
  void WaitForNextFrame(int framesPerSecond);

private:
  int64_t nextFrameDue_ = 0;  // performance counter; 0 before the first frame
};

}  // namespace platform::portable
