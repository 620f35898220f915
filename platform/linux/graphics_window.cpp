/*
 * The graphics kit's window on SDL2: opening it, its decorations and icon,
 * the close request (window manager or signal), the key and mouse queues, and
 * frame pacing.
 *
 * SDL reads the window's events on the kit's thread when the kit asks for
 * them (IsWindowRunning, the queues, EndFrame), which the window loop does at
 * least once a frame, so events wait at most one frame.
 */
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/linux/graphics_internal.h"
#include "res/resources.h"

namespace platform {

namespace graphics_internal {

volatile std::sig_atomic_t signalledClose = 0;

KitState& Kit() {
  static KitState state;
  return state;
}

}  // namespace graphics_internal

using graphics_internal::Kit;
using graphics_internal::KitState;

namespace {

// The handlers that were in place before the kit's, put back on CloseGraphics.
struct sigaction previousTermAction;
struct sigaction previousIntAction;

void RequestCloseOnSignal(int /*signal*/) { graphics_internal::signalledClose = 1; }

// SDL's own handlers would turn the signals into an SDL_QUIT event only while
// events are read; ours set a flag that the close request reads directly.
void InstallCloseSignals() {
  graphics_internal::signalledClose = 0;
  struct sigaction action {};
  action.sa_handler = RequestCloseOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &previousTermAction);
  sigaction(SIGINT, &action, &previousIntAction);
}

void RestoreSignals() {
  sigaction(SIGTERM, &previousTermAction, nullptr);
  sigaction(SIGINT, &previousIntAction, nullptr);
  graphics_internal::signalledClose = 0;
}

bool IsHeadlessDriver(const char* driver) {
  return driver != nullptr &&
         (SDL_strcasecmp(driver, "offscreen") == 0 || SDL_strcasecmp(driver, "dummy") == 0);
}

// Starts SDL's video once. SDL falls back on its own to a headless driver when
// no display answers, which would leave Update.exe running with a window
// nobody can see or close; such a driver is accepted only when SDL_VIDEODRIVER
// asked for one.
bool StartVideo() {
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
    return true;
  }
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // An updater in a corner of the screen must not keep the screen saver away.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Upload the frame buffer with the system's plain image transfer rather than
  // through a GL texture: on a software GL that costs far more processor time.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    return false;
  }
  const char* requested = SDL_getenv("SDL_VIDEODRIVER");
  bool driverRequested = requested != nullptr && requested[0] != '\0';
  if (IsHeadlessDriver(SDL_GetCurrentVideoDriver()) && !driverRequested) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  return true;
}

// Caption with the system menu, close and minimise boxes, and no maximise
// box. SDL makes a window that cannot be resized but says nothing about the
// boxes, so the window manager is told through the Motif hints that it reads.
void LimitWindowBoxes(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
    return;
  }
  enum : unsigned long {
    HINT_FUNCTIONS = 1, HINT_DECORATIONS = 2,
    FUNCTION_MOVE = 4, FUNCTION_MINIMIZE = 8, FUNCTION_CLOSE = 32,
    DECORATION_BORDER = 2, DECORATION_TITLE = 8, DECORATION_MENU = 16, DECORATION_MINIMIZE = 32,
  };
  // flags, functions, decorations, input mode, status: the _MOTIF_WM_HINTS layout.
  unsigned long hints[5] = {
      HINT_FUNCTIONS | HINT_DECORATIONS,
      FUNCTION_MOVE | FUNCTION_MINIMIZE | FUNCTION_CLOSE,
      DECORATION_BORDER | DECORATION_TITLE | DECORATION_MENU | DECORATION_MINIMIZE,
      0, 0};
  Display* display = info.info.x11.display;
  Atom motifHints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, info.info.x11.window, motifHints, motifHints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
  XFlush(display);
}

// IDI_ICON1 is linked into the program; a window without it still works.
void SetApplicationIcon(SDL_Window* window) {
  SDL_RWops* bytes = SDL_RWFromConstMem(IDI_ICON1, static_cast<int>(IDI_ICON1_SIZE));
  SDL_Surface* icon = bytes != nullptr ? SDL_LoadBMP_RW(bytes, 1) : nullptr;
  if (icon != nullptr) {
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
  }
}

template <typename T>
void PushBounded(std::deque<T>& queue, const T& entry) {
  if (queue.size() >= static_cast<size_t>(INPUT_QUEUE_LIMIT)) {
    queue.pop_front();
  }
  queue.push_back(entry);
}

void QueueMouse(KitState& kit, MouseAction action, int x, int y, int button, int wheel) {
  MouseMessage message;
  message.action = action;
  message.x = x;
  message.y = y;
  message.button = button;
  message.wheel = wheel;
  PushBounded(kit.mouseMessages, message);
}

// SDL's key symbol as the kit's own key code.
int KeyCodeOf(SDL_Keycode symbol) {
  if (symbol > 0 && symbol < 128) {
    return static_cast<int>(symbol);  // SDL's symbols for ASCII keys are the characters
  }
  if (symbol >= SDLK_F1 && symbol <= SDLK_F12) {
    return KEY_F1 + static_cast<int>(symbol - SDLK_F1);
  }
  return KEY_OTHER;
}

void HandleEvent(KitState& kit, const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT:
      kit.closeRequested = true;
      break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        kit.closeRequested = true;
      }
      break;
    case SDL_KEYDOWN:
      // Alt+F4 closes a window on every desktop; where no window manager
      // takes it (a bare X server) the kit keeps that promise itself.
      if (event.key.keysym.sym == SDLK_F4 && (event.key.keysym.mod & KMOD_ALT) != 0) {
        kit.closeRequested = true;
        break;
      }
      PushBounded(kit.keys, KeyCodeOf(event.key.keysym.sym));
      break;
    case SDL_MOUSEMOTION:
      QueueMouse(kit, MouseAction::Move, event.motion.x, event.motion.y, 0, 0);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      QueueMouse(kit,
                 event.type == SDL_MOUSEBUTTONDOWN ? MouseAction::ButtonDown : MouseAction::ButtonUp,
                 event.button.x, event.button.y, event.button.button, 0);
      break;
    case SDL_MOUSEWHEEL:
      QueueMouse(kit, MouseAction::Wheel, event.wheel.mouseX, event.wheel.mouseY, 0,
                 event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y);
      break;
    default:
      break;
  }
}

void HandlePendingEvents() {
  KitState& kit = Kit();
  if (!kit.open) {
    return;
  }
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    HandleEvent(kit, event);
  }
}

void UploadFrame(KitState& kit) {
  SDL_Surface* screen = SDL_GetWindowSurface(kit.window);
  if (screen == nullptr) {
    return;  // e.g. no surface while the window is being remapped; the next frame shows
  }
  SDL_BlitSurface(kit.frame, nullptr, screen, nullptr);
  SDL_UpdateWindowSurface(kit.window);
}

}  // namespace

bool QueryDisplaySize(int& width, int& height) {
  SDL_DisplayMode mode;
  if (!StartVideo() || SDL_GetDesktopDisplayMode(0, &mode) != 0) {
    return false;
  }
  width = mode.w;
  height = mode.h;
  return true;
}

bool InitGraphics(int width, int height, int x, int y) {
  KitState& kit = Kit();
  if (kit.open || width <= 0 || height <= 0 || !StartVideo()) {
    return false;
  }
  kit.window = SDL_CreateWindow("", x, y, width, height, SDL_WINDOW_HIDDEN);
  kit.frame = kit.window != nullptr ? graphics_internal::NewKitSurface(width, height) : nullptr;
  if (kit.frame == nullptr || !graphics_internal::OpenText()) {
    SDL_FreeSurface(kit.frame);
    if (kit.window != nullptr) {
      SDL_DestroyWindow(kit.window);
    }
    kit = KitState{};
    SDL_Quit();
    return false;
  }
  LimitWindowBoxes(kit.window);
  SetApplicationIcon(kit.window);
  // Keys are read as key presses; the input method is not needed.
  SDL_StopTextInput();
  kit.kitThread = std::this_thread::get_id();
  kit.open = true;
  InstallCloseSignals();
  SDL_ShowWindow(kit.window);
  UploadFrame(kit);
  return true;
}

void CloseGraphics() {
  KitState& kit = Kit();
  if (!kit.open) {
    return;
  }
  RestoreSignals();
  graphics_internal::CloseText();
  kit.images.clear();
  SDL_FreeSurface(kit.frame);
  SDL_DestroyWindow(kit.window);
  kit = KitState{};
  SDL_Quit();
}

void SetWindowTitle(const char* utf8Title) {
  if (Kit().open) {
    SDL_SetWindowTitle(Kit().window, utf8Title);
  }
}

void MoveWindowTo(int x, int y) {
  if (Kit().open) {
    SDL_SetWindowPosition(Kit().window, x, y);
  }
}

void RaiseWindow() {
  if (Kit().open) {
    SDL_RaiseWindow(Kit().window);
  }
}

bool IsWindowRunning() {
  HandlePendingEvents();
  const KitState& kit = Kit();
  // A request caught before the window opened (CatchCloseRequests) closes it too.
  return kit.open && !kit.closeRequested && graphics_internal::signalledClose == 0 &&
         !CloseRequested();
}

void EndFrame(int framesPerSecond) {
  KitState& kit = Kit();
  if (!kit.open) {
    return;
  }
  UploadFrame(kit);
  HandlePendingEvents();
  if (kit.frameWait) {
    kit.frameWait(framesPerSecond);
  } else {
    kit.framePacer.WaitForNextFrame(framesPerSecond);
  }
}

void SetFrameWait(std::function<void(int framesPerSecond)> wait) {
  Kit().frameWait = std::move(wait);
}

bool KeyPending() {
  HandlePendingEvents();
  return !Kit().keys.empty();
}

int TakeKey() {
  HandlePendingEvents();
  std::deque<int>& keys = Kit().keys;
  if (keys.empty()) {
    return 0;
  }
  int key = keys.front();
  keys.pop_front();
  return key;
}

bool MousePending() {
  HandlePendingEvents();
  return !Kit().mouseMessages.empty();
}

MouseMessage TakeMouseMessage() {
  HandlePendingEvents();
  std::deque<MouseMessage>& messages = Kit().mouseMessages;
  if (messages.empty()) {
    return MouseMessage{};
  }
  MouseMessage message = messages.front();
  messages.pop_front();
  return message;
}

void DelayMilliseconds(uint32_t milliseconds) {
  const KitState& kit = Kit();
  if (!kit.open || std::this_thread::get_id() != kit.kitThread) {
    SleepMilliseconds(milliseconds);
    return;
  }
  // Short slices keep the window answering its events while the kit's
  // thread waits.
  constexpr uint32_t EVENT_SLICE_MILLISECONDS = 10;
  const uint32_t start = TickCount();
  for (;;) {
    HandlePendingEvents();
    const uint32_t elapsed = TickCount() - start;
    if (elapsed >= milliseconds) {
      return;
    }
    const uint32_t left = milliseconds - elapsed;
    SleepMilliseconds(left < EVENT_SLICE_MILLISECONDS ? left : EVENT_SLICE_MILLISECONDS);
  }
}

}  // namespace platform
