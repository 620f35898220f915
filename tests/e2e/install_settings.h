/*
 * The settings a test install starts with: the plaintext block a user's
 * config.cfg holds, which the build's quorvel-settings encrypts into place.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "core/version.h"

namespace e2e {

// The 2048-byte settings block of an install of `version` in `language`;
// every other byte is 0x5A, which Update.exe must carry through unchanged.
std::vector<uint8_t> SettingsPlaintext(const VersionTriple& version, uint32_t language);

}  // namespace e2e
