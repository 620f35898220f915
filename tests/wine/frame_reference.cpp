/*
 * frame_reference.exe LANGUAGE COUNT TEXT_FILE OUT.ppm: the progress
 * window's frame for one state, drawn by this build's graphics kit exactly
 * as Update.exe draws it, written as a binary PPM. The end-to-end runs
 * under Wine compare Update.exe's window with it pixel for pixel: text is
 * rasterised by the system, so the reference must come from the same system.
 *
 * TEXT_FILE holds the status text's bytes as UpdateState keeps them (the
 * GBK texts for language 2052). Needs a display, like Update.exe.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/update_state.h"
#include "platform/graphics.h"
#include "settings/settings_block.h"
#include "ui/progress_window.h"

namespace {

void SetLanguage(uint32_t language) {
  for (int i = 0; i < 4; ++i) {
    settingsBlock.bytes[SETTINGS_LANGUAGE_OFFSET + i] = static_cast<uint8_t>(language >> (8 * i));
  }
}

bool WritePpm(const char* path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P6\n" << WINDOW_WIDTH << " " << WINDOW_HEIGHT << "\n255\n";
  for (int y = 0; y < WINDOW_HEIGHT; ++y) {
    for (int x = 0; x < WINDOW_WIDTH; ++x) {
      const platform::Color pixel = platform::ReadFramePixel(x, y);
      const char rgb[3] = {static_cast<char>(pixel >> 16), static_cast<char>(pixel >> 8), static_cast<char>(pixel)};
      out.write(rgb, 3);
    }
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: frame_reference LANGUAGE COUNT TEXT_FILE OUT.ppm\n");
    return 2;
  }
  std::ifstream textFile(argv[3], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(textFile)), std::istreambuf_iterator<char>());
  SetLanguage(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)));
  if (!textFile || !OpenProgressWindow()) {
    std::fprintf(stderr, "frame_reference: no text file or no display\n");
    return 1;
  }
  const int count = std::atoi(argv[2]);
  SetMessageText(text.c_str());
  progressWindow.progressCount = count;
  std::snprintf(progressWindow.percentText, PERCENT_TEXT_SIZE, "%d%%", count);
  platform::ClearFrame();
  DrawProgressWindow();
  const bool written = WritePpm(argv[4]);
  platform::CloseGraphics();
  return written ? 0 : 1;
}
