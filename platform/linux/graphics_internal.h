/*
 * What the parts of the SDL graphics kit share: the kit's state and the
 * off-screen image record. Only platform/linux/graphics_*.cpp include this.
 *
 * Invariants while the kit is open (state.open):
 *   1. `frame` is a software surface of the window's client size in
 *      SDL_PIXELFORMAT_RGB888 (one 32-bit word per pixel, 0x00RRGGBB), and so
 *      is every image: PutImage is then a plain row copy.
 *   2. Only the kit's thread (`kitThread`) touches SDL; the signal handler
 *      touches nothing but `signalledClose`.
 */
#pragma once

#include <SDL2/SDL.h>

#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/graphics.h"
#include "platform/portable/frame_pacing.h"

namespace platform {

struct Image {
  SDL_Surface* surface = nullptr;
  Color fillColor = 0;
  ~Image() { SDL_FreeSurface(surface); }
};

namespace graphics_internal {

inline constexpr Uint32 KIT_PIXEL_FORMAT = SDL_PIXELFORMAT_RGB888;

struct KitState {
  bool open = false;
  std::thread::id kitThread;
  SDL_Window* window = nullptr;
  SDL_Surface* frame = nullptr;
  std::vector<std::unique_ptr<Image>> images;

  Color drawingColor = 0xFFFFFF;
  Color backgroundColor = 0x000000;
  bool transparentText = false;

  bool closeRequested = false;
  std::deque<int> keys;
  std::deque<MouseMessage> mouseMessages;

  std::function<void(int)> frameWait;  // empty: real time
  portable::FramePacer framePacer;
};

KitState& Kit();

// Set by the SIGTERM/SIGINT handler; read as part of the close request.
extern volatile std::sig_atomic_t signalledClose;

// A surface in the kit's pixel format, black; nullptr on failure.
SDL_Surface* NewKitSurface(int width, int height);
// `color` (0xRRGGBB) as a pixel word of the kit's format.
Uint32 PixelOf(const SDL_Surface* surface, Color color);

// Text: opened on InitGraphics, released on CloseGraphics.
bool OpenText();
void CloseText();

}  // namespace graphics_internal
}  // namespace platform
