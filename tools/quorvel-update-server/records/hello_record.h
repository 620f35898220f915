/*
 * One received hello as the server keeps it until the store has written it:
 * when it came, from which address, and the 164 profile bytes exactly as
 * they arrived. Every storage engine writes these and nothing else, so the
 * link handling never knows which engine is behind the store.
 */
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "profile/machine_profile.h"

struct HelloRecord {
  std::time_t receivedAt = 0;  // seconds since 1970, UTC
  std::string peerAddress;     // dotted IPv4 text of the connection's peer
  std::array<uint8_t, MACHINE_PROFILE_SIZE> profile{};
};

// `receivedAt` as ISO 8601 UTC with a Z ("2026-12-16T18:04:05Z"); both
// engines store this text form, which PostgreSQL also reads as a timestamp.
std::string UtcText(std::time_t seconds);
