/*
 * The Windows graphics kit's window: plain Win32 on a thread of its own.
 *
 * The window thread creates the window (caption, system menu, close and
 * minimise boxes, fixed size, the icon IDI_ICON1), runs its message loop,
 * paints the last frame the kit handed over, turns keys and mouse messages
 * into the kit's queues and the close box, Alt+F4 and the system menu's
 * Close into the close request: WM_CLOSE never destroys the window. A
 * console's Ctrl+C, Ctrl+Break or close (the Windows counterparts of SIGINT
 * and SIGTERM) raise the close request too.
 *
 * The kit's thread never waits for the window thread except while the window
 * is made and destroyed, so a user dragging the window by its caption (a
 * modal loop on the window thread) does not stop the frames.
 */
#include <future>

#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/win32/graphics_internal.h"
#include "platform/win32/wide_text.h"

namespace platform {

namespace graphics_internal {

// Never destroyed: the window thread lives until the process ends, and a
// process that returns from main with the window open (window_preview)
// must not tear the state down under it.
KitState& Kit() {
  static KitState* state = new KitState;
  return *state;
}

}  // namespace graphics_internal

using graphics_internal::Kit;
using graphics_internal::KitState;
using graphics_internal::WindowShared;

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"QuorvelGraphicsKit";
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD WINDOW_EXTENDED_STYLE = 0;
// Sent by CloseGraphics: the window thread destroys its window and ends.
constexpr UINT WM_KIT_CLOSE = WM_APP + 1;
// Windows reports the wheel in 120ths of a step.
constexpr int WHEEL_STEP = WHEEL_DELTA;

// The console's close signals have no window to reach; they reach the kit's
// shared state through this, while the kit is open.
std::atomic<WindowShared*> consoleTarget{nullptr};

BOOL WINAPI OnConsoleSignal(DWORD signal) noexcept {
  WindowShared* shared = consoleTarget.load();
  if (shared == nullptr || (signal != CTRL_C_EVENT && signal != CTRL_BREAK_EVENT && signal != CTRL_CLOSE_EVENT)) {
    return FALSE;
  }
  shared->closeRequested = true;
  return TRUE;
}

template <typename T>
void PushBounded(std::deque<T>& queue, const T& entry) {
  if (queue.size() >= static_cast<size_t>(INPUT_QUEUE_LIMIT)) {
    queue.pop_front();
  }
  queue.push_back(entry);
}

// The virtual key as the kit's own key code.
int KeyCodeOf(WPARAM virtualKey) {
  if (virtualKey >= VK_F1 && virtualKey <= VK_F12) {
    return KEY_F1 + static_cast<int>(virtualKey - VK_F1);
  }
  // The character the key types without shift, as a US layout would give
  // it: letters come back in upper case.
  const UINT character = MapVirtualKeyW(static_cast<UINT>(virtualKey), MAPVK_VK_TO_CHAR) & 0x7FFFFFFF;
  if (character >= 'A' && character <= 'Z') {
    return static_cast<int>(character - 'A' + 'a');
  }
  if (character > 0 && character < 128) {
    return static_cast<int>(character);
  }
  return KEY_OTHER;
}

void QueueKey(WindowShared& shared, WPARAM virtualKey) {
  std::lock_guard<std::mutex> hold(shared.lock);
  PushBounded(shared.keys, KeyCodeOf(virtualKey));
}

void QueueMouse(WindowShared& shared, MouseAction action, int x, int y, int button, int wheel) {
  MouseMessage message;
  message.action = action;
  message.x = x;
  message.y = y;
  message.button = button;
  message.wheel = wheel;
  std::lock_guard<std::mutex> hold(shared.lock);
  PushBounded(shared.mouseMessages, message);
}

int SignedLow(LPARAM value) { return static_cast<short>(LOWORD(static_cast<DWORD_PTR>(value))); }
int SignedHigh(LPARAM value) { return static_cast<short>(HIWORD(static_cast<DWORD_PTR>(value))); }

void Paint(HWND window, WindowShared& shared) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    if (!shared.shownFrame.empty()) {
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof info.bmiHeader;
      info.bmiHeader.biWidth = shared.width;
      info.bmiHeader.biHeight = -shared.height;  // top-down, as the frame is stored
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(shared.width), static_cast<DWORD>(shared.height), 0, 0,
                        0, static_cast<UINT>(shared.height), shared.shownFrame.data(), &info, DIB_RGB_COLORS);
    }
  }
  EndPaint(window, &paint);
}

// Mouse messages with the button they name; false for other messages.
bool MouseButton(UINT message, MouseAction& action, int& button) {
  switch (message) {
  case WM_LBUTTONDOWN: action = MouseAction::ButtonDown; button = 1; return true;
  case WM_MBUTTONDOWN: action = MouseAction::ButtonDown; button = 2; return true;
  case WM_RBUTTONDOWN: action = MouseAction::ButtonDown; button = 3; return true;
  case WM_LBUTTONUP: action = MouseAction::ButtonUp; button = 1; return true;
  case WM_MBUTTONUP: action = MouseAction::ButtonUp; button = 2; return true;
  case WM_RBUTTONUP: action = MouseAction::ButtonUp; button = 3; return true;
  default: return false;
  }
}

// Handles what the kit cares about; false for what Windows should handle.
bool HandleMessage(HWND window, WindowShared& shared, UINT message, WPARAM wParam, LPARAM lParam) {
  MouseAction action = MouseAction::Move;
  int button = 0;
  switch (message) {
  case WM_CLOSE: shared.closeRequested = true; return true;
  case WM_KIT_CLOSE:
    DestroyWindow(window);
    PostQuitMessage(0);
    return true;
  case WM_ERASEBKGND: return true;  // every paint covers the whole client area
  case WM_PAINT: Paint(window, shared); return true;
  case WM_KEYDOWN: QueueKey(shared, wParam); return true;
  case WM_SYSKEYDOWN:
    // Alt+F4 and the other system keys stay Windows': Alt+F4 becomes WM_CLOSE.
    if (wParam != VK_F4) QueueKey(shared, wParam);
    return false;
  case WM_MOUSEMOVE:
    QueueMouse(shared, MouseAction::Move, SignedLow(lParam), SignedHigh(lParam), 0, 0);
    return true;
  case WM_MOUSEWHEEL: {
    POINT point{SignedLow(lParam), SignedHigh(lParam)};  // screen coordinates
    ScreenToClient(window, &point);
    QueueMouse(shared, MouseAction::Wheel, point.x, point.y, 0,
               static_cast<short>(HIWORD(wParam)) / WHEEL_STEP);
    return true;
  }
  default:
    if (MouseButton(message, action, button)) {
      QueueMouse(shared, action, SignedLow(lParam), SignedHigh(lParam), button, 0);
      return true;
    }
    return false;
  }
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* shared = reinterpret_cast<WindowShared*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  try {
    if (shared != nullptr && HandleMessage(window, *shared, message, wParam, lParam)) {
      return 0;
    }
  } catch (...) {
    // Nothing may leave a window procedure; a lost key or paint is harmless.
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterWindowClass(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProcedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.lpszClassName = WINDOW_CLASS;
  // The icon is a named resource; a program without it gets Windows' own.
  windowClass.hIcon = static_cast<HICON>(LoadImageW(instance, L"IDI_ICON1", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                    GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, L"IDI_ICON1", IMAGE_ICON,
                                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                      LR_DEFAULTCOLOR));
  return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

struct WindowRequest {
  int width;
  int height;
  int x;
  int y;
  WindowShared* shared;
};

// The window thread: makes the window, tells the kit's thread how that
// went, then runs the message loop until the window is destroyed.
void RunWindowThread(WindowRequest request, std::promise<HWND> made) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RECT outer{0, 0, request.width, request.height};
  AdjustWindowRectEx(&outer, WINDOW_STYLE, FALSE, WINDOW_EXTENDED_STYLE);
  HWND window = RegisterWindowClass(instance)
                    ? CreateWindowExW(WINDOW_EXTENDED_STYLE, WINDOW_CLASS, L"", WINDOW_STYLE, request.x, request.y,
                                      outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                                      instance, request.shared)
                    : nullptr;
  if (window != nullptr) {
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
  }
  made.set_value(window);
  if (window == nullptr) {
    return;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Hands the frame over to the window thread and asks it to paint.
void ShowFrame(KitState& kit) {
  {
    std::lock_guard<std::mutex> hold(kit.shared->lock);
    kit.shared->shownFrame = kit.frame.pixels;
  }
  InvalidateRect(kit.window, nullptr, FALSE);
}

void DestroyKitWindow(KitState& kit) {
  // The window belongs to its thread; only that thread may destroy it.
  if (kit.window != nullptr) {
    PostMessageW(kit.window, WM_KIT_CLOSE, 0, 0);
  }
  if (kit.windowThread.joinable()) {
    kit.windowThread.join();
  }
}

}  // namespace

bool QueryDisplaySize(int& width, int& height) {
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  if (screenWidth <= 0 || screenHeight <= 0) {
    return false;
  }
  width = screenWidth;
  height = screenHeight;
  return true;
}

bool InitGraphics(int width, int height, int x, int y) {
  KitState& kit = Kit();
  if (kit.open || width <= 0 || height <= 0 || !graphics_internal::OpenText()) {
    return false;
  }
  try {
    kit.frame.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    kit.frame.width = width;
    kit.frame.height = height;
    kit.shared = std::make_shared<WindowShared>();
    kit.shared->width = width;
    kit.shared->height = height;
    kit.shared->shownFrame = kit.frame.pixels;
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    kit.windowThread = std::thread(RunWindowThread, WindowRequest{width, height, x, y, kit.shared.get()},
                                   std::move(made));
    kit.window = window.get();
  } catch (const std::exception&) {
    kit.window = nullptr;
  }
  if (kit.window == nullptr) {
    if (kit.windowThread.joinable()) kit.windowThread.join();
    graphics_internal::CloseText();
    kit = KitState{};
    return false;
  }
  kit.kitThread = std::this_thread::get_id();
  kit.open = true;
  consoleTarget.store(kit.shared.get());
  SetConsoleCtrlHandler(OnConsoleSignal, TRUE);
  return true;
}

void CloseGraphics() {
  KitState& kit = Kit();
  if (!kit.open) {
    return;
  }
  SetConsoleCtrlHandler(OnConsoleSignal, FALSE);
  consoleTarget.store(nullptr);
  graphics_internal::CloseText();
  DestroyKitWindow(kit);
  kit = KitState{};
}

void SetWindowTitle(const char* utf8Title) {
  if (Kit().open && utf8Title != nullptr) {
    SetWindowTextW(Kit().window, win32::Utf8ToWide(utf8Title).c_str());
  }
}

void MoveWindowTo(int x, int y) {
  if (Kit().open) {
    SetWindowPos(Kit().window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void RaiseWindow() {
  if (Kit().open) {
    SetWindowPos(Kit().window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(Kit().window);
  }
}

bool IsWindowRunning() {
  const KitState& kit = Kit();
  // A request caught before the window opened (CatchCloseRequests) closes it too.
  return kit.open && !kit.shared->closeRequested.load() && !CloseRequested();
}

void EndFrame(int framesPerSecond) {
  KitState& kit = Kit();
  if (!kit.open) {
    return;
  }
  ShowFrame(kit);
  if (kit.frameWait) {
    kit.frameWait(framesPerSecond);
  } else {
    kit.framePacer.WaitForNextFrame(framesPerSecond);
  }
}

void SetFrameWait(std::function<void(int framesPerSecond)> wait) { Kit().frameWait = std::move(wait); }

bool KeyPending() {
  const KitState& kit = Kit();
  if (!kit.open) return false;
  std::lock_guard<std::mutex> hold(kit.shared->lock);
  return !kit.shared->keys.empty();
}

int TakeKey() {
  const KitState& kit = Kit();
  if (!kit.open) return KEY_NONE;
  std::lock_guard<std::mutex> hold(kit.shared->lock);
  if (kit.shared->keys.empty()) return KEY_NONE;
  int key = kit.shared->keys.front();
  kit.shared->keys.pop_front();
  return key;
}

bool MousePending() {
  const KitState& kit = Kit();
  if (!kit.open) return false;
  std::lock_guard<std::mutex> hold(kit.shared->lock);
  return !kit.shared->mouseMessages.empty();
}

MouseMessage TakeMouseMessage() {
  const KitState& kit = Kit();
  if (!kit.open) return MouseMessage{};
  std::lock_guard<std::mutex> hold(kit.shared->lock);
  if (kit.shared->mouseMessages.empty()) return MouseMessage{};
  MouseMessage message = kit.shared->mouseMessages.front();
  kit.shared->mouseMessages.pop_front();
  return message;
}

void DelayMilliseconds(uint32_t milliseconds) {
  // The window thread answers the window's messages meanwhile.
  SleepMilliseconds(milliseconds);
}

}  // namespace platform
