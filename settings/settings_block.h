/*
 * SettingsBlock: the 2048 bytes of config.cfg, held in memory for the run.
 *
 * The updater uses only the installed version and the interface language and
 * carries every other byte through unchanged. Multi-byte fields are
 * little-endian; the version is stored patch first, then major, then minor.
 * Written by LoadSettings on the main thread before any other thread exists,
 * and in its version fields by the receiver thread when a newer version is
 * announced (before it publishes the phase that releases the worker); read by
 * the window at its set-up and stored back by SaveSettings at the end of the
 * run. No two threads write it at the same time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/version.h"

inline constexpr size_t SETTINGS_BLOCK_SIZE = 2048;
inline constexpr size_t SETTINGS_PATCH_OFFSET = 28;
inline constexpr size_t SETTINGS_MAJOR_OFFSET = 32;
inline constexpr size_t SETTINGS_MINOR_OFFSET = 36;
inline constexpr size_t SETTINGS_LANGUAGE_OFFSET = 48;

struct SettingsBlock {
  uint8_t bytes[SETTINGS_BLOCK_SIZE];
};

// The one block of the process, all zero at start.
extern SettingsBlock settingsBlock;

VersionTriple InstalledVersion();
void SetInstalledVersion(const VersionTriple& version);
// The language value: LANGUAGE_CHINESE (2052) selects Chinese, anything else English.
uint32_t SettingsLanguage();
