/*
 * Offscreen kit fixtures on Windows: the GDI kit's window receives input and
 * close requests as window messages, sent to its thread and handled there
 * before each call returns.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "offscreen_kit.h"

namespace offscreen_kit {

namespace {

HWND KitWindow() { return FindWindowW(L"QuorvelGraphicsKit", nullptr); }

WPARAM VirtualKeyOf(int keyCode) {
  if (keyCode >= platform::KEY_F1 && keyCode < platform::KEY_F1 + 12) return VK_F1 + (keyCode - platform::KEY_F1);
  if (keyCode >= 'a' && keyCode <= 'z') return static_cast<WPARAM>(keyCode - 'a' + 'A');
  if (keyCode >= '0' && keyCode <= '9') return static_cast<WPARAM>(keyCode);
  switch (keyCode) {
  case platform::KEY_ENTER: return VK_RETURN;
  case platform::KEY_ESCAPE: return VK_ESCAPE;
  case platform::KEY_BACKSPACE: return VK_BACK;
  case platform::KEY_TAB: return VK_TAB;
  default: return VK_LEFT;
  }
}

LPARAM At(int x, int y) { return MAKELPARAM(static_cast<WORD>(static_cast<short>(x)), static_cast<WORD>(static_cast<short>(y))); }

// A request that travels through Windows' own posted messages (Alt+F4
// becomes a system command, which becomes WM_CLOSE) has reached the kit once
// the window no longer runs.
void WaitUntilClosed() {
  for (int i = 0; i < 200 && platform::IsWindowRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void UseOffscreenDriver() {}

void PushWindowClose() { SendMessageW(KitWindow(), WM_CLOSE, 0, 0); }

void PushKey(int keyCode) { SendMessageW(KitWindow(), WM_KEYDOWN, VirtualKeyOf(keyCode), 1); }

void PushKeyRelease(int keyCode) {
  SendMessageW(KitWindow(), WM_KEYUP, VirtualKeyOf(keyCode), static_cast<LPARAM>(0xC0000001u));
}

void PushMouseMove(int x, int y, bool leftButtonHeld) {
  SendMessageW(KitWindow(), WM_MOUSEMOVE, leftButtonHeld ? MK_LBUTTON : 0, At(x, y));
}

void PushMouseButton(bool down, int button, int x, int y) {
  static constexpr UINT DOWN[] = {WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN};
  static constexpr UINT UP[] = {WM_LBUTTONUP, WM_MBUTTONUP, WM_RBUTTONUP};
  const int index = button == 2 ? 1 : button == 3 ? 2 : 0;
  SendMessageW(KitWindow(), down ? DOWN[index] : UP[index], 0, At(x, y));
}

void PushMouseWheel(int steps, int x, int y) {
  POINT point{x, y};
  ClientToScreen(KitWindow(), &point);  // the wheel is reported in screen coordinates
  SendMessageW(KitWindow(), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(steps * WHEEL_DELTA))),
               At(point.x, point.y));
}

std::vector<CloseRequest> CloseRequests() {
  return {
      {"CloseBox", PushWindowClose},
      {"SystemMenuClose",
       [] {
         SendMessageW(KitWindow(), WM_SYSCOMMAND, SC_CLOSE, 0);
         WaitUntilClosed();
       }},
      {"AltF4",
       [] {
         // Bit 29: the Alt key is down.
         SendMessageW(KitWindow(), WM_SYSKEYDOWN, VK_F4, static_cast<LPARAM>(0x20000001));
         WaitUntilClosed();
       }},
  };
}

}  // namespace offscreen_kit
