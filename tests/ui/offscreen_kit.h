/*
 * Fixtures for tests of the graphics kit and the progress window: the frame
 * is read back pixel by pixel, and input and close requests reach the kit
 * the way the system delivers them. On Linux the kit runs on SDL's
 * offscreen video driver, asked for by name, with no display at all
 * (offscreen_kit_sdl.cpp); on Windows the GDI kit draws in memory all the
 * same but its window needs a display, which the Windows tests get from
 * their sandbox (offscreen_kit_win32.cpp).
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics.h"

namespace offscreen_kit {

// Selects SDL's offscreen driver for the kit opened next (nothing to do on
// Windows).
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

// Input as the open kit's window receives it from the system, in the kit's
// queues when the call returns. Keys are the kit's codes: a letter, a digit,
// KEY_ENTER, KEY_ESCAPE, KEY_F1 + n, or KEY_OTHER (sent as the left arrow).
void PushKey(int keyCode);
void PushKeyRelease(int keyCode);
void PushMouseMove(int x, int y, bool leftButtonHeld);
void PushMouseButton(bool down, int button, int x, int y);
void PushMouseWheel(int steps, int x, int y);

// Every way this system asks the window to close; each returns once the
// request has reached the kit.
struct CloseRequest {
  const char* name;
  void (*request)();
};
std::vector<CloseRequest> CloseRequests();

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
