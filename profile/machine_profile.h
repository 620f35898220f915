/*
 * MachineProfile: the 164-byte record the updater sends to the update server
 * in its hello. Little-endian, laid out exactly as the server reads it; every
 * offset is checked at compile time below.
 *
 * Filled on the main thread during start-up (everything but szPublicAddr,
 * before the settings are loaded; wLanguage right after), completed with
 * szPublicAddr by the worker before the link starts, then only read.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t MACHINE_PROFILE_SIZE = 164;
inline constexpr size_t PUBLIC_ADDRESS_SIZE = 16;   // at most 15 characters and a zero
inline constexpr size_t CPU_VENDOR_SIZE = 64;
inline constexpr uint8_t PROFILE_TAG = 2;
// Stored when the public address lookup yields nothing usable.
inline constexpr char NO_PUBLIC_ADDRESS[] = "0.0.0.0";

#pragma pack(push, 1)
struct MachineProfile {
  uint32_t nProcCount;                 // distinct processor packages
  uint32_t nLogicalCount;              // logical processors
  uint32_t nClockMHz;                  // processor clock rate
  uint32_t nMemoryMB;                  // total physical memory in MiB
  uint32_t reserved16;                 // always 0
  char szPublicAddr[PUBLIC_ADDRESS_SIZE];
  char szCpuVendor[CPU_VENDOR_SIZE];   // CPUID leaf 0: EBX, EDX, ECX, then zeros
  uint8_t byTag;                       // always PROFILE_TAG
  uint8_t reserved101[3];
  uint8_t byOsMajor;
  uint8_t byOsMinor;
  uint16_t wLanguage;                  // low 16 bits of the settings language
  uint8_t reserved108[56];
};
#pragma pack(pop)

static_assert(sizeof(MachineProfile) == MACHINE_PROFILE_SIZE);
static_assert(offsetof(MachineProfile, nProcCount) == 0);
static_assert(offsetof(MachineProfile, nLogicalCount) == 4);
static_assert(offsetof(MachineProfile, nClockMHz) == 8);
static_assert(offsetof(MachineProfile, nMemoryMB) == 12);
static_assert(offsetof(MachineProfile, reserved16) == 16);
static_assert(offsetof(MachineProfile, szPublicAddr) == 20);
static_assert(offsetof(MachineProfile, szCpuVendor) == 36);
static_assert(offsetof(MachineProfile, byTag) == 100);
static_assert(offsetof(MachineProfile, reserved101) == 101);
static_assert(offsetof(MachineProfile, byOsMajor) == 104);
static_assert(offsetof(MachineProfile, byOsMinor) == 105);
static_assert(offsetof(MachineProfile, wLanguage) == 106);
static_assert(offsetof(MachineProfile, reserved108) == 108);

// The one profile of the process, all zero at start.
extern MachineProfile machineProfile;
