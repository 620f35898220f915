/*
 * The graphics kit's drawing: the frame buffer, off-screen images, fills,
 * image copies, lines and the drawing state. Everything here works on
 * software surfaces in memory, so it needs no display.
 */
#include <cstdlib>

#include "platform/linux/graphics_internal.h"

namespace platform {

using graphics_internal::Kit;
using graphics_internal::KitState;

namespace graphics_internal {

SDL_Surface* NewKitSurface(int width, int height) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, KIT_PIXEL_FORMAT);
  if (surface != nullptr) {
    // Copies between kit surfaces replace pixels; only rendered text blends.
    SDL_SetSurfaceBlendMode(surface, SDL_BLENDMODE_NONE);
  }
  return surface;
}

Uint32 PixelOf(const SDL_Surface* surface, Color color) {
  return SDL_MapRGB(surface->format, static_cast<Uint8>(color >> 16), static_cast<Uint8>(color >> 8),
                    static_cast<Uint8>(color));
}

}  // namespace graphics_internal

namespace {

// Writes one pixel of the frame, ignoring points outside it.
void PlotFramePixel(SDL_Surface* frame, int64_t x, int64_t y, Uint32 pixel) {
  if (x < 0 || y < 0 || x >= frame->w || y >= frame->h) {
    return;
  }
  auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(frame->pixels) + y * frame->pitch);
  row[x] = pixel;
}

// A row from x1 towards x2 (x2 excluded), clipped to the frame first: the
// progress bar is made of such rows.
void DrawRow(SDL_Surface* frame, int64_t x1, int64_t x2, int64_t y, Uint32 pixel) {
  if (y < 0 || y >= frame->h) {
    return;
  }
  // Going left the start is drawn and the end is not, so the covered span is
  // (x2, x1]; going right it is [x1, x2).
  int64_t first = x1 <= x2 ? x1 : x2 + 1;
  int64_t last = x1 <= x2 ? x2 - 1 : x1;
  first = first < 0 ? 0 : first;
  last = last >= frame->w ? frame->w - 1 : last;
  auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(frame->pixels) + y * frame->pitch);
  for (int64_t x = first; x <= last; ++x) {
    row[x] = pixel;
  }
}

// Bresenham's line from (x1, y1) to (x2, y2), every point but the last.
void DrawSlantedLine(SDL_Surface* frame, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                     Uint32 pixel) {
  const int64_t dx = std::llabs(x2 - x1);
  const int64_t dy = -std::llabs(y2 - y1);
  const int64_t stepX = x1 < x2 ? 1 : -1;
  const int64_t stepY = y1 < y2 ? 1 : -1;
  int64_t error = dx + dy;
  int64_t x = x1;
  int64_t y = y1;
  while (x != x2 || y != y2) {
    PlotFramePixel(frame, x, y, pixel);
    const int64_t twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x += stepX;
    }
    if (twice <= dx) {
      error += dx;
      y += stepY;
    }
  }
}

}  // namespace

void SetDrawingColor(Color color) { Kit().drawingColor = color; }

void SetBackgroundColor(Color color) { Kit().backgroundColor = color; }

void SetTextBackgroundTransparent(bool transparent) { Kit().transparentText = transparent; }

Image* NewImage(int width, int height) {
  KitState& kit = Kit();
  if (!kit.open || width <= 0 || height <= 0) {
    return nullptr;
  }
  SDL_Surface* surface = graphics_internal::NewKitSurface(width, height);
  if (surface == nullptr) {
    return nullptr;
  }
  auto image = std::make_unique<Image>();
  image->surface = surface;
  kit.images.push_back(std::move(image));
  return kit.images.back().get();
}

void SetFillColor(Image* image, Color color) {
  if (image != nullptr) {
    image->fillColor = color;
  }
}

void FillRectangle(Image* image, int left, int top, int right, int bottom) {
  if (image == nullptr || right <= left || bottom <= top) {
    return;
  }
  // SDL_FillRect clips to the surface; the width and height are positive here.
  SDL_Rect area{left, top, right - left, bottom - top};
  SDL_FillRect(image->surface, &area, graphics_internal::PixelOf(image->surface, image->fillColor));
}

void PutImage(int x, int y, const Image* image) {
  KitState& kit = Kit();
  if (!kit.open || image == nullptr) {
    return;
  }
  SDL_Rect place{x, y, image->surface->w, image->surface->h};
  SDL_BlitSurface(image->surface, nullptr, kit.frame, &place);
}

void DrawLine(int x1, int y1, int x2, int y2) {
  KitState& kit = Kit();
  if (!kit.open) {
    return;
  }
  const Uint32 pixel = graphics_internal::PixelOf(kit.frame, kit.drawingColor);
  if (y1 == y2) {
    DrawRow(kit.frame, x1, x2, y1, pixel);
  } else {
    DrawSlantedLine(kit.frame, x1, y1, x2, y2, pixel);
  }
}

void ClearFrame() {
  KitState& kit = Kit();
  if (kit.open) {
    SDL_FillRect(kit.frame, nullptr, graphics_internal::PixelOf(kit.frame, kit.backgroundColor));
  }
}

Color ReadFramePixel(int x, int y) {
  const KitState& kit = Kit();
  if (!kit.open || x < 0 || y < 0 || x >= kit.frame->w || y >= kit.frame->h) {
    return 0;
  }
  const auto* row =
      reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(kit.frame->pixels) + y * kit.frame->pitch);
  Uint8 red = 0;
  Uint8 green = 0;
  Uint8 blue = 0;
  SDL_GetRGB(row[x], kit.frame->format, &red, &green, &blue);
  return Color{red} << 16 | Color{green} << 8 | blue;
}

}  // namespace platform
