/*
 * Filling the MachineProfile.
 *
 * FillMachineProfile runs on the main thread at start-up, before the settings
 * are loaded (their defaults read nLogicalCount). It clears the record, then
 * stores the processor topology, memory, the processor vendor, the clock rate
 * and the operating-system version. wLanguage is set by the settings load,
 * szPublicAddr by the worker through StorePublicAddress.
 *
 * The small conversions are separate functions so each can be checked with
 * fed-in values.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cpu.h"
#include "profile/machine_profile.h"

// Steps 1-8 of the record's filling, on `machineProfile`. Leaves the calling
// thread pinned to one processor (see processor_topology.h).
void FillMachineProfile();

// Total physical memory in MiB, low 32 bits; 0 when the query failed.
uint32_t MemoryMegabytes(std::optional<uint64_t> totalBytes);

// The 12 vendor characters of CPUID leaf 0 (EBX, EDX, ECX), zeros after them.
void StoreCpuVendor(MachineProfile& profile, const platform::CpuidResult& leaf0);

// byOsMajor and byOsMinor from v = major * 10 + minor (32-bit arithmetic):
// v / 10 and v % 10, each cut to 8 bits. For minor versions below 10 these
// are simply the major and minor numbers.
void StoreOsVersion(MachineProfile& profile, uint32_t major, uint32_t minor);

// The public address text, or NO_PUBLIC_ADDRESS when there is none or it is
// longer than 15 characters (it would not fit with its terminator; a cut
// address would be a wrong one). A text over 15 characters first loses its
// trailing spaces (the line end after an address becomes spaces) and is
// refused only when it is still too long. The rest of the field is zero.
void StorePublicAddress(MachineProfile& profile, const std::optional<std::string>& address);
