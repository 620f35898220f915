/*
 * The SDL kit with its system: the icon it gives the window, the signal
 * handlers it replaces while open, and the events it takes only on its own
 * thread.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "offscreen_kit.h"
#include "platform/graphics.h"
#include "res/resources.h"

namespace {

using SdlKitTest = offscreen_kit::OffscreenKitTest;

void PushKey(SDL_Keycode key, Uint32 type = SDL_KEYDOWN) {
  SDL_Event event{};
  event.type = type;
  event.key.keysym.sym = key;
  SDL_PushEvent(&event);
}

TEST_F(SdlKitTest, TheEmbeddedIconIsA64PixelImageWithTransparentCorners) {
  SDL_Surface* icon = SDL_LoadBMP_RW(SDL_RWFromConstMem(IDI_ICON1, static_cast<int>(IDI_ICON1_SIZE)), 1);
  ASSERT_NE(icon, nullptr) << SDL_GetError();
  EXPECT_EQ(icon->w, 64);
  EXPECT_EQ(icon->h, 64);
  ASSERT_NE(icon->format->Amask, 0u);
  Uint8 r = 0, g = 0, b = 0, a = 255;
  SDL_GetRGBA(static_cast<const Uint32*>(icon->pixels)[0], icon->format, &r, &g, &b, &a);
  EXPECT_EQ(a, 0);
  SDL_FreeSurface(icon);
}

TEST_F(SdlKitTest, ClosingTheKitPutsBackTheSignalHandlersItReplaced) {
  struct sigaction during {};
  sigaction(SIGTERM, nullptr, &during);
  EXPECT_NE(during.sa_handler, SIG_DFL);
  platform::CloseGraphics();
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

int EventsWaitingInSdl() {
  return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
}

// On the kit's thread a delay keeps taking the window's events into the
// kit's queues; on any other thread it only sleeps and leaves SDL alone.
TEST_F(SdlKitTest, DelayHandlesTheWindowsEventsOnlyOnTheKitsThread) {
  ASSERT_TRUE(platform::IsWindowRunning());  // takes what opening the window queued
  PushKey(SDLK_b);
  std::thread worker([] { platform::DelayMilliseconds(5); });
  worker.join();
  EXPECT_EQ(EventsWaitingInSdl(), 1);
  platform::DelayMilliseconds(5);
  EXPECT_EQ(EventsWaitingInSdl(), 0);
  ASSERT_TRUE(platform::KeyPending());
  EXPECT_EQ(platform::TakeKey(), SDLK_b);
}

}  // namespace
