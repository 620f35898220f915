/*
 * The process-wide SettingsBlock and its field accessors.
 */
#include "settings/settings_block.h"

#include <cstring>

// Holds the settings as raw bytes and reads or writes single fields at fixed offsets, building
// each word byte by byte so that the stored layout does not depend on the host's byte order or
// alignment.
SettingsBlock settingsBlock = {};

namespace {

uint32_t ReadWord(size_t offset) {
  const uint8_t* p = settingsBlock.bytes + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void WriteWord(size_t offset, uint32_t value) {
  uint8_t* p = settingsBlock.bytes + offset;
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 2052 (0x0804) is stored as 04 08 00 00.
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

VersionTriple InstalledVersion() {
  return {ReadWord(SETTINGS_MAJOR_OFFSET), ReadWord(SETTINGS_MINOR_OFFSET),
          ReadWord(SETTINGS_PATCH_OFFSET)};
}

void SetInstalledVersion(const VersionTriple& version) {
  WriteWord(SETTINGS_MAJOR_OFFSET, version.major);
  WriteWord(SETTINGS_MINOR_OFFSET, version.minor);
  WriteWord(SETTINGS_PATCH_OFFSET, version.patch);
}

uint32_t SettingsLanguage() { return ReadWord(SETTINGS_LANGUAGE_OFFSET); }
