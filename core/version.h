/*
 * VersionTriple: an application version, major.minor.patch.
 */
#pragma once

#include <cstdint>

struct VersionTriple {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

// Versions rank by (major × 100 + minor) × 10000 + patch, computed in 32-bit
// arithmetic that wraps, and compared as signed numbers. The weights do not
// bound minor or patch: 1.100.0 ranks equal to 2.0.0.
inline int32_t VersionRank(const VersionTriple& version) {
  uint32_t rank = (version.major * 100u + version.minor) * 10000u + version.patch;
  return static_cast<int32_t>(rank);
}
