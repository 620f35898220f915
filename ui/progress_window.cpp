/*
 * The progress window: set-up, one frame's drawing, and the loop that reads
 * UpdateState once a frame (see progress_window.h).
 */
#include "ui/progress_window.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/texts.h"
#include "core/update_state.h"
#include "platform/codepage.h"
#include "settings/settings_block.h"

ProgressWindow progressWindow;

namespace {

// The status text changes a few times a run but is drawn every frame; its
// UTF-8 form is kept until the GBK bytes change.
struct ConvertedStatus {
  char gbk[MESSAGE_TEXT_SIZE] = {};
  std::string utf8;
  bool valid = false;
};
ConvertedStatus convertedStatus;

const std::string& StatusTextForDrawing() {
  char current[MESSAGE_TEXT_SIZE];
  CopyMessageText(current);
  current[MESSAGE_TEXT_SIZE - 1] = '\0';  // the copy is whole; the terminator is ours to rely on
  if (!convertedStatus.valid || std::strcmp(current, convertedStatus.gbk) != 0) {
    std::memcpy(convertedStatus.gbk, current, MESSAGE_TEXT_SIZE);
    convertedStatus.utf8 = platform::GbkToUtf8(current);
    convertedStatus.valid = true;
  }
  return convertedStatus.utf8;
}

platform::Image* NewFilledImage(int width, int height, platform::Color color) {
  platform::Image* image = platform::NewImage(width, height);
  platform::SetFillColor(image, color);
  platform::FillRectangle(image, 0, 0, width, height);
  return image;
}

// Loop step 3: the count climbs only while a package is being fetched or has
// been installed, and jumps to 100 once the download is complete. At 100 it
// no longer climbs, so it stays 100 even if the sizes differ again.
void AdvanceProgressCount() {
  const UpdatePhase phase = LoadPhase();
  if (phase != UpdateAvailable && phase != Finished) {
    return;
  }
  if (progressWindow.progressCount < CLIMB_LIMIT) {
    ++progressWindow.progressCount;
  }
  if (updateState.downloadedBytes.load() == updateState.expectedBytes.load()) {
    progressWindow.progressCount = FULL_COUNT;
  }
}

}  // namespace

bool OpenProgressWindow() {
  // 4. The display's size, for centring.
  int displayWidth = 0;
  int displayHeight = 0;
  if (!platform::QueryDisplaySize(displayWidth, displayHeight)) {
    return false;
  }
  // 5. The kit's window at (0, 0); closing it only raises the close request.
  if (!platform::InitGraphics(WINDOW_WIDTH, WINDOW_HEIGHT, 0, 0)) {
    return false;
  }
  // 6.
  InitProgressWindow();
  // 7.
  platform::SetWindowTitle(WINDOW_TITLE);
  // 8. Centred: each half truncated toward zero, as integer division does.
  platform::MoveWindowTo(displayWidth / 2 - WINDOW_WIDTH / 2, displayHeight / 2 - WINDOW_HEIGHT / 2);
  platform::RaiseWindow();
  // 9.
  platform::SetTextBackgroundTransparent(true);
  platform::SetBackgroundColor(FRAME_BACKGROUND_COLOR);
  return true;
}

void InitProgressWindow() {
  progressWindow.backgroundImage = NewFilledImage(WINDOW_WIDTH, WINDOW_HEIGHT, PANEL_COLOR);
  progressWindow.trackImage = NewFilledImage(TRACK_WIDTH, TRACK_HEIGHT, TRACK_COLOR);
  SetMessageText(TextsForLanguage(SettingsLanguage()).connecting);
  std::snprintf(progressWindow.percentText, PERCENT_TEXT_SIZE, " ");
  progressWindow.progressCount = 0;
}

void DrawProgressWindow() {
  platform::PutImage(0, 0, progressWindow.backgroundImage);
  platform::PutImage(TRACK_X, TRACK_Y, progressWindow.trackImage);

  platform::SetDrawingColor(TEXT_COLOR);
  platform::SetFont(STATUS_FONT_HEIGHT, WINDOW_FONT_FACE);
  platform::DrawTextAt(STATUS_TEXT_X, STATUS_TEXT_Y, StatusTextForDrawing().c_str());

  platform::SetDrawingColor(TEXT_COLOR);
  platform::SetFont(PERCENT_FONT_HEIGHT, WINDOW_FONT_FACE);
  platform::DrawTextAt(PERCENT_TEXT_X, PERCENT_TEXT_Y, progressWindow.percentText);

  if (progressWindow.progressCount != 0) {
    platform::SetDrawingColor(BAR_COLOR);
    const int barEnd = TRACK_X + BAR_PIXELS_PER_COUNT * progressWindow.progressCount;
    for (int y = TRACK_Y; y < TRACK_Y + TRACK_HEIGHT; ++y) {
      platform::DrawLine(TRACK_X, y, barEnd, y);  // the end point is not drawn
    }
  }
}

void DrainMouseInput() {
  while (platform::MousePending()) {
    platform::TakeMouseMessage();
  }
}

int RunWindowLoop() {
  platform::RaiseWindow();
  while (platform::IsWindowRunning()) {
    if (platform::KeyPending()) {
      platform::TakeKey();
    }
    DrainMouseInput();
    AdvanceProgressCount();
    std::snprintf(progressWindow.percentText, PERCENT_TEXT_SIZE, "%d%%", progressWindow.progressCount);
    platform::ClearFrame();
    DrawProgressWindow();
    platform::EndFrame(WINDOW_FRAME_RATE);
  }
  return 0;
}
