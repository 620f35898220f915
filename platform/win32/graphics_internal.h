/*
 * What the parts of the Windows graphics kit share: the kit's state, the
 * off-screen image record and the hand-over to the window's thread. Only
 * platform/win32/graphics_*.cpp include this.
 *
 * Two threads:
 *   - the kit's thread (the one that called InitGraphics, the main thread)
 *     draws into the frame buffer, a plain array of 0x00RRGGBB words, which
 *     is also how a 32-bit DIB stores a pixel, and hands a copy of each
 *     finished frame over to the window thread;
 *   - the window thread owns the native window: it runs its message loop,
 *     paints the last frame handed over, and fills the key and mouse queues
 *     and the close request.
 *
 * Invariants while the kit is open:
 *   1. Only the kit's thread touches `frame`, the images and the text cache.
 *   2. `shared` is touched by both threads, always under `shared->lock`,
 *      except `closeRequested`, which is atomic.
 */
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/graphics.h"
#include "platform/portable/frame_pacing.h"

namespace platform {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Color> pixels;  // row by row, 0x00RRGGBB
  Color fillColor = 0;
};

namespace graphics_internal {

// What the window thread and the kit's thread share.
struct WindowShared {
  std::mutex lock;
  std::vector<Color> shownFrame;  // the frame the window paints
  int width = 0;
  int height = 0;
  std::deque<int> keys;
  std::deque<MouseMessage> mouseMessages;
  std::atomic<bool> closeRequested{false};
};

struct KitState {
  bool open = false;
  std::thread::id kitThread;
  HWND window = nullptr;
  std::thread windowThread;
  std::shared_ptr<WindowShared> shared;

  Image frame;  // the frame buffer (its fill colour is unused)
  std::vector<std::unique_ptr<Image>> images;

  Color drawingColor = 0xFFFFFF;
  Color backgroundColor = 0x000000;
  bool transparentText = false;

  std::function<void(int)> frameWait;  // empty: real time
  portable::FramePacer framePacer;
};

KitState& Kit();

// Text: opened on InitGraphics, released on CloseGraphics.
bool OpenText();
void CloseText();

}  // namespace graphics_internal
}  // namespace platform
