/*
 * The settings block of a test install (see install_settings.h).
 */
#include "install_settings.h"

#include "settings/settings_block.h"

namespace e2e {

std::vector<uint8_t> SettingsPlaintext(const VersionTriple& version, uint32_t language) {
  std::vector<uint8_t> block(SETTINGS_BLOCK_SIZE, 0x5A);
  // Writes the low byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00. Indexing
  // is unchecked, so offset + 4 must not exceed SETTINGS_BLOCK_SIZE.
  auto put = [&block](size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  // These four fields overwrite the 0x5A filler, so the fill must come first.
  put(SETTINGS_PATCH_OFFSET, version.patch);
  put(SETTINGS_MAJOR_OFFSET, version.major);
  put(SETTINGS_MINOR_OFFSET, version.minor);
  put(SETTINGS_LANGUAGE_OFFSET, language);
  return block;
}

}  // namespace e2e
