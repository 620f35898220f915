/*
 * Offscreen kit fixtures on SDL: the offscreen driver, and input and close
 * requests pushed as SDL events, which the kit takes on its next look at the
 * window (every queue call makes one).
 */
#include <SDL2/SDL.h>

#include <csignal>
#include <cstdlib>

#include "offscreen_kit.h"

namespace offscreen_kit {

namespace {

// Each helper fills in a zeroed event and queues a copy of it, so the kit meets the events in the
// order of the calls. Presses, releases and Alt+F4 share PushKeyEvent, which translates the kit's
// key code here first. Function keys map by their distance from KEY_F1, so KEY_F1 + 3 becomes
// SDLK_F4.
SDL_Keycode SymbolOf(int keyCode) {
  if (keyCode >= platform::KEY_F1 && keyCode < platform::KEY_F1 + 12) {
    return SDLK_F1 + (keyCode - platform::KEY_F1);
  }
  if (keyCode == platform::KEY_OTHER) {
    return SDLK_LEFT;
  }
  return keyCode;  // SDL's symbols for ASCII keys are the characters
}

void PushKeyEvent(Uint32 type, int keyCode, Uint16 modifiers) {
  SDL_Event event{};
  event.type = type;
  event.key.keysym.sym = SymbolOf(keyCode);
  event.key.keysym.mod = modifiers;
  SDL_PushEvent(&event);
}

}  // namespace

// The final 1 replaces a driver already named in the environment; SDL reads the variable when its
// video part starts, so this must come before InitGraphics.
void UseOffscreenDriver() { setenv("SDL_VIDEODRIVER", "offscreen", 1); }

void PushWindowClose() {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  SDL_PushEvent(&event);
}

void PushKey(int keyCode) { PushKeyEvent(SDL_KEYDOWN, keyCode, KMOD_NONE); }

void PushKeyRelease(int keyCode) { PushKeyEvent(SDL_KEYUP, keyCode, KMOD_NONE); }

void PushMouseMove(int x, int y, bool leftButtonHeld) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.x = x;
  event.motion.y = y;
  event.motion.state = leftButtonHeld ? SDL_BUTTON_LMASK : 0;
  SDL_PushEvent(&event);
}

void PushMouseButton(bool down, int button, int x, int y) {
  SDL_Event event{};
  event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  // Button 2 is the middle one and 3 the right one; any other number counts as left.
  event.button.button = static_cast<Uint8>(button == 2 ? SDL_BUTTON_MIDDLE : button == 3 ? SDL_BUTTON_RIGHT
                                                                                         : SDL_BUTTON_LEFT);
  event.button.x = x;
  event.button.y = y;
  SDL_PushEvent(&event);
}

void PushMouseWheel(int steps, int x, int y) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.y = steps;
  event.wheel.mouseX = x;
  event.wheel.mouseY = y;
  SDL_PushEvent(&event);
}

// The signal entries rely on handlers being installed by the time they run: raise calls the
// handler before it returns, and under the default action it would end the test process.
std::vector<CloseRequest> CloseRequests() {
  return {
      {"CloseBox", PushWindowClose},
      {"Quit",
       [] {
         SDL_Event quit{};
         quit.type = SDL_QUIT;
         SDL_PushEvent(&quit);
       }},
      {"AltF4", [] { PushKeyEvent(SDL_KEYDOWN, platform::KEY_F1 + 3, KMOD_LALT); }},
      {"Sigterm", [] { std::raise(SIGTERM); }},
      {"Sigint", [] { std::raise(SIGINT); }},
  };
}

}  // namespace offscreen_kit
