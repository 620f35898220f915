/*
 * The progress window on the graphics kit of the system (offscreen_kit.h):
 * the pixels of its layout for several counts and both languages, the count
 * rules across phases frame by frame (the kit's frame wait is replaced, so
 * no real time passes), input that changes nothing, and every close request
 * of the system ending the loop.
 */
#include "ui/progress_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/texts.h"
#include "core/update_state.h"
#include "offscreen_kit.h"
#include "settings/settings_block.h"

namespace {

using offscreen_kit::Box;
using offscreen_kit::CopyFrame;
using offscreen_kit::FrameCopy;
using offscreen_kit::InkBox;
using platform::Color;

constexpr uint32_t LANGUAGE_ENGLISH = 9;  // what a new settings block holds

void SetLanguage(uint32_t language) {
  for (int i = 0; i < 4; ++i) {
    settingsBlock.bytes[SETTINGS_LANGUAGE_OFFSET + i] = static_cast<uint8_t>(language >> (8 * i));
  }
}

void ResetUpdateState() {
  updateState.expectedBytes = 1.0f;
  updateState.downloadedBytes = 0.0f;
  PublishPhase(Waiting);
}

// Places of the two texts: from their top-left corners to the right edge,
// one line of their font (the cell of a 16- or 13-pixel font is well within
// 24 or 20 rows).
constexpr Box STATUS_PLACE{STATUS_TEXT_X, STATUS_TEXT_Y, WINDOW_WIDTH, STATUS_TEXT_Y + 24};
constexpr Box PERCENT_PLACE{PERCENT_TEXT_X, PERCENT_TEXT_Y, WINDOW_WIDTH, PERCENT_TEXT_Y + 20};

bool Inside(const Box& box, int x, int y) {
  return x >= box.left && x < box.right && y >= box.top && y < box.bottom;
}

class ProgressWindowTest : public ::testing::Test {
protected:
  void OpenWindow(uint32_t language) {
    offscreen_kit::UseOffscreenDriver();
    SetLanguage(language);
    ResetUpdateState();
    progressWindow = ProgressWindow{};
    ASSERT_TRUE(OpenProgressWindow());
  }
  void TearDown() override {
    platform::SetFrameWait({});
    platform::CloseGraphics();
    SetLanguage(0);
    ResetUpdateState();
  }
  // Draws one frame as the loop does, with the count given.
  FrameCopy DrawWithCount(int32_t count) {
    progressWindow.progressCount = count;
    std::snprintf(progressWindow.percentText, PERCENT_TEXT_SIZE, "%d%%", count);
    platform::ClearFrame();
    DrawProgressWindow();
    return CopyFrame(WINDOW_WIDTH, WINDOW_HEIGHT);
  }
};

// ---- Set-up -----------------------------------------------------------------------

struct LanguageCase {
  const char* name;
  uint32_t language;
  bool chinese;
};

const LanguageCase LANGUAGES[] = {
    {"Chinese", LANGUAGE_CHINESE, true},
    {"NewBlock", LANGUAGE_ENGLISH, false},
    {"Zero", 0, false},
    {"ChineseTaiwan", 1028, false},
};

class InitProgressWindowTest : public ProgressWindowTest,
                               public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(InitProgressWindowTest, StartsAtZeroWithTheConnectingTextOfTheLanguage) {
  std::strcpy(progressWindow.percentText, "left over");
  OpenWindow(GetParam().language);
  char text[MESSAGE_TEXT_SIZE];
  CopyMessageText(text);
  const StatusTexts& expected = TextsForLanguage(GetParam().chinese ? LANGUAGE_CHINESE : LANGUAGE_ENGLISH);
  EXPECT_STREQ(text, expected.connecting);
  EXPECT_STREQ(progressWindow.percentText, " ");
  EXPECT_EQ(progressWindow.progressCount, 0);
  EXPECT_NE(progressWindow.backgroundImage, nullptr);
  EXPECT_NE(progressWindow.trackImage, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Languages, InitProgressWindowTest, ::testing::ValuesIn(LANGUAGES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Layout -------------------------------------------------------------------------

class LayoutTest : public ProgressWindowTest, public ::testing::WithParamInterface<int32_t> {};

// Every pixel of the frame: the bar over its part of the track, the track,
// the panel everywhere else, and the texts only inside their places, in the
// text colour blended over what lies below them.
TEST_P(LayoutTest, DrawsPanelTrackBarAndTextsInTheirPlaces) {
  OpenWindow(LANGUAGE_ENGLISH);
  const int32_t count = GetParam();
  FrameCopy frame = DrawWithCount(count);
  const int barEnd = TRACK_X + BAR_PIXELS_PER_COUNT * count;  // excluded
  int statusInk = 0;
  int percentInk = 0;
  for (int y = 0; y < WINDOW_HEIGHT; ++y) {
    for (int x = 0; x < WINDOW_WIDTH; ++x) {
      const Color pixel = frame.at(x, y);
      const bool onTrack = x >= TRACK_X && x < TRACK_X + TRACK_WIDTH && y >= TRACK_Y &&
                           y < TRACK_Y + TRACK_HEIGHT;
      Color expected = onTrack ? (x < barEnd ? BAR_COLOR : TRACK_COLOR) : PANEL_COLOR;
      if (pixel != expected && (Inside(STATUS_PLACE, x, y) || Inside(PERCENT_PLACE, x, y))) {
        const Color red = pixel >> 16;
        ASSERT_TRUE(red == ((pixel >> 8) & 0xFF) && red == (pixel & 0xFF) && red > 0x15 &&
                    red <= (TEXT_COLOR & 0xFF))
            << "text pixel not a blend of the text colour at (" << x << ", " << y << ")";
        statusInk += Inside(STATUS_PLACE, x, y) && pixel == TEXT_COLOR;
        // The 13-pixel digits are smoothed all over; most of their strokes
        // are still within a few steps of the text colour.
        percentInk += Inside(PERCENT_PLACE, x, y) && red >= (TEXT_COLOR & 0xFF) - 0x20;
        continue;
      }
      ASSERT_EQ(pixel, expected) << "at (" << x << ", " << y << ") with count " << count;
    }
  }
  EXPECT_GT(statusInk, 20);
  EXPECT_GT(percentInk, 5);
  Box status = InkBox(frame, STATUS_PLACE, PANEL_COLOR);
  EXPECT_LE(status.left, STATUS_TEXT_X + 2) << "the status text starts at its corner";
  Box percent = InkBox(frame, PERCENT_PLACE, PANEL_COLOR);
  EXPECT_LE(percent.left, PERCENT_TEXT_X + 2) << "the percentage starts at its corner";
  EXPECT_LE(percent.top, PERCENT_TEXT_Y + 5);
}

INSTANTIATE_TEST_SUITE_P(Counts, LayoutTest, ::testing::Values(0, 1, 42, 100),
                         [](const auto& info) { return "Count" + std::to_string(info.param); });

TEST_F(ProgressWindowTest, PercentTextsOfDifferentCountsDiffer) {
  OpenWindow(LANGUAGE_ENGLISH);
  FrameCopy at42 = DrawWithCount(42);
  FrameCopy at43 = DrawWithCount(43);
  EXPECT_FALSE(InkBox(at42, PERCENT_PLACE, PANEL_COLOR).empty());
  bool differs = false;
  for (int y = PERCENT_PLACE.top; y < PERCENT_PLACE.bottom; ++y) {
    for (int x = PERCENT_PLACE.left; x < PERCENT_PLACE.right; ++x) {
      differs = differs || at42.at(x, y) != at43.at(x, y);
    }
  }
  EXPECT_TRUE(differs);
}

// The Chinese status text is drawn with glyphs of its own (converted from
// GBK), not with the English text's and not as a row of missing-glyph boxes:
// the drawn line is as wide as ten CJK characters and two ellipses.
TEST_F(ProgressWindowTest, ChineseStatusTextIsDrawnFromItsGbkBytes) {
  OpenWindow(LANGUAGE_CHINESE);
  FrameCopy chinese = DrawWithCount(0);
  Box ink = InkBox(chinese, STATUS_PLACE, PANEL_COLOR);
  EXPECT_GE(ink.width(), 9 * 16) << "正在连接更新服务器 and the ellipses";
  EXPECT_GE(ink.height(), 13);

  SetMessageText(TextsForLanguage(LANGUAGE_ENGLISH).connecting);
  FrameCopy english = DrawWithCount(0);
  EXPECT_FALSE(english == chinese);
  // The status text is read again each frame.
  SetMessageText(TextsForLanguage(LANGUAGE_CHINESE).connecting);
  EXPECT_TRUE(DrawWithCount(0) == chinese);
}

// ---- The loop: count rules, input, close ------------------------------------------------

// Runs RunWindowLoop for `frames` frames. After each frame `afterFrame(n)`
// may change the update state (n counts from 1); the count after every frame
// is returned, and the percentage text is checked against it.
std::vector<int32_t> RunFrames(int frames, const std::function<void(int)>& afterFrame = {}) {
  std::vector<int32_t> counts;
  platform::SetFrameWait([&](int framesPerSecond) {
    EXPECT_EQ(framesPerSecond, WINDOW_FRAME_RATE);
    counts.push_back(progressWindow.progressCount);
    EXPECT_EQ(std::string(progressWindow.percentText),
              std::to_string(progressWindow.progressCount) + "%");
    const int frame = static_cast<int>(counts.size());
    if (afterFrame) {
      afterFrame(frame);
    }
    if (frame == frames) {
      offscreen_kit::PushWindowClose();
    }
  });
  EXPECT_EQ(RunWindowLoop(), 0);
  return counts;
}

struct CountCase {
  const char* name;
  UpdatePhase phase;
  bool sizesEqualAtStart;
  std::function<void(int)> afterFrame;
  std::function<int32_t(int)> expectedAfterFrame;
};

int32_t Climbing(int frame) { return frame < CLIMB_LIMIT ? frame : CLIMB_LIMIT; }

void CompleteDownloadAfterFrame(int frame, int completedAt) {
  if (frame == completedAt) {
    updateState.downloadedBytes = updateState.expectedBytes.load();
  }
}

const CountCase COUNT_CASES[] = {
    {"WaitingStaysAtZero", Waiting, false, {}, [](int) { return 0; }},
    {"NoUpdateStaysAtZero", NoUpdate, false, {}, [](int) { return 0; }},
    {"NoUpdateStaysAtZeroEvenWithEqualSizes", NoUpdate, true, {}, [](int) { return 0; }},
    {"UpdateAvailableClimbsToNinetyNineAndHolds", UpdateAvailable, false, {}, Climbing},
    {"FinishedWithDifferentSizesClimbsToo", Finished, false, {}, Climbing},
    {"FinishedWithEqualSizesIsFullAtOnce", Finished, true, {}, [](int) { return FULL_COUNT; }},
    {"EqualSizesMidwayJumpToHundred", UpdateAvailable, false,
     [](int frame) { CompleteDownloadAfterFrame(frame, 40); },
     [](int frame) { return frame <= 40 ? frame : FULL_COUNT; }},
    {"EqualSizesAfterTheHoldJumpToHundred", UpdateAvailable, false,
     [](int frame) { CompleteDownloadAfterFrame(frame, 130); },
     [](int frame) { return frame <= 130 ? Climbing(frame) : FULL_COUNT; }},
    {"HundredStaysWhenTheSizesDifferAgain", UpdateAvailable, false,
     [](int frame) {
       CompleteDownloadAfterFrame(frame, 10);
       if (frame == 20) {
         updateState.expectedBytes = 12345.0f;
       }
     },
     [](int frame) { return frame <= 10 ? frame : FULL_COUNT; }},
    {"VerdictAfterWaitingStartsTheClimbThen", Waiting, false,
     [](int frame) {
       if (frame == 50) {
         PublishPhase(UpdateAvailable);
       }
     },
     [](int frame) { return frame <= 50 ? 0 : Climbing(frame - 50); }},
};

class CountRuleTest : public ProgressWindowTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountRuleTest, CountFollowsThePhaseFrameByFrame) {
  const CountCase& row = GetParam();
  OpenWindow(LANGUAGE_ENGLISH);
  updateState.expectedBytes = 4096.0f;
  updateState.downloadedBytes = row.sizesEqualAtStart ? 4096.0f : 1024.0f;
  PublishPhase(row.phase);
  const int frames = 200;
  std::vector<int32_t> counts = RunFrames(frames, row.afterFrame);
  ASSERT_EQ(counts.size(), static_cast<size_t>(frames));
  for (int frame = 1; frame <= frames; ++frame) {
    ASSERT_EQ(counts[frame - 1], row.expectedAfterFrame(frame)) << "after frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, CountRuleTest, ::testing::ValuesIn(COUNT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

void PushInputBurst(int frame) {
  offscreen_kit::PushKey('a' + frame % 26);
  offscreen_kit::PushMouseButton(true, 1, 250, 100);
  offscreen_kit::PushMouseMove(200 + frame % 50, 100, true);  // a drag
  offscreen_kit::PushMouseButton(false, 1, 200 + frame % 50, 100);
  offscreen_kit::PushMouseWheel(frame % 2 == 0 ? 3 : -3, 200, 100);
}

// Clicks, drags, wheel movements and keys each frame: the same counts, the
// same last frame, the mouse queue emptied every frame, one key taken per
// frame, and the window still open.
TEST_F(ProgressWindowTest, KeysAndMouseChangeNothing) {
  OpenWindow(LANGUAGE_ENGLISH);
  PublishPhase(UpdateAvailable);
  std::vector<int32_t> quiet = RunFrames(120);
  FrameCopy quietFrame = CopyFrame(WINDOW_WIDTH, WINDOW_HEIGHT);

  platform::CloseGraphics();
  OpenWindow(LANGUAGE_ENGLISH);
  PublishPhase(UpdateAvailable);
  for (int i = 0; i < 3; ++i) {
    PushInputBurst(i);  // a backlog of keys before the first frame
  }
  int mouseLeftBehind = 0;
  std::vector<int32_t> busy = RunFrames(120, [&](int frame) {
    mouseLeftBehind += platform::MousePending();
    PushInputBurst(frame);
  });
  EXPECT_EQ(busy, quiet);
  EXPECT_EQ(mouseLeftBehind, 0);
  EXPECT_TRUE(CopyFrame(WINDOW_WIDTH, WINDOW_HEIGHT) == quietFrame);
  int keysLeft = 0;
  while (platform::KeyPending()) {
    platform::TakeKey();
    ++keysLeft;
  }
  EXPECT_EQ(keysLeft, 3) << "123 keys pressed, one taken in each of the 120 frames";
}

TEST_F(ProgressWindowTest, DrainMouseInputTakesEveryMouseMessageAndNoKey) {
  OpenWindow(LANGUAGE_ENGLISH);
  PushInputBurst(0);
  PushInputBurst(1);
  DrainMouseInput();
  EXPECT_FALSE(platform::MousePending());
  EXPECT_TRUE(platform::KeyPending());
}

using CloseCase = offscreen_kit::CloseRequest;

const UpdatePhase CLOSE_PHASES[] = {Waiting, NoUpdate, UpdateAvailable, Finished};

class CloseTest : public ProgressWindowTest,
                  public ::testing::WithParamInterface<std::tuple<CloseCase, UpdatePhase>> {};

TEST_P(CloseTest, ACloseRequestEndsTheLoopWithZeroInAnyPhase) {
  OpenWindow(LANGUAGE_ENGLISH);
  PublishPhase(std::get<1>(GetParam()));
  int frames = 0;
  platform::SetFrameWait([&](int) {
    if (++frames == 5) {
      std::get<0>(GetParam()).request();
    }
  });
  EXPECT_EQ(RunWindowLoop(), 0);
  EXPECT_EQ(frames, 5) << "no frame after the request";
}

std::string PhaseName(UpdatePhase phase) {
  switch (phase) {
    case NoUpdate: return "NoUpdate";
    case Waiting: return "Waiting";
    case UpdateAvailable: return "UpdateAvailable";
    case Finished: return "Finished";
  }
  return "Unknown";
}

std::string CloseCaseName(const ::testing::TestParamInfo<std::tuple<CloseCase, UpdatePhase>>& info) {
  return std::string(std::get<0>(info.param).name) + "While" + PhaseName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Requests, CloseTest,
                         ::testing::Combine(::testing::ValuesIn(offscreen_kit::CloseRequests()),
                                            ::testing::ValuesIn(CLOSE_PHASES)),
                         CloseCaseName);

}  // namespace
