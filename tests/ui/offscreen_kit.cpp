/*
 * Offscreen kit fixtures, the part that is the same on every system (see
 * offscreen_kit.h).
 */
#include "offscreen_kit.h"

#include <algorithm>

namespace offscreen_kit {

// Copies the open kit's frame and searches such copies for drawn pixels, around a fixture that
// opens and closes the kit for each test. Pixels are stored in the order FrameCopy::at reads them:
// (3, 2) in a 500-wide frame is element 1003.
FrameCopy CopyFrame(int width, int height) {
  FrameCopy copy;
  copy.width = width;
  copy.height = height;
  copy.pixels.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      copy.pixels.push_back(platform::ReadFramePixel(x, y));
    }
  }
  return copy;
}

Box InkBox(const FrameCopy& frame, const Box& area, platform::Color background) {
  // Starts inside out, so an area without ink stays empty; a single ink pixel at (5, 7) gives {5,
  // 7, 6, 8}.
  Box ink{area.right, area.bottom, area.left, area.top};
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      if (frame.at(x, y) != background) {
        ink.left = std::min(ink.left, x);
        ink.top = std::min(ink.top, y);
        ink.right = std::max(ink.right, x + 1);
        ink.bottom = std::max(ink.bottom, y + 1);
      }
    }
  }
  return ink;
}

void OffscreenKitTest::SetUp() {
  UseOffscreenDriver();
  ASSERT_TRUE(platform::InitGraphics(WIDTH, HEIGHT, 0, 0));
}

void OffscreenKitTest::TearDown() {
  // Drops a test's own wait function, which may refer to its locals.
  platform::SetFrameWait({});
  platform::CloseGraphics();
}

}  // namespace offscreen_kit
