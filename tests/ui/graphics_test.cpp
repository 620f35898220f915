/*
 * The graphics kit on every system (offscreen_kit.h): exact pixels of fills,
 * image copies, lines and text; fonts and their sizes; the input queues; and
 * the close request in each way the system delivers it. What one kit does
 * with its system's window is in graphics_sdl_test.cpp and
 * graphics_win32_test.cpp.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "offscreen_kit.h"
#include "platform/graphics.h"

namespace {

using offscreen_kit::Box;
using offscreen_kit::CopyFrame;
using offscreen_kit::FrameCopy;
using offscreen_kit::InkBox;
using platform::Color;

// BACK and INK are greys, with three equal channels, so any blend of them is grey too; the text
// test relies on that. OTHER has three different channels and cannot be mistaken for such a blend.
constexpr Color BACK = 0x151515;
constexpr Color INK = 0xFCFCFC;
constexpr Color OTHER = 0x3060C0;
// "微软雅黑", the window's face, in UTF-8.
constexpr char CHINESE_UI_FACE[] = "\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91";

class GraphicsKitTest : public offscreen_kit::OffscreenKitTest {
protected:
  FrameCopy Frame() { return CopyFrame(WIDTH, HEIGHT); }
  // The colour stays set as the kit's background after the clear, so a test that wants another one
  // behind its text sets it after this call.
  void ClearTo(Color color) {
    platform::SetBackgroundColor(color);
    platform::ClearFrame();
  }
  // Draws `text` on a frame cleared to BACK, in INK.
  FrameCopy DrawTextOnClearFrame(const char* text, int height, const char* face, int x = 30,
                                 int y = 45) {
    // Colour, background mode and font are all set anew on each call, so two calls with the same
    // arguments can be compared as whole frames, whatever was drawn between them.
    ClearTo(BACK);
    platform::SetDrawingColor(INK);
    platform::SetTextBackgroundTransparent(true);
    platform::SetFont(height, face);
    platform::DrawTextAt(x, y, text);
    return Frame();
  }
  Box Whole() const { return Box{0, 0, WIDTH, HEIGHT}; }
};

// ---- Frame, fills and image copies ------------------------------------------------

TEST_F(GraphicsKitTest, FrameStartsBlackAndClearFillsItWithTheBackgroundColour) {
  // An empty ink box measured against a colour means that no pixel of the frame differs from that
  // colour.
  EXPECT_TRUE(InkBox(Frame(), Whole(), 0x000000).empty());
  ClearTo(0xEBEBEC);
  EXPECT_TRUE(InkBox(Frame(), Whole(), 0xEBEBEC).empty());
}

// The covered box uses the image's own coordinates, with right and bottom excluded as in the fill
// itself. An empty {} marks a fill that must change nothing.
struct FillCase {
  const char* name;
  int left, top, right, bottom;
  Box covered;  // within the 40 x 20 image
};

// The fixture is already a gtest Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FillRectangleTest : public GraphicsKitTest, public ::testing::WithParamInterface<FillCase> {};

// The image is put at (10, 10) on a cleared frame: the fill shows in its own
// colour over the image's first fill, and nothing leaks outside the image.
TEST_P(FillRectangleTest, FillsItsRectangleWithRightColumnAndBottomRowExcluded) {
  const FillCase& row = GetParam();
  constexpr Color FIRST = 0x272727;
  constexpr Color SECOND = 0x00A800;
  platform::Image* image = platform::NewImage(40, 20);
  ASSERT_NE(image, nullptr);
  platform::SetFillColor(image, FIRST);
  // This fill gives every pixel of the image a known colour, so one that the second fill misses,
  // or touches wrongly, can be told apart.
  platform::FillRectangle(image, 0, 0, 40, 20);
  platform::SetFillColor(image, SECOND);
  platform::FillRectangle(image, row.left, row.top, row.right, row.bottom);
  ClearTo(BACK);
  platform::PutImage(10, 10, image);

  FrameCopy frame = Frame();
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      // The pixel's place within the image: frame (15, 16) is image (5, 6), the first pixel that
      // "Inner" turns to SECOND, while frame (19, 16) is image column 9, its excluded right edge,
      // and stays FIRST.
      const int ix = x - 10;
      const int iy = y - 10;
      Color expected = BACK;
      if (ix >= 0 && ix < 40 && iy >= 0 && iy < 20) {
        const Box& c = row.covered;
        expected = ix >= c.left && ix < c.right && iy >= c.top && iy < c.bottom ? SECOND : FIRST;
      }
      // ASSERT stops at the first wrong pixel; with EXPECT one misplaced fill could print
      // thousands of messages.
      ASSERT_EQ(frame.at(x, y), expected) << "at (" << x << ", " << y << ")";
    }
  }
}

// "ClippedAtBottomRight" asks for 37 to 60 across, but the image ends at 40, and for 17 to 60
// down, where it ends at 20, so 3 x 3 pixels remain. "Reversed" has its right edge left of its
// left one and must draw nothing rather than have its corners swapped.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, FillRectangleTest,
    ::testing::Values(FillCase{"Inner", 5, 6, 9, 8, {5, 6, 9, 8}},
                      FillCase{"OnePixel", 3, 4, 4, 5, {3, 4, 4, 5}},
                      FillCase{"ClippedAtTopLeft", -5, -5, 3, 2, {0, 0, 3, 2}},
                      FillCase{"ClippedAtBottomRight", 37, 17, 60, 60, {37, 17, 40, 20}},
                      FillCase{"EmptyWidth", 8, 8, 8, 12, {}},
                      FillCase{"Reversed", 9, 8, 5, 6, {}},
                      FillCase{"OutsideTheImage", 50, 50, 60, 60, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PutCase {
  const char* name;
  int x, y;
  Box covered;  // on the frame
};

class PutImageTest : public GraphicsKitTest, public ::testing::WithParamInterface<PutCase> {};

TEST_P(PutImageTest, ReplacesThePixelsItCoversAndIsClippedToTheFrame) {
  const PutCase& row = GetParam();
  platform::Image* image = platform::NewImage(40, 20);
  platform::SetFillColor(image, OTHER);
  platform::FillRectangle(image, 0, 0, 40, 20);
  ClearTo(BACK);
  platform::PutImage(row.x, row.y, image);
  // Everything that is not BACK must come from the image, so the box around it shows where the
  // image landed. The box alone would not reveal a hole inside it, which is why its pixels are
  // compared with OTHER afterwards.
  Box ink = InkBox(Frame(), Whole(), BACK);
  EXPECT_EQ(ink.left, row.covered.left);
  EXPECT_EQ(ink.top, row.covered.top);
  EXPECT_EQ(ink.right, row.covered.right);
  EXPECT_EQ(ink.bottom, row.covered.bottom);
  EXPECT_TRUE(InkBox(Frame(), ink, OTHER).empty()) << "every covered pixel is the image's";
}

// At (-10, -5) the 40 x 20 image loses its first 10 columns and 5 rows, leaving 30 x 15. At (480,
// 190) it is cut by the frame's edges at 500 and 200, leaving 20 x 10.
INSTANTIATE_TEST_SUITE_P(
    Places, PutImageTest,
    ::testing::Values(PutCase{"Inside", 30, 120, {30, 120, 70, 140}},
                      PutCase{"PastTopLeft", -10, -5, {0, 0, 30, 15}},
                      PutCase{"PastBottomRight", 480, 190, {480, 190, 500, 200}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GraphicsKitTest, NewImageRefusesSizesThatAreNotPositive) {
  EXPECT_EQ(platform::NewImage(0, 10), nullptr);
  EXPECT_EQ(platform::NewImage(10, -1), nullptr);
}

// ---- Lines ------------------------------------------------------------------------

struct LineCase {
  const char* name;
  int x1, y1, x2, y2;
  std::vector<std::pair<int, int>> points;  // exactly the pixels drawn
};

class DrawLineTest : public GraphicsKitTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DrawLineTest, DrawsEveryPointButTheEnd) {
  const LineCase& row = GetParam();
  ClearTo(BACK);
  platform::SetDrawingColor(OTHER);
  platform::DrawLine(row.x1, row.y1, row.x2, row.y2);
  // A set, because only membership counts: the points may be drawn in any order, and the lists
  // above the frame's pixels need not be sorted.
  std::set<std::pair<int, int>> expected(row.points.begin(), row.points.end());
  FrameCopy frame = Frame();
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      // Only the exact colour counts as drawn, so a listed point drawn in a blended shade fails as
      // missing.
      bool drawn = frame.at(x, y) == OTHER;
      ASSERT_EQ(drawn, expected.count({x, y}) == 1) << "at (" << x << ", " << y << ")";
    }
  }
}

// The end point is left out in each direction, so "PointToItself" draws nothing.
// "ClippedAtRightEdge" runs from 497 towards 510, but the last column is 499, which leaves three
// pixels; "ClippedAtLeftEdge" keeps columns 0 and 1, since -3 to -1 lie outside and 2 is the end.
// Row 200 is the first one below the frame.
INSTANTIATE_TEST_SUITE_P(
    Lines, DrawLineTest,
    ::testing::Values(
        LineCase{"Rightward", 10, 5, 14, 5, {{10, 5}, {11, 5}, {12, 5}, {13, 5}}},
        LineCase{"Leftward", 14, 5, 10, 5, {{14, 5}, {13, 5}, {12, 5}, {11, 5}}},
        LineCase{"Downward", 3, 2, 3, 6, {{3, 2}, {3, 3}, {3, 4}, {3, 5}}},
        LineCase{"Upward", 3, 6, 3, 2, {{3, 6}, {3, 5}, {3, 4}, {3, 3}}},
        LineCase{"Diagonal", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        LineCase{"PointToItself", 7, 7, 7, 7, {}},
        LineCase{"ClippedAtRightEdge", 497, 100, 510, 100, {{497, 100}, {498, 100}, {499, 100}}},
        LineCase{"ClippedAtLeftEdge", -3, 0, 2, 0, {{0, 0}, {1, 0}}},
        LineCase{"BelowTheFrame", 10, 200, 20, 200, {}},
        LineCase{"ProgressBarRowAtOneHundred", 30, 149, 430, 149,
                 [] {
                   std::vector<std::pair<int, int>> row;
                   // Columns 30 to 429, 400 pixels in all; 430 is the end point and stays undrawn.
                   for (int x = 30; x < 430; ++x) row.emplace_back(x, 149);
                   return row;
                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Text -------------------------------------------------------------------------

TEST_F(GraphicsKitTest, TextIsDrawnInItsColourFromItsTopLeftCorner) {
  FrameCopy frame = DrawTextOnClearFrame("Connecting 42%", -16, CHINESE_UI_FACE);
  Box ink = InkBox(frame, Whole(), BACK);
  ASSERT_FALSE(ink.empty());
  // The ink may begin up to two pixels right of the given x, because a glyph can have a little
  // empty space on its left side.
  EXPECT_GE(ink.left, 30);
  EXPECT_LE(ink.left, 32);
  EXPECT_GE(ink.top, 45);
  EXPECT_LE(ink.top, 45 + 8) << "a capital starts below the ascent line, not far below";
  EXPECT_LE(ink.bottom, 45 + 2 * 16);
  int fullInk = 0;
  for (Color pixel : frame.pixels) {
    // BACK is 0x15 and INK 0xFC in all three channels, so ordinary smoothing gives greys between
    // the two. Coloured fringes, as from subpixel smoothing, would make the channels differ and
    // fail here.
    const Color red = pixel >> 16;
    const Color green = (pixel >> 8) & 0xFF;
    const Color blue = pixel & 0xFF;
    ASSERT_TRUE(red == green && green == blue && red >= 0x15 && red <= 0xFC)
        << "glyph edges blend the text colour into what lies below, nothing else: " << std::hex << pixel;
    fullInk += pixel == INK;
  }
  EXPECT_GT(fullInk, 20) << "glyph cores are exactly the drawing colour";
}

struct TextBackgroundCase {
  const char* name;
  bool transparent;
};

class TextBackgroundTest : public GraphicsKitTest,
                           public ::testing::WithParamInterface<TextBackgroundCase> {};

// The frame is cleared to BACK, then the background colour becomes OTHER:
// only an opaque text background shows OTHER, in the text's box.
TEST_P(TextBackgroundTest, OnlyAnOpaqueBackgroundFillsTheTextBox) {
  ClearTo(BACK);
  platform::SetBackgroundColor(OTHER);
  platform::SetTextBackgroundTransparent(GetParam().transparent);
  platform::SetDrawingColor(INK);
  platform::SetFont(-16, CHINESE_UI_FACE);
  platform::DrawTextAt(30, 45, "Update");
  FrameCopy frame = Frame();
  int filled = 0;
  for (Color pixel : frame.pixels) {
    filled += pixel == OTHER;
  }
  if (GetParam().transparent) {
    EXPECT_EQ(filled, 0);
  } else {
    // Measured against BACK, the box holds both the OTHER background and the letters, so it is the
    // text's whole box and starts exactly at the drawing position, with no allowance for a glyph's
    // side space. The letters cover part of it, hence only more than half is asked for.
    Box box = InkBox(frame, Whole(), BACK);
    EXPECT_EQ(box.left, 30);
    EXPECT_EQ(box.top, 45);
    EXPECT_GT(filled, box.width() * box.height() / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TextBackgroundTest,
                         ::testing::Values(TextBackgroundCase{"Transparent", true},
                                           TextBackgroundCase{"Opaque", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GraphicsKitTest, ControlCharactersNeitherBreakTheLineNorDrawAnything) {
  // Whole frames are compared with this one, so a control character that moved the following
  // letter, started a new line or drew a box would show up as a difference.
  FrameCopy plain = DrawTextOnClearFrame("AB", -16, CHINESE_UI_FACE);
  for (const char* text : {"A\nB", "A\r\nB", "A\tB", "AB\n\n"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_TRUE(DrawTextOnClearFrame(text, -16, CHINESE_UI_FACE) == plain);
  }
}

TEST_F(GraphicsKitTest, AnEmptyTextDrawsNothing) {
  FrameCopy frame = DrawTextOnClearFrame("", -16, CHINESE_UI_FACE);
  EXPECT_TRUE(InkBox(frame, Whole(), BACK).empty());
  // A text made only of a control character must end up like an empty one.
  frame = DrawTextOnClearFrame("\n", -16, CHINESE_UI_FACE);
  EXPECT_TRUE(InkBox(frame, Whole(), BACK).empty());
}

TEST_F(GraphicsKitTest, NegativeHeightsAreCharacterHeightsInPixels) {
  // "国" fills nearly the whole em square of a CJK face.
  const char* fullWidth = "\xE5\x9B\xBD";
  int previous = 0;
  for (int height : {-13, -16, -24}) {
    SCOPED_TRACE(height);
    Box ink = InkBox(DrawTextOnClearFrame(fullWidth, height, CHINESE_UI_FACE), Whole(), BACK);
    // For -16 the ink may be 13 to 16 pixels high, for -13 it may be 10 to 13. Both ranges contain
    // 13, so the comparison with the previous height is needed to show that the sizes really grow.
    EXPECT_LE(ink.height(), -height);
    EXPECT_GE(ink.height(), -height - 3);
    EXPECT_GT(ink.height(), previous);
    previous = ink.height();
  }
}

TEST_F(GraphicsKitTest, PositiveHeightsAreCellHeights) {
  // An opaque background fills exactly the text's cell: its box shows the height.
  for (int height : {14, 19, 30}) {
    SCOPED_TRACE(height);
    ClearTo(BACK);
    // The text background mode is not set in this test, so it relies on the mode being opaque when
    // the test starts. With a transparent one the box below would measure the letters instead of
    // the cell.
    platform::SetBackgroundColor(OTHER);
    platform::SetDrawingColor(INK);
    platform::SetFont(height, CHINESE_UI_FACE);
    platform::DrawTextAt(0, 0, "Hg");
    Box cell = InkBox(Frame(), Whole(), BACK);
    EXPECT_NEAR(cell.height(), height, 1);
  }
}

struct FaceCase {
  const char* name;
  const char* face;
};

class ChineseGlyphTest : public GraphicsKitTest, public ::testing::WithParamInterface<FaceCase> {};

// A font without CJK glyphs would draw the same missing-glyph box for every
// character; real glyphs are all different and nearly a full em wide.
TEST_P(ChineseGlyphTest, ChineseCharactersAreDrawnWithRealGlyphs) {
  const char* characters[] = {"\xE6\xAD\xA3", "\xE5\x9C\xA8", "\xE8\xBF\x9E",
                              "\xE6\x8E\xA5", "\xE6\x9B\xB4", "\xE6\x96\xB0"};  // 正在连接更新
  std::vector<FrameCopy> drawn;
  for (const char* character : characters) {
    FrameCopy frame = DrawTextOnClearFrame(character, -16, GetParam().face);
    Box ink = InkBox(frame, Whole(), BACK);
    EXPECT_GE(ink.width(), 12) << character;
    EXPECT_GE(ink.height(), 12) << character;
    // Each character is compared with all earlier ones, 15 pairs for the six, so two that share
    // one missing-glyph box are caught.
    for (const FrameCopy& earlier : drawn) {
      EXPECT_FALSE(frame == earlier) << character << " looks like an earlier character";
    }
    drawn.push_back(std::move(frame));
  }
}

// "UnknownFace" asks for a name that is not expected to be installed: the kit must then still find
// a font with Chinese glyphs, not fail or draw boxes.
INSTANTIATE_TEST_SUITE_P(Faces, ChineseGlyphTest,
                         ::testing::Values(FaceCase{"ChineseUiFace", CHINESE_UI_FACE},
                                           FaceCase{"SubstituteFace", "WenQuanYi Micro Hei"},
                                           FaceCase{"UnknownFace", "No Such Face 7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Renderings are kept between frames; what is drawn must still follow the
// colour, the size and the text asked for, also after old renderings were
// dropped to make room.
TEST_F(GraphicsKitTest, KeptRenderingsFollowColourSizeAndText) {
  FrameCopy first = DrawTextOnClearFrame("42%", -13, CHINESE_UI_FACE);
  EXPECT_TRUE(DrawTextOnClearFrame("42%", -13, CHINESE_UI_FACE) == first);

  // Font, text and place stay those of the calls before; the colour alone changes. A kept
  // rendering looked up without its colour would bring INK back, which the loop below looks for.
  platform::SetDrawingColor(OTHER);
  ClearTo(BACK);
  platform::DrawTextAt(30, 45, "42%");
  FrameCopy recoloured = Frame();
  int inNewColour = 0;
  for (Color pixel : recoloured.pixels) {
    ASSERT_NE(pixel, INK) << "an old rendering in the old colour was reused";
    inNewColour += pixel == OTHER;
  }
  EXPECT_GT(inNewColour, 0);

  Box larger = InkBox(DrawTextOnClearFrame("42%", -16, CHINESE_UI_FACE), Whole(), BACK);
  EXPECT_GT(larger.height(), InkBox(first, Whole(), BACK).height());

  // These are 201 different texts, and "42%" is one of them. After it come 158 others, so by the
  // last comparison its rendering may have been dropped and must look the same when made again.
  for (int percent = 0; percent <= 200; ++percent) {
    DrawTextOnClearFrame((std::to_string(percent) + "%").c_str(), -13, CHINESE_UI_FACE);
  }
  EXPECT_TRUE(DrawTextOnClearFrame("42%", -13, CHINESE_UI_FACE) == first);
}

// ---- Window, input and close request ------------------------------------------------

TEST_F(GraphicsKitTest, ReportsTheDisplaySizeAndOpensOnlyOneWindow) {
  int width = 0;
  int height = 0;
  ASSERT_TRUE(platform::QueryDisplaySize(width, height));
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  EXPECT_FALSE(platform::InitGraphics(WIDTH, HEIGHT, 0, 0)) << "a second window while one is open";
  // Closing has to clear whatever made the second InitGraphics fail, or the kit could not be
  // opened again in the same process.
  platform::CloseGraphics();
  EXPECT_TRUE(platform::InitGraphics(WIDTH, HEIGHT, 0, 0)) << "a fresh kit after closing";
}

TEST_F(GraphicsKitTest, KeysAreQueuedInOrderOfPressing) {
  EXPECT_FALSE(platform::KeyPending());
  offscreen_kit::PushKey('a');
  // A release must add nothing to the queue: the key taken after 'a' is expected to be F4.
  offscreen_kit::PushKeyRelease('a');
  offscreen_kit::PushKey(platform::KEY_F1 + 3);  // F4 without Alt is an ordinary key
  offscreen_kit::PushKey(platform::KEY_ENTER);
  offscreen_kit::PushKey(platform::KEY_ESCAPE);
  offscreen_kit::PushKey(platform::KEY_OTHER);  // no ASCII character, no function key
  for (int expected : {int{'a'}, platform::KEY_F1 + 3, platform::KEY_ENTER, platform::KEY_ESCAPE,
                       platform::KEY_OTHER}) {
    ASSERT_TRUE(platform::KeyPending());
    EXPECT_EQ(platform::TakeKey(), expected);
  }
  EXPECT_FALSE(platform::KeyPending());
  // An empty queue answers KEY_NONE. The check after it shows that neither Escape nor F4 alone was
  // taken as a request to close.
  EXPECT_EQ(platform::TakeKey(), platform::KEY_NONE);
  EXPECT_TRUE(platform::IsWindowRunning());
}

TEST_F(GraphicsKitTest, AFloodOfKeysKeepsOnlyTheNewest) {
  // Letters and digits in turn: the key pressed n-th is KEYS[n % 36].
  const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 44 keys more than the queue holds, so exactly 44 must be lost.
  const int pushed = platform::INPUT_QUEUE_LIMIT + 44;
  for (int n = 0; n < pushed; ++n) {
    offscreen_kit::PushKey(keys[static_cast<size_t>(n) % keys.size()]);
  }
  std::string taken;
  while (platform::KeyPending()) {
    taken.push_back(static_cast<char>(platform::TakeKey()));
  }
  ASSERT_EQ(taken.size(), static_cast<size_t>(platform::INPUT_QUEUE_LIMIT));
  for (size_t i = 0; i < taken.size(); ++i) {
    // The i-th key taken was pressed as number i + 44, so the first must be keys[44 % 36] =
    // keys[8], which is 'i'. If the newest keys were dropped instead, it would be 'a'.
    ASSERT_EQ(taken[i], keys[(i + 44) % keys.size()]) << "the 44 oldest are dropped, the rest kept in order";
  }
}

TEST_F(GraphicsKitTest, MouseMessagesCarryActionPlaceButtonAndWheel) {
  offscreen_kit::PushMouseMove(10, 20, false);
  offscreen_kit::PushMouseButton(true, 3, 30, 40);
  offscreen_kit::PushMouseButton(false, 3, 30, 40);
  offscreen_kit::PushMouseWheel(-2, 5, 6);

  struct Expected {
    platform::MouseAction action;
    int x, y, button, wheel;
  };
  // The values are action, x, y, button and wheel. A move and a wheel turn carry button 0, a
  // button message carries wheel 0, and the wheel's -2 must keep its sign.
  const Expected expected[] = {{platform::MouseAction::Move, 10, 20, 0, 0},
                               {platform::MouseAction::ButtonDown, 30, 40, 3, 0},
                               {platform::MouseAction::ButtonUp, 30, 40, 3, 0},
                               {platform::MouseAction::Wheel, 5, 6, 0, -2}};
  for (const Expected& want : expected) {
    ASSERT_TRUE(platform::MousePending());
    platform::MouseMessage got = platform::TakeMouseMessage();
    EXPECT_EQ(got.action, want.action);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.button, want.button);
    EXPECT_EQ(got.wheel, want.wheel);
  }
  EXPECT_FALSE(platform::MousePending());
  EXPECT_FALSE(platform::KeyPending()) << "mouse input never reaches the key queue";
}

class CloseRequestTest : public GraphicsKitTest,
                         public ::testing::WithParamInterface<offscreen_kit::CloseRequest> {};

TEST_P(CloseRequestTest, OnlyStopsTheWindowRunning) {
  EXPECT_TRUE(platform::IsWindowRunning());
  GetParam().request();
  EXPECT_FALSE(platform::IsWindowRunning());
  // Asking once must not use up the request, or a loop that checks the window in two places could
  // miss it.
  EXPECT_FALSE(platform::IsWindowRunning()) << "the request stays";
  // Still here: the kit ended nothing, and the frame can still be drawn.
  ClearTo(OTHER);
  // Reading back the new colour proves that the clear still reached the frame after the request.
  EXPECT_EQ(platform::ReadFramePixel(0, 0), OTHER);
}

// The list is read when gtest registers the tests, before any fixture has run, so building it
// cannot depend on an open window.
INSTANTIATE_TEST_SUITE_P(Requests, CloseRequestTest, ::testing::ValuesIn(offscreen_kit::CloseRequests()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GraphicsKitTest, EndFrameHandsEachFrameToTheFrameWaitWithItsRate) {
  std::vector<int> rates;
  // This wait only records the rate and returns at once. Three entries for three calls show that
  // EndFrame calls it once per frame and passes on the rate of that call, not the first or the
  // last one.
  platform::SetFrameWait([&rates](int framesPerSecond) { rates.push_back(framesPerSecond); });
  platform::EndFrame(30);
  platform::EndFrame(30);
  platform::EndFrame(60);
  EXPECT_EQ(rates, (std::vector<int>{30, 30, 60}));
}

}  // namespace
