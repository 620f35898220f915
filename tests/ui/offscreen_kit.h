/*
 * Fixtures for tests of the graphics kit and the progress window without a
 * display: the kit runs on SDL's offscreen video driver, asked for by name,
 * and the frame is read back pixel by pixel.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics.h"

namespace offscreen_kit {

// Selects SDL's offscreen driver for the kit opened next.
void UseOffscreenDriver();

// The whole frame, row by row, as 0xRRGGBB.
struct FrameCopy {
  int width = 0;
  int height = 0;
  std::vector<platform::Color> pixels;
  platform::Color at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool operator==(const FrameCopy&) const = default;
};
FrameCopy CopyFrame(int width, int height);

// Smallest rectangle holding every pixel of `frame` inside `area` that is not
// `background`; empty (right <= left) when there is none. Right and bottom
// are excluded.
struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};
Box InkBox(const FrameCopy& frame, const Box& area, platform::Color background);

// Pushes a window close event the way the window manager's close box does.
void PushWindowClose();

// A kit with a window of the given size, opened on the offscreen driver for
// each test and closed after it.
class OffscreenKitTest : public ::testing::Test {
protected:
  static constexpr int WIDTH = 500;
  static constexpr int HEIGHT = 200;
  void SetUp() override;
  void TearDown() override;
};

}  // namespace offscreen_kit
