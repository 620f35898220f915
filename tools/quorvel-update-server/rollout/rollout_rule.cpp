/*
 * The staged rollout rule (see rollout_rule.h).
 */
#include "rollout/rollout_rule.h"

#include <bit>
#include <cstring>

#include "profile/machine_profile.h"

// Profiles are decoded by laying the bytes over the record: little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// FNV-1a, 64 bits: simple, and every byte moves the whole state.
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

uint64_t Mix(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * FNV_PRIME;
  }
  return hash;
}

// The splitmix64 finaliser: FNV's low bits alone are not uniform enough for
// a bucket taken modulo 10000.
uint64_t Finish(uint64_t hash) {
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
  return hash ^ (hash >> 31);
}

}  // namespace

uint32_t RolloutBucket(const uint8_t* profile, uint64_t releaseKey) {
  MachineProfile machine;
  std::memcpy(&machine, profile, sizeof machine);
  uint64_t hash = Mix(FNV_OFFSET, &releaseKey, sizeof releaseKey);
  hash = Mix(hash, &machine.nProcCount, sizeof machine.nProcCount);
  hash = Mix(hash, &machine.nLogicalCount, sizeof machine.nLogicalCount);
  hash = Mix(hash, &machine.nClockMHz, sizeof machine.nClockMHz);
  hash = Mix(hash, &machine.nMemoryMB, sizeof machine.nMemoryMB);
  // Text fields up to their first zero: bytes after it are not the machine's.
  hash = Mix(hash, machine.szPublicAddr, strnlen(machine.szPublicAddr, sizeof machine.szPublicAddr));
  hash = Mix(hash, machine.szCpuVendor, strnlen(machine.szCpuVendor, sizeof machine.szCpuVendor));
  hash = Mix(hash, &machine.byOsMajor, sizeof machine.byOsMajor);
  hash = Mix(hash, &machine.byOsMinor, sizeof machine.byOsMinor);
  hash = Mix(hash, &machine.wLanguage, sizeof machine.wLanguage);
  return static_cast<uint32_t>(Finish(hash) % FULL_ROLLOUT);
}

bool ChosenForRelease(const uint8_t* profile, uint64_t releaseKey, uint32_t percentHundredths) {
  return RolloutBucket(profile, releaseKey) < percentHundredths;
}

uint64_t ReleaseKey(const Release& release) {
  if (release.kind == ReleaseKind::Push) {
    return Finish(Mix(FNV_OFFSET, release.pushFile.data(), release.pushFile.size()));
  }
  uint32_t version[3] = {release.major, release.minor, release.patch};
  return Finish(Mix(FNV_OFFSET, version, sizeof version));
}
