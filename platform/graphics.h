/*
 * The graphics kit: one captioned window, a software frame buffer to draw
 * into, off-screen images, text, and the window's key and mouse queues.
 *
 * What the kit promises:
 *   1. One window per process, with a fixed client area, a caption with a
 *      close box and a minimise box, no maximise box, not resizable, and the
 *      application's icon IDI_ICON1.
 *   2. Closing the window (close box, system menu, Alt+F4, also where no
 *      window manager handles Alt+F4) and the signals SIGTERM and SIGINT
 *      only raise the close request: IsWindowRunning() turns false. The kit
 *      never ends the process by itself.
 *   3. Every drawing operation writes into the kit's own frame buffer, in
 *      memory; EndFrame() shows it in the window. Pixels are exact, so the
 *      same drawing can be read back with ReadFramePixel().
 *   4. Text is drawn as one line exactly as it stands: never wrapped, and a
 *      line feed (like every other control character, which no font has a
 *      glyph for) is not a break and draws nothing.
 *   5. A rendered text is kept between frames, so drawing an unchanged text
 *      again costs a copy, not a new rasterisation.
 *
 * Threads: every function but DelayMilliseconds() is called from the thread
 * that called InitGraphics() (the main thread). Coordinates are client-area
 * pixels, origin top-left; colours are 0xRRGGBB.
 *
 * Displays: the kit needs a real display. A headless video driver (SDL's
 * "offscreen" or "dummy") is used only when asked for by name through
 * SDL_VIDEODRIVER, as tests and benchmarks do; otherwise a system without a
 * display makes QueryDisplaySize() and InitGraphics() fail.
 */
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

using Color = uint32_t;  // 0xRRGGBB

// An off-screen image owned by the kit; it lives until CloseGraphics().
struct Image;

// ---- Window ---------------------------------------------------------------

// Width and height of the primary display in pixels. False when no display
// can be reached.
bool QueryDisplaySize(int& width, int& height);

// Opens the window, shown, with a client area of `width` x `height` pixels
// and its top-left corner at (x, y), and a frame buffer of the same size
// cleared to black. False when there is no display or the window cannot be
// made. Called once; again only after CloseGraphics().
bool InitGraphics(int width, int height, int x, int y);

// Releases the window, the images, the fonts and the rendered texts, and
// clears the close request. Update.exe never calls it (the process's end does
// the same); tests do, to start again from a fresh kit.
void CloseGraphics();

void SetWindowTitle(const char* utf8Title);
// Moves the window's top-left corner to (x, y); its size stays.
void MoveWindowTo(int x, int y);
// Brings the window to the top of the stacking order and gives it the input
// focus, as a user switching to it would.
void RaiseWindow();

// True until a close request arrives (close box, Alt+F4, SIGTERM, SIGINT, or
// one caught by CatchCloseRequests of processes.h, even before the window
// opened).
bool IsWindowRunning();

// ---- Drawing state --------------------------------------------------------

// Colour of lines and text.
void SetDrawingColor(Color color);
// Colour ClearFrame() fills with, and that an opaque text background uses.
void SetBackgroundColor(Color color);
// Transparent: text leaves the pixels around its glyphs as they are.
// Opaque (the initial mode): the text's box is first filled with the
// background colour.
void SetTextBackgroundTransparent(bool transparent);
// Font for text. A negative `height` is the character height in pixels (the
// em size), a positive one the cell height (ascent plus descent), 0 a default
// of 16. The width is the font's own. `face` is a family name, resolved
// through the system's font configuration; a face the system lacks falls back
// to the installed substitute for the Chinese UI face (WenQuanYi Micro Hei),
// else to the closest match the system offers.
void SetFont(int height, const char* face);

// ---- Off-screen images ----------------------------------------------------

// A new image of `width` x `height` pixels, black; nullptr when it cannot be
// made (no kit, sizes not positive, no memory).
Image* NewImage(int width, int height);
void SetFillColor(Image* image, Color color);
// Fills the rectangle from (left, top) to (right, bottom) of `image`, right
// column and bottom row excluded, with the image's fill colour. Parts outside
// the image are ignored.
void FillRectangle(Image* image, int left, int top, int right, int bottom);

// ---- Drawing into the frame -----------------------------------------------

// Copies the whole `image` onto the frame with its top-left corner at (x, y),
// replacing the pixels it covers; parts outside the frame are ignored.
void PutImage(int x, int y, const Image* image);
// Draws `utf8Text` in the current font and drawing colour with the top-left
// corner of its box at (x, y).
void DrawTextAt(int x, int y, const char* utf8Text);
// One-pixel line in the drawing colour from (x1, y1) towards (x2, y2); the end
// point itself is not drawn, so a line from a point to itself draws nothing.
void DrawLine(int x1, int y1, int x2, int y2);
// Fills the whole frame with the background colour.
void ClearFrame();
// Shows the frame in the window, handles the window's pending events, then
// waits until the next frame is due so that frames follow at
// `framesPerSecond`. A late frame is not made up for by rushing later ones.
void EndFrame(int framesPerSecond);

// The colour of the frame's pixel (x, y); 0 outside the frame.
Color ReadFramePixel(int x, int y);

// Replaces EndFrame()'s real-time wait with `wait` (called once per frame with
// the rate), so that tests can step frames without real time; an empty
// function restores the real wait.
void SetFrameWait(std::function<void(int framesPerSecond)> wait);

// ---- Input queues -----------------------------------------------------------

// Keys pressed while the window had the focus, oldest first. Each queue keeps
// at most INPUT_QUEUE_LIMIT entries; the oldest are dropped beyond that.
inline constexpr int INPUT_QUEUE_LIMIT = 256;

// Key codes, the same on every system: a key that types an ASCII character
// gives that character (letters in lower case), Enter 13, Escape 27,
// Backspace 8, Tab 9; F1 to F12 give KEY_F1 to KEY_F1 + 11; any other key
// gives KEY_OTHER.
inline constexpr int KEY_NONE = 0;
inline constexpr int KEY_BACKSPACE = 8;
inline constexpr int KEY_TAB = 9;
inline constexpr int KEY_ENTER = 13;
inline constexpr int KEY_ESCAPE = 27;
inline constexpr int KEY_F1 = 0x100;
inline constexpr int KEY_OTHER = 0x1FF;

bool KeyPending();
// The next key's code, KEY_NONE when none is pending.
int TakeKey();

enum class MouseAction { Move, ButtonDown, ButtonUp, Wheel };

struct MouseMessage {
  MouseAction action = MouseAction::Move;
  int x = 0;       // client-area position
  int y = 0;
  int button = 0;  // 1 left, 2 middle, 3 right (ButtonDown, ButtonUp)
  int wheel = 0;   // steps, positive away from the user (Wheel)
};

bool MousePending();
// The next mouse message; a Move at (0, 0) when none is pending.
MouseMessage TakeMouseMessage();

// ---- Waiting --------------------------------------------------------------

// Waits `milliseconds`. On the kit's thread the window's events are still
// handled while waiting; any other thread simply sleeps.
void DelayMilliseconds(uint32_t milliseconds);

}  // namespace platform
