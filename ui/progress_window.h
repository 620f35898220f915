/*
 * The progress window: one small captioned window with a dark panel, the
 * status line, a green progress bar over its track and the percentage beside
 * it, redrawn from UpdateState 30 times a second on the main thread.
 *
 * The percentage does not measure the download. It stays at 0 while the
 * server has not answered or announced nothing newer; once a package is to be
 * fetched it climbs one per frame (about 3.3 seconds) to 99 and holds there,
 * and it becomes 100 when the download has made downloadedBytes equal to
 * expectedBytes. Clicks, wheel movements and keys in the window change
 * nothing; closing the window ends the loop.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/graphics.h"

// ---- Window -----------------------------------------------------------------
inline constexpr int WINDOW_WIDTH = 500;  // client area
inline constexpr int WINDOW_HEIGHT = 200;
inline constexpr char WINDOW_TITLE[] = "Quorvel Update...";
inline constexpr int WINDOW_FRAME_RATE = 30;

// ---- Colours (0xRRGGBB) -------------------------------------------------------
inline constexpr platform::Color FRAME_BACKGROUND_COLOR = 0xEBEBEC;  // behind everything, never seen
inline constexpr platform::Color PANEL_COLOR = 0x151515;
inline constexpr platform::Color TRACK_COLOR = 0x272727;
inline constexpr platform::Color TEXT_COLOR = 0xFCFCFC;
inline constexpr platform::Color BAR_COLOR = 0x00A800;

// ---- Layout (client-area pixels) -------------------------------------------------
inline constexpr int TRACK_X = 30;
inline constexpr int TRACK_Y = 120;
inline constexpr int TRACK_WIDTH = 400;
inline constexpr int TRACK_HEIGHT = 30;
inline constexpr int BAR_PIXELS_PER_COUNT = 4;  // 100 counts cover the 400-pixel track
inline constexpr int STATUS_TEXT_X = 30;
inline constexpr int STATUS_TEXT_Y = 45;
inline constexpr int PERCENT_TEXT_X = 445;
inline constexpr int PERCENT_TEXT_Y = 125;
// Negative heights are character heights in pixels.
inline constexpr int STATUS_FONT_HEIGHT = -16;
inline constexpr int PERCENT_FONT_HEIGHT = -13;
// "微软雅黑" (Microsoft YaHei) in UTF-8; systems without it use a substitute.
inline constexpr char WINDOW_FONT_FACE[] = "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91";

// ---- Progress count ---------------------------------------------------------------
inline constexpr int32_t CLIMB_LIMIT = 99;  // the count climbs by itself no further
inline constexpr int32_t FULL_COUNT = 100;  // set when the download is complete

inline constexpr size_t PERCENT_TEXT_SIZE = 128;

struct ProgressWindow {
  platform::Image* backgroundImage = nullptr;  // 500 x 200, the panel colour
  platform::Image* trackImage = nullptr;       // 400 x 30, the track colour
  int32_t progressCount = 0;                   // 0 to 100
  char percentText[PERCENT_TEXT_SIZE] = {};    // "%d%%" of progressCount, rewritten each frame
};

// The one window of the process; touched by the main thread only.
extern ProgressWindow progressWindow;

// Start-up steps 4 to 9: reads the display size, opens the kit's window
// (500 x 200, closing only requests), InitProgressWindow, sets the title,
// centres and raises the window, and makes text transparent over the frame's
// background colour. False when the window cannot be shown (no display).
bool OpenProgressWindow();

// Makes the two images, the initial status text in the settings block's
// language, the percentage " " and the count 0. Needs the kit open.
void InitProgressWindow();

// Draws one frame: panel, track, status text, percentage, bar.
void DrawProgressWindow();

// Takes every pending mouse message and ignores it.
void DrainMouseInput();

// Runs the window until it is closed, then returns 0.
int RunWindowLoop();
