/*
 * Update.exe's window on a real X display (Xvfb, no window manager): where it
 * stands, what it shows, how the window manager sees it, and that every way
 * of closing it ends the process with exit code 0 while clicks and keys
 * change nothing.
 */
// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "test_config.h"
#include "x11_display.h"

namespace {

using test_support::ChildProcess;
using test_support::TempDir;

// The centring checks derive from these: a 500 x 200 window on a 1280 x 800 screen has its corner
// at (390, 300).
constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 800;
constexpr char TITLE[] = "Quorvel Update...";
// Colours are in the 0xRRGGBB form ReadWindowPixel returns and are compared exactly, so they must
// change together with the drawing code.
constexpr uint32_t PANEL = 0x151515;
constexpr uint32_t TRACK = 0x272727;
constexpr uint32_t TEXT = 0xFCFCFC;

// Each test gets its own server and its own Update.exe. When an assertion in SetUp fails,
// GoogleTest skips the test body but still runs TearDown.
class UpdaterWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.Start(SCREEN_WIDTH, SCREEN_HEIGHT)) << "Xvfb did not start";
    display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    // Update.exe ends with its window still open, as it is meant to, and
    // leaves what the toolkit's libraries hold to the process's end: in a
    // sanitizer build that must not count as a leak (exit code 1).
    ASSERT_TRUE(updater.Start(std::string(test_config::kBinDir) + "/Update.exe", {}, folder.path(),
                              {"DISPLAY=" + xvfb.name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"}));
    ASSERT_TRUE(x11_display::FindWindowByTitle(display, TITLE, 20000, window)) << "no window";
    // The window is shown before its first frame is drawn.
    for (int i = 0; i < 200 && x11_display::ReadWindowPixel(display, window, 5, 5) != PANEL; ++i) {
      // At most 200 waits of 25 ms, about five seconds. Running out is not an error here; the
      // pixel checks of the layout test then report the undrawn window.
      usleep(25000);
    }
  }
  void TearDown() override {
    // Still null when SetUp stopped before connecting. Members are destroyed after TearDown, so
    // the connection closes before its server stops.
    if (display != nullptr) {
      XCloseDisplay(display);
    }
  }
public:
  // Runs xdotool against the display, as a user's mouse and keyboard; true
  // when it succeeded.
  bool Xdotool(const std::vector<std::string>& arguments) {
    ChildProcess tool;
    int code = -1;
    // The order matters: `code` has a meaning only once the tool has started and ended within ten
    // seconds.
    return tool.Start("/usr/bin/xdotool", arguments, "", {"DISPLAY=" + xvfb.name()}) &&
           tool.WaitForExit(10000, code) && code == 0;
  }

protected:
  // Declared first and so destroyed last, after the updater that was started with its path.
  TempDir folder;
  x11_display::XvfbServer xvfb;
  ChildProcess updater;  // after xvfb: stopped before the display goes
  Display* display = nullptr;
  Window window = 0;
};

TEST_F(UpdaterWindowTest, StandsCentredWithItsTitleAndDrawsTheLayout) {
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.width, 500);
  EXPECT_EQ(attributes.height, 200);
  int x = 0;
  int y = 0;
  // The x and y in the attributes are relative to the parent window, so the place on the screen is
  // asked for separately.
  x11_display::WindowPosition(display, window, x, y);
  EXPECT_EQ(x, SCREEN_WIDTH / 2 - 250);
  EXPECT_EQ(y, SCREEN_HEIGHT / 2 - 100);

  EXPECT_EQ(x11_display::ReadWindowPixel(display, window, 5, 5), PANEL);
  EXPECT_EQ(x11_display::ReadWindowPixel(display, window, 495, 195), PANEL);
  // These probes pin the track's right edge: column 429 is still track, and column 430, at a
  // height within the track, is panel again.
  EXPECT_EQ(x11_display::ReadWindowPixel(display, window, 30, 120), TRACK);
  EXPECT_EQ(x11_display::ReadWindowPixel(display, window, 429, 149), TRACK);
  EXPECT_EQ(x11_display::ReadWindowPixel(display, window, 430, 135), PANEL);
  // Fetches the whole status area in one request; the loop then counts in local memory instead of
  // asking the server once per pixel.
  XImage* status = XGetImage(display, window, 30, 45, 240, 20, AllPlanes, ZPixmap);
  ASSERT_NE(status, nullptr);
  int textPixels = 0;
  for (int row = 0; row < 20; ++row) {
    for (int column = 0; column < 240; ++column) {
      // Only pixels of the full text colour count. Blended edges of smoothed glyphs do not, so the
      // threshold of 50 stays far below the area's 4800 pixels.
      textPixels += (XGetPixel(status, column, row) & 0xFFFFFF) == TEXT;
    }
  }
  XDestroyImage(status);
  EXPECT_GT(textPixels, 50) << "the status text";
}

TEST_F(UpdaterWindowTest, TellsTheWindowManagerItsTitleBoxesSizeAndIcon) {
  EXPECT_EQ(x11_display::WindowTitle(display, window), TITLE);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(display, window, &hints, &supplied), 0);
  // Equal minimum and maximum sizes are how an X client declares a fixed size. The fields mean
  // something only when their flags are set.
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize)) << "not resizable";
  EXPECT_EQ(hints.min_width, 500);
  EXPECT_EQ(hints.max_width, 500);
  EXPECT_EQ(hints.min_height, 200);
  EXPECT_EQ(hints.max_height, 200);

  // True looks the atom up without creating it, so the result is None if no client has ever used
  // the name.
  Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", True);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &count,
                               &after, &data),
            Success);
  ASSERT_EQ(count, 5u);
  // Xlib hands out 32-bit property items as an array of long, which is 8 bytes wide on 64-bit
  // Linux, so a cast to uint32_t would read the wrong item. Item 1 holds the allowed functions.
  const unsigned long functions = reinterpret_cast<unsigned long*>(data)[1];
  XFree(data);
  EXPECT_NE(functions & 32, 0u) << "close";
  EXPECT_NE(functions & 8, 0u) << "minimise";
  EXPECT_EQ(functions & 16, 0u) << "no maximise";
  EXPECT_EQ(functions & 2, 0u) << "no resize";

  Atom* protocols = nullptr;
  int protocolCount = 0;
  ASSERT_NE(XGetWMProtocols(display, window, &protocols, &protocolCount), 0);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // A window manager sends a close request only to windows that list this protocol; others it can
  // only disconnect by force.
  EXPECT_NE(std::find(protocols, protocols + protocolCount, deleteWindow), protocols + protocolCount);
  XFree(protocols);

  Atom icon = XInternAtom(display, "_NET_WM_ICON", True);
  // The property starts with the icon's width and height, followed by its pixels; a length of 2
  // reads just the size.
  ASSERT_EQ(XGetWindowProperty(display, window, icon, 0, 2, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data),
            Success);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(reinterpret_cast<unsigned long*>(data)[0], 64u);
  EXPECT_EQ(reinterpret_cast<unsigned long*>(data)[1], 64u);
  XFree(data);
}

// The fixture's members are protected, so `close` receives what it needs as arguments. The lambdas
// below capture nothing and therefore convert to this plain function pointer.
struct CloseCase {
  const char* name;
  void (*close)(UpdaterWindowTest& test, Display* display, Window window, ChildProcess& updater);
};

class ClosingTest : public UpdaterWindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingTest, ClicksAndKeysChangeNothingAndClosingExitsWithZero) {
  // Starts in the middle of the window: a left click, a drag by (40, 20), a right click, the wheel
  // both ways (buttons 4 and 5), then keys, with F4 pressed without Alt.
  ASSERT_TRUE(Xdotool({"mousemove", "--window", std::to_string(window), "250", "100", "click", "1",
                       "mousedown", "1", "mousemove_relative", "40", "20", "mouseup", "1", "click", "3",
                       "click", "4", "click", "5", "key", "a", "Return", "Escape", "F4"}));
  // xdotool returns once the input is sent, not once it is handled. Without this pause a window
  // that wrongly reacts could still pass the next check.
  usleep(300000);
  ASSERT_TRUE(updater.IsRunning()) << "input closed the window";
  int x = 0;
  int y = 0;
  x11_display::WindowPosition(display, window, x, y);
  EXPECT_EQ(x, SCREEN_WIDTH / 2 - 250) << "a drag in the client area does not move the window";

  GetParam().close(*this, display, window, updater);
  int exitCode = -1;
  ASSERT_TRUE(updater.WaitForExit(10000, exitCode)) << "still running after the close";
  // For the signal cases this shows that the updater ended by itself: the default action of
  // SIGTERM or SIGINT kills a process without an exit code.
  EXPECT_EQ(exitCode, 0);
}

// The last argument names each case after its `name`, so a failure reads as CloseBox or AltF4
// instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Ways, ClosingTest,
    ::testing::Values(
        CloseCase{"CloseBox",
                  [](UpdaterWindowTest&, Display* d, Window w, ChildProcess&) {
                    x11_display::SendCloseRequest(d, w);
                  }},
        CloseCase{"AltF4",
                  [](UpdaterWindowTest& test, Display*, Window w, ChildProcess&) {
                    // No window manager grabs Alt+F4 here, so the updater itself has to act on the
                    // key. The pointer goes into the window first because X can direct keys to the
                    // window under it.
                    test.Xdotool({"mousemove", "--window", std::to_string(w), "100", "100", "key", "alt+F4"});
                  }},
        CloseCase{"Sigterm", [](UpdaterWindowTest&, Display*, Window, ChildProcess& p) { p.Signal(SIGTERM); }},
        CloseCase{"Sigint", [](UpdaterWindowTest&, Display*, Window, ChildProcess& p) { p.Signal(SIGINT); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
