/*
 * The GDI kit with its system: the window Windows sees (style, client
 * size, icon, title, place), the frames it shows, and the thread it lives
 * on, which keeps answering while the kit's thread draws or waits.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "offscreen_kit.h"
#include "platform/graphics.h"

namespace {

using Win32KitTest = offscreen_kit::OffscreenKitTest;

// Each test finds the window that the fixture's SetUp has opened by its class name, then reads its
// state back through plain Win32 calls. Expected values come from the fixture's WIDTH and HEIGHT
// or from what the test has just set through the platform calls. The lookup ignores the title, so
// it still works after a test changes that, and it gives null when no such window exists.
HWND KitWindow() { return FindWindowW(L"QuorvelGraphicsKit", nullptr); }

TEST_F(Win32KitTest, TheWindowHasACaptionWithCloseAndMinimiseBoxesAndAFixedSize) {
  HWND window = KitWindow();
  ASSERT_NE(window, nullptr);
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared; a
  // test for non-zero would pass with a border alone.
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_NE(style & WS_SYSMENU, 0);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0) << "no maximise box";
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "not resizable";
  EXPECT_TRUE(IsWindowVisible(window));
  RECT client{};
  ASSERT_TRUE(GetClientRect(window, &client));
  EXPECT_EQ(client.right - client.left, WIDTH);
  EXPECT_EQ(client.bottom - client.top, HEIGHT);
}

TEST_F(Win32KitTest, TheWindowCarriesTheApplicationsIcon) {
  HICON own = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), L"IDI_ICON1", IMAGE_ICON, 0, 0,
                                            LR_DEFAULTSIZE));
  ASSERT_NE(own, nullptr) << "this program links the resources of Update.exe";
  EXPECT_NE(GetClassLongPtrW(KitWindow(), GCLP_HICON), 0);
  EXPECT_NE(GetClassLongPtrW(KitWindow(), GCLP_HICONSM), 0);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(reinterpret_cast<HICON>(GetClassLongPtrW(KitWindow(), GCLP_HICON)), &info));
  BITMAP bitmap{};
  // A monochrome icon has no colour bitmap, so its mask is measured instead; only the width is
  // compared because such a mask is twice as high as the icon.
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(SM_CXICON)) << "the size Windows asked for, from the icon's sizes";
  // GetIconInfo creates both bitmaps for the caller, who must delete them; the class icon itself
  // stays with the window class.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(own);
}

TEST_F(Win32KitTest, TheTitleIsUtf8AndMovingKeepsTheSize) {
  platform::SetWindowTitle("Quorvel Update... \xE6\x9B\xB4\xE6\x96\xB0");  // 更新
  wchar_t title[64] = {};
  GetWindowTextW(KitWindow(), title, 64);
  EXPECT_STREQ(title, L"Quorvel Update... \u66F4\u65B0");
  RECT before{};
  GetWindowRect(KitWindow(), &before);
  platform::MoveWindowTo(123, 45);
  RECT after{};
  GetWindowRect(KitWindow(), &after);
  EXPECT_EQ(after.left, 123) << "the window's own top-left corner";
  EXPECT_EQ(after.top, 45);
  EXPECT_EQ(after.right - after.left, before.right - before.left);
  EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
}

// The window thread paints the last frame handed over; the kit's thread
// never touches the window between frames.
TEST_F(Win32KitTest, EndFrameShowsTheFrameInTheWindow) {
  platform::SetFrameWait([](int) {});
  platform::SetBackgroundColor(0x3060C0);
  platform::ClearFrame();
  platform::EndFrame(30);
  HWND window = KitWindow();
  COLORREF shown = CLR_INVALID;
  // Painting happens on another thread, so the pixel is polled for up to 200 x 10 ms, about two
  // seconds. COLORREF keeps red in the low byte: the kit's 0x3060C0 is 0xC06030 here.
  for (int i = 0; i < 200 && shown != RGB(0x30, 0x60, 0xC0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    HDC dc = GetDC(window);
    shown = GetPixel(dc, 250, 100);
    ReleaseDC(window, dc);
  }
  EXPECT_EQ(shown, RGB(0x30, 0x60, 0xC0));
}

TEST_F(Win32KitTest, TheWindowAnswersWhileTheKitsThreadIsBusy) {
  std::thread busy([] { platform::DelayMilliseconds(300); });
  DWORD_PTR answer = 0;
  // The call returns 0 on a timeout, and its 200 ms are shorter than the 300 ms delay. EXPECT
  // rather than ASSERT lets a failure still reach the join, without which the thread's destructor
  // would end the program.
  EXPECT_NE(SendMessageTimeoutW(KitWindow(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 200, &answer), 0);
  busy.join();
}

}  // namespace
