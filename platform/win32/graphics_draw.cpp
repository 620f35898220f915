/*
 * The Windows graphics kit's drawing: the frame buffer, off-screen images,
 * fills, image copies, lines and the drawing state. Everything here works on
 * pixel arrays in memory, so it is exact and the same on every system.
 */
#include <algorithm>
#include <cstdlib>

#include "platform/win32/graphics_internal.h"

namespace platform {

using graphics_internal::Kit;
using graphics_internal::KitState;

namespace {

Color* Row(Image& image, int64_t y) { return image.pixels.data() + y * image.width; }

// Writes one pixel of the frame, ignoring points outside it.
void PlotFramePixel(Image& frame, int64_t x, int64_t y, Color pixel) {
  if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) {
    return;
  }
  Row(frame, y)[x] = pixel;
}

// A row from x1 towards x2 (x2 excluded), clipped to the frame first: the
// progress bar is made of such rows.
void DrawRow(Image& frame, int64_t x1, int64_t x2, int64_t y, Color pixel) {
  if (y < 0 || y >= frame.height) {
    return;
  }
  // Going left the start is drawn and the end is not, so the covered span is
  // (x2, x1]; going right it is [x1, x2).
  int64_t first = x1 <= x2 ? x1 : x2 + 1;
  int64_t last = x1 <= x2 ? x2 - 1 : x1;
  first = first < 0 ? 0 : first;
  last = last >= frame.width ? frame.width - 1 : last;
  Color* row = Row(frame, y);
  for (int64_t x = first; x <= last; ++x) {
    row[x] = pixel;
  }
}

// Bresenham's line from (x1, y1) to (x2, y2), every point but the last.
void DrawSlantedLine(Image& frame, int64_t x1, int64_t y1, int64_t x2, int64_t y2, Color pixel) {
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

void SetDrawingColor(Color color) { Kit().drawingColor = color & 0xFFFFFF; }

void SetBackgroundColor(Color color) { Kit().backgroundColor = color & 0xFFFFFF; }

void SetTextBackgroundTransparent(bool transparent) { Kit().transparentText = transparent; }

Image* NewImage(int width, int height) {
  KitState& kit = Kit();
  if (!kit.open || width <= 0 || height <= 0) {
    return nullptr;
  }
  auto image = std::make_unique<Image>();
  try {
    image->pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  image->width = width;
  image->height = height;
  kit.images.push_back(std::move(image));
  return kit.images.back().get();
}

void SetFillColor(Image* image, Color color) {
  if (image != nullptr) {
    image->fillColor = color & 0xFFFFFF;
  }
}

void FillRectangle(Image* image, int left, int top, int right, int bottom) {
  if (image == nullptr || right <= left || bottom <= top) {
    return;
  }
  const int64_t x1 = left < 0 ? 0 : left;
  const int64_t y1 = top < 0 ? 0 : top;
  const int64_t x2 = right > image->width ? image->width : right;
  const int64_t y2 = bottom > image->height ? image->height : bottom;
  for (int64_t y = y1; y < y2; ++y) {
    Color* row = Row(*image, y);
    for (int64_t x = x1; x < x2; ++x) {
      row[x] = image->fillColor;
    }
  }
}

void PutImage(int x, int y, const Image* image) {
  KitState& kit = Kit();
  if (!kit.open || image == nullptr) {
    return;
  }
  Image& frame = kit.frame;
  const int64_t firstRow = y < 0 ? -int64_t{y} : 0;
  const int64_t firstColumn = x < 0 ? -int64_t{x} : 0;
  const int64_t lastRow = std::min<int64_t>(image->height, int64_t{frame.height} - y);     // excluded
  const int64_t lastColumn = std::min<int64_t>(image->width, int64_t{frame.width} - x);    // excluded
  for (int64_t row = firstRow; row < lastRow; ++row) {
    const Color* source = image->pixels.data() + row * image->width;
    Color* target = Row(frame, y + row) + x;
    for (int64_t column = firstColumn; column < lastColumn; ++column) {
      target[column] = source[column];
    }
  }
}

void DrawLine(int x1, int y1, int x2, int y2) {
  KitState& kit = Kit();
  if (!kit.open) {
    return;
  }
  if (y1 == y2) {
    DrawRow(kit.frame, x1, x2, y1, kit.drawingColor);
  } else {
    DrawSlantedLine(kit.frame, x1, y1, x2, y2, kit.drawingColor);
  }
}

void ClearFrame() {
  KitState& kit = Kit();
  if (kit.open) {
    std::fill(kit.frame.pixels.begin(), kit.frame.pixels.end(), kit.backgroundColor);
  }
}

Color ReadFramePixel(int x, int y) {
  const KitState& kit = Kit();
  if (!kit.open || x < 0 || y < 0 || x >= kit.frame.width || y >= kit.frame.height) {
    return 0;
  }
  return kit.frame.pixels[static_cast<size_t>(y) * kit.frame.width + x];
}

}  // namespace platform
