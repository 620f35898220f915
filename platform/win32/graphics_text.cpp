/*
 * The Windows graphics kit's text: GDI fonts by face name (the system maps
 * a face to its substitute, "微软雅黑" to WenQuanYi Micro Hei in the test
 * prefix; a face it lacks altogether falls back to "微软雅黑"), each text
 * rendered once as a coverage map and kept between frames, then blended
 * onto the frame in the drawing colour.
 *
 * GDI draws the text white on black into a small DIB of its own, grey-scale
 * antialiased (never ClearType, whose colour fringes would not survive a
 * change of drawing colour), so the green channel is the glyphs' coverage.
 * The frame itself is never handed to GDI: blending happens here, exactly,
 * and a transparent text leaves every uncovered pixel as it was.
 *
 * Sizes follow the Windows convention the window's layout is written in: a
 * negative height is the character (em) height in pixels, a positive one the
 * cell height; that is CreateFont's own meaning.
 */
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "platform/portable/drawn_text.h"
#include "platform/win32/graphics_internal.h"
#include "platform/win32/wide_text.h"

namespace platform {

using graphics_internal::Kit;

namespace {

// Height used when SetFont is given 0.
constexpr int DEFAULT_EM_PIXELS = 16;
// The face a face the system lacks falls back to: the Chinese UI face, which
// the system maps to its own substitute where it has no font of that name.
constexpr wchar_t CHINESE_UI_FACE[] = L"\u5FAE\u8F6F\u96C5\u9ED1";  // 微软雅黑
// Renderings kept; a run shows a few status texts and up to 101 percentages.
constexpr size_t TEXT_CACHE_LIMIT = 64;

// A text as GDI drew it: one coverage byte per pixel of its box.
struct Coverage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> alpha;
  uint64_t lastUse = 0;
};

struct TextState {
  HDC dc = nullptr;  // a memory DC for measuring and rendering
  std::map<std::pair<std::wstring, int>, HFONT> fonts;
  std::map<std::pair<HFONT, std::wstring>, Coverage> renderings;
  uint64_t useClock = 0;
  std::wstring face;
  int height = -DEFAULT_EM_PIXELS;
};

TextState& Text() {
  static TextState state;
  return state;
}

HFONT CreateSizedFont(int height, const std::wstring& face) {
  return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
}

// Whether the system gave `font` the face it was asked for (itself, or the
// substitute the system names in its place), rather than whatever it had.
bool HasFace(HFONT font, const std::wstring& face) {
  HGDIOBJ previous = SelectObject(Text().dc, font);
  wchar_t given[LF_FACESIZE] = {};
  const int length = GetTextFaceW(Text().dc, LF_FACESIZE, given);
  SelectObject(Text().dc, previous);
  return length > 0 && CompareStringOrdinal(given, -1, face.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The font for the current face and height. A face the system lacks falls
// back to the Chinese UI face, as on every system: the window's texts must
// never lose their Chinese glyphs to an unknown face.
HFONT CurrentFont() {
  TextState& text = Text();
  const int height = text.height == 0 ? -DEFAULT_EM_PIXELS : text.height;
  auto key = std::make_pair(text.face, height);
  auto open = text.fonts.find(key);
  if (open != text.fonts.end()) {
    return open->second;
  }
  HFONT font = CreateSizedFont(height, text.face);
  if (font != nullptr && !HasFace(font, text.face)) {
    DeleteObject(font);
    font = CreateSizedFont(height, CHINESE_UI_FACE);
  }
  if (font != nullptr) {
    text.fonts.emplace(key, font);
  }
  return font;
}

// GDI draws `text` in `font` white on black; the coverage of its box.
Coverage Render(HFONT font, const std::wstring& text) {
  Coverage coverage;
  HDC dc = Text().dc;
  HGDIOBJ previousFont = SelectObject(dc, font);
  SIZE extent{};
  if (text.empty() || !GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &extent) ||
      extent.cx <= 0 || extent.cy <= 0) {
    SelectObject(dc, previousFont);
    return coverage;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = extent.cx;
  info.bmiHeader.biHeight = -extent.cy;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr) {
    HGDIOBJ previousBitmap = SelectObject(dc, bitmap);
    const size_t pixels = static_cast<size_t>(extent.cx) * static_cast<size_t>(extent.cy);
    std::fill_n(static_cast<uint32_t*>(bits), pixels, 0u);
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, TA_LEFT | TA_TOP | TA_NOUPDATECP);
    TextOutW(dc, 0, 0, text.data(), static_cast<int>(text.size()));
    GdiFlush();
    coverage.width = extent.cx;
    coverage.height = extent.cy;
    coverage.alpha.resize(pixels);
    const auto* words = static_cast<const uint32_t*>(bits);
    for (size_t i = 0; i < pixels; ++i) {
      coverage.alpha[i] = static_cast<uint8_t>(words[i] >> 8);  // green
    }
    SelectObject(dc, previousBitmap);
    DeleteObject(bitmap);
  }
  SelectObject(dc, previousFont);
  return coverage;
}

void EvictLeastRecentlyUsed(std::map<std::pair<HFONT, std::wstring>, Coverage>& renderings) {
  auto oldest = std::min_element(renderings.begin(), renderings.end(), [](const auto& a, const auto& b) {
    return a.second.lastUse < b.second.lastUse;
  });
  renderings.erase(oldest);
}

const Coverage& RenderCached(HFONT font, std::wstring text) {
  TextState& state = Text();
  auto key = std::make_pair(font, std::move(text));
  auto cached = state.renderings.find(key);
  if (cached == state.renderings.end()) {
    if (state.renderings.size() >= TEXT_CACHE_LIMIT) {
      EvictLeastRecentlyUsed(state.renderings);
    }
    Coverage coverage = Render(font, key.second);
    cached = state.renderings.emplace(std::move(key), std::move(coverage)).first;
  }
  cached->second.lastUse = ++state.useClock;
  return cached->second;
}

// Blends the text in `ink` onto the frame at (x, y), rounding exactly: a
// pixel with no coverage keeps the frame's colour to the last bit and a
// fully covered one takes the ink's.
void BlendOntoFrame(const Coverage& coverage, Color ink, Image& frame, int x, int y) {
  const int firstRow = y < 0 ? -y : 0;
  const int firstColumn = x < 0 ? -x : 0;
  const int lastRow = std::min(coverage.height, frame.height - y);     // excluded
  const int lastColumn = std::min(coverage.width, frame.width - x);    // excluded
  for (int row = firstRow; row < lastRow; ++row) {
    const uint8_t* source = coverage.alpha.data() + static_cast<size_t>(row) * coverage.width;
    Color* target = frame.pixels.data() + static_cast<size_t>(y + row) * frame.width + x;
    for (int column = firstColumn; column < lastColumn; ++column) {
      const uint32_t amount = source[column];
      if (amount == 0) {
        continue;
      }
      Color& pixel = target[column];
      Color blended = 0;
      for (int shift : {16, 8, 0}) {
        const uint32_t below = (pixel >> shift) & 0xFF;
        const uint32_t above = (ink >> shift) & 0xFF;
        blended |= ((above * amount + below * (255 - amount) + 127) / 255) << shift;
      }
      pixel = blended;
    }
  }
}

void FillBox(Image& frame, int x, int y, int width, int height, Color color) {
  for (int row = std::max(y, 0); row < std::min(y + height, frame.height); ++row) {
    for (int column = std::max(x, 0); column < std::min(x + width, frame.width); ++column) {
      frame.pixels[static_cast<size_t>(row) * frame.width + column] = color;
    }
  }
}

}  // namespace

namespace graphics_internal {

bool OpenText() {
  TextState& text = Text();
  if (text.dc == nullptr) {
    text.dc = CreateCompatibleDC(nullptr);
  }
  return text.dc != nullptr;
}

void CloseText() {
  TextState& text = Text();
  text.renderings.clear();
  for (auto& entry : text.fonts) {
    DeleteObject(entry.second);
  }
  if (text.dc != nullptr) {
    DeleteDC(text.dc);
  }
  text = TextState{};
}

}  // namespace graphics_internal

void SetFont(int height, const char* face) {
  Text().height = height;
  Text().face = win32::Utf8ToWide(face != nullptr ? face : "");
}

void DrawTextAt(int x, int y, const char* utf8Text) {
  graphics_internal::KitState& kit = Kit();
  HFONT font = kit.open && utf8Text != nullptr ? CurrentFont() : nullptr;
  if (font == nullptr) {
    return;
  }
  const Coverage& coverage = RenderCached(font, win32::Utf8ToWide(portable::WithoutControlCharacters(utf8Text)));
  if (coverage.alpha.empty()) {
    return;
  }
  if (!kit.transparentText) {
    FillBox(kit.frame, x, y, coverage.width, coverage.height, kit.backgroundColor);
  }
  BlendOntoFrame(coverage, kit.drawingColor, kit.frame, x, y);
}

}  // namespace platform
