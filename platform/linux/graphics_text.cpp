/*
 * The graphics kit's text: faces resolved through fontconfig, fonts opened
 * with SDL_ttf, and rendered texts kept between frames.
 *
 * Sizes follow the Windows convention the window's layout is written in: a
 * negative height is the character (em) height in pixels, which is SDL_ttf's
 * point size at its 72 dots per inch; a positive height is the cell height.
 *
 * A frame redraws every text 30 times a second, but the texts change a few
 * times a run (the percentage at most once a frame), so each rendering is
 * kept in a small cache keyed by font, colour and text and evicted least
 * recently used: an unchanged text costs one blended copy per frame.
 */
#include <SDL2/SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "platform/linux/graphics_internal.h"
#include "platform/portable/drawn_text.h"

namespace platform {

using graphics_internal::Kit;

namespace {

// The installed stand-in for the Chinese UI faces (package fonts-wqy-microhei).
constexpr char SUBSTITUTE_FACE[] = "WenQuanYi Micro Hei";
// Height used when SetFont is given 0.
constexpr int DEFAULT_EM_PIXELS = 16;
// Renderings kept; a run shows a few status texts and up to 101 percentages.
constexpr size_t TEXT_CACHE_LIMIT = 64;

struct FontFile {
  std::string path;
  int index = 0;  // face within a collection (.ttc)
};

struct TextKey {
  TTF_Font* font;
  Color color;
  std::string text;
  bool operator<(const TextKey& other) const {
    return std::tie(font, color, text) < std::tie(other.font, other.color, other.text);
  }
};

struct RenderedText {
  SDL_Surface* surface;  // ARGB with coverage in alpha; nullptr for a text with no glyphs
  uint64_t lastUse;
};

struct TextState {
  std::map<std::string, FontFile> faces;
  std::map<std::pair<std::string, int>, TTF_Font*> fonts;
  std::map<TextKey, RenderedText> renderings;
  uint64_t useClock = 0;
  std::string face;
  int height = -DEFAULT_EM_PIXELS;
};

TextState& Text() {
  static TextState state;
  return state;
}

// Asks fontconfig for `family`. With `exactFamily` only a font of that family
// is taken; otherwise the closest font for Chinese text that the system has.
bool MatchFamily(const char* family, bool exactFamily, FontFile& file) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  if (!exactFamily) {
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
  }
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) {
    return false;
  }
  bool familyMatches = !exactFamily;
  FcChar8* matchedFamily = nullptr;
  for (int i = 0; !familyMatches && FcPatternGetString(match, FC_FAMILY, i, &matchedFamily) == FcResultMatch;
       ++i) {
    familyMatches = FcStrCmpIgnoreCase(matchedFamily, reinterpret_cast<const FcChar8*>(family)) == 0;
  }
  FcChar8* path = nullptr;
  int index = 0;
  bool found = familyMatches && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch;
  if (found) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    file.path = reinterpret_cast<const char*>(path);
    file.index = index;
  }
  FcPatternDestroy(match);
  return found;
}

// The face itself when installed, else the substitute, else what fontconfig
// finds closest for Chinese text.
const FontFile* ResolveFace(const std::string& face) {
  auto known = Text().faces.find(face);
  if (known != Text().faces.end()) {
    return &known->second;
  }
  FontFile file;
  if (!MatchFamily(face.c_str(), true, file) && !MatchFamily(SUBSTITUTE_FACE, true, file) &&
      !MatchFamily(face.c_str(), false, file)) {
    return nullptr;
  }
  return &Text().faces.emplace(face, file).first->second;
}

TTF_Font* OpenSizedFont(const FontFile& file, int height) {
  const int emPixels = height < 0 ? -height : (height == 0 ? DEFAULT_EM_PIXELS : height);
  TTF_Font* font = TTF_OpenFontIndex(file.path.c_str(), emPixels, file.index);
  if (font != nullptr && height > 0) {
    // A cell height: scale the em size so that ascent plus descent fits it.
    const int cell = TTF_FontHeight(font);
    if (cell > 0 && cell != height) {
      const int scaled = (height * emPixels + cell / 2) / cell;
      TTF_SetFontSize(font, scaled > 0 ? scaled : 1);
    }
  }
  return font;
}

TTF_Font* CurrentFont() {
  TextState& text = Text();
  auto key = std::make_pair(text.face, text.height);
  auto open = text.fonts.find(key);
  if (open != text.fonts.end()) {
    return open->second;
  }
  const FontFile* file = ResolveFace(text.face);
  TTF_Font* font = file != nullptr ? OpenSizedFont(*file, text.height) : nullptr;
  if (font != nullptr) {
    text.fonts.emplace(key, font);
  }
  return font;
}

void EvictLeastRecentlyUsed(std::map<TextKey, RenderedText>& renderings) {
  auto oldest = renderings.begin();
  for (auto entry = renderings.begin(); entry != renderings.end(); ++entry) {
    if (entry->second.lastUse < oldest->second.lastUse) {
      oldest = entry;
    }
  }
  SDL_FreeSurface(oldest->second.surface);
  renderings.erase(oldest);
}

SDL_Surface* RenderCached(TTF_Font* font, Color color, std::string text) {
  TextState& state = Text();
  TextKey key{font, color, std::move(text)};
  auto cached = state.renderings.find(key);
  if (cached != state.renderings.end()) {
    cached->second.lastUse = ++state.useClock;
    return cached->second.surface;
  }
  if (state.renderings.size() >= TEXT_CACHE_LIMIT) {
    EvictLeastRecentlyUsed(state.renderings);
  }
  SDL_Color ink{static_cast<Uint8>(color >> 16), static_cast<Uint8>(color >> 8), static_cast<Uint8>(color),
                255};
  SDL_Surface* surface = key.text.empty() ? nullptr : TTF_RenderUTF8_Blended(font, key.text.c_str(), ink);
  if (surface != nullptr && surface->format->format != SDL_PIXELFORMAT_ARGB8888) {
    // BlendOntoFrame reads ARGB8888, which SDL_ttf renders blended text in.
    SDL_Surface* converted = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(surface);
    surface = converted;
  }
  state.renderings.emplace(std::move(key), RenderedText{surface, ++state.useClock});
  return surface;
}

// Blends `rendered` (ARGB, coverage in alpha) onto the frame at (x, y),
// rounding exactly: a pixel with no coverage keeps the frame's colour to the
// last bit and a fully covered one takes the text's. SDL's own blit rounds
// down, which darkens every uncovered pixel of the text's box by one step.
void BlendOntoFrame(const SDL_Surface* rendered, SDL_Surface* frame, int x, int y) {
  const int firstRow = y < 0 ? -y : 0;
  const int firstColumn = x < 0 ? -x : 0;
  const int lastRow = std::min(rendered->h, frame->h - y);        // excluded
  const int lastColumn = std::min(rendered->w, frame->w - x);     // excluded
  const SDL_PixelFormat* in = rendered->format;
  for (int row = firstRow; row < lastRow; ++row) {
    const auto* source = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(rendered->pixels) +
                                                         row * rendered->pitch);
    auto* target = reinterpret_cast<Uint32*>(static_cast<Uint8*>(frame->pixels) + (y + row) * frame->pitch);
    for (int column = firstColumn; column < lastColumn; ++column) {
      const Uint32 ink = source[column];
      const Uint32 coverage = (ink & in->Amask) >> in->Ashift;
      if (coverage == 0) {
        continue;
      }
      Uint32& pixel = target[x + column];
      Uint32 blended = 0;
      for (int shift : {16, 8, 0}) {  // the kit's 0x00RRGGBB words
        const Uint32 below = (pixel >> shift) & 0xFF;
        const Uint32 above = (ink >> shift) & 0xFF;  // ARGB8888 keeps the same places
        blended |= ((above * coverage + below * (255 - coverage) + 127) / 255) << shift;
      }
      pixel = blended;
    }
  }
}

}  // namespace

namespace graphics_internal {

bool OpenText() { return TTF_WasInit() != 0 || TTF_Init() == 0; }

void CloseText() {
  TextState& text = Text();
  for (auto& entry : text.renderings) {
    SDL_FreeSurface(entry.second.surface);
  }
  for (auto& entry : text.fonts) {
    TTF_CloseFont(entry.second);
  }
  text = TextState{};
  TTF_Quit();
  // Fontconfig keeps its configuration and caches for the process; the kit
  // is their only user, so a closed kit gives them back.
  FcFini();
}

}  // namespace graphics_internal

void SetFont(int height, const char* face) {
  Text().height = height;
  Text().face = face != nullptr ? face : "";
}

void DrawTextAt(int x, int y, const char* utf8Text) {
  graphics_internal::KitState& kit = Kit();
  TTF_Font* font = kit.open && utf8Text != nullptr ? CurrentFont() : nullptr;
  if (font == nullptr) {
    return;
  }
  SDL_Surface* rendered = RenderCached(font, kit.drawingColor, portable::WithoutControlCharacters(utf8Text));
  if (rendered == nullptr) {
    return;
  }
  SDL_Rect box{x, y, rendered->w, rendered->h};
  if (!kit.transparentText) {
    SDL_FillRect(kit.frame, &box, graphics_internal::PixelOf(kit.frame, kit.backgroundColor));
  }
  BlendOntoFrame(rendered, kit.frame, x, y);
}

}  // namespace platform
