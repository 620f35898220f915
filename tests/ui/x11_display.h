/*
 * A real X display for window tests and the idle-window benchmark: an Xvfb
 * server on a display number it picks itself, and the few things a window
 * manager or a user does to a window (find it by title, read its pixels, ask
 * it to close). Tests and benchmarks may use Xlib directly; Update.exe's own
 * code may not.
 */
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace x11_display {

// An Xvfb server, stopped when the object goes away.
class XvfbServer {
public:
  XvfbServer() = default;
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts a server with one screen of `width` x `height` at 24 bits and
  // waits until it accepts clients. False when it could not be started.
  bool Start(int width, int height);
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

private:
  pid_t pid_ = -1;
  std::string name_;
};

// Waits up to `timeoutMs` for a window titled `title` (searched through the
// whole window tree) that is mapped; true with it in `found`.
bool FindWindowByTitle(Display* display, const std::string& title, int timeoutMs, Window& found);

// The window's title as the window manager reads it (UTF-8); empty when it
// has none.
std::string WindowTitle(Display* display, Window window);

// Asks the window to close the way a window manager's close box does: the
// WM_DELETE_WINDOW message of the WM_PROTOCOLS.
void SendCloseRequest(Display* display, Window window);

// The window's pixel (x, y) as 0xRRGGBB (24-bit true-colour screens).
uint32_t ReadWindowPixel(Display* display, Window window, int x, int y);

// The window's top-left corner on the root window.
void WindowPosition(Display* display, Window window, int& x, int& y);

}  // namespace x11_display
