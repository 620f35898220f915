/*
 * Filling the MachineProfile (see profile_fill.h).
 */
#include "profile/profile_fill.h"

#include <cstring>

#include "profile/clock_probe.h"
#include "profile/processor_topology.h"

namespace {

constexpr unsigned BYTES_PER_MIB_SHIFT = 20;
constexpr size_t CPU_VENDOR_LENGTH = 12;  // EBX, EDX, ECX of leaf 0

// Shifting fixes the byte order whatever the host's own: 0x756E6547 is stored as 47 65 6E 75, the
// text "Genu". Writes four bytes and no terminator.
void PutLittleEndian(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::optional<uint64_t> QueryTotalMemory() {
  uint64_t bytes = 0;
  if (!platform::TotalPhysicalMemory(bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

uint32_t MemoryMegabytes(std::optional<uint64_t> totalBytes) {
  if (!totalBytes) {
    return 0;
  }
  // A partial MiB is dropped: one byte less than 16 GiB gives 16383.
  return static_cast<uint32_t>(*totalBytes >> BYTES_PER_MIB_SHIFT);
}

void StoreCpuVendor(MachineProfile& profile, const platform::CpuidResult& leaf0) {
  static_assert(CPU_VENDOR_LENGTH < CPU_VENDOR_SIZE, "the vendor text keeps its terminator");
  // Clearing the whole field first terminates the text, as the three writes below fill only bytes
  // 0 to 11.
  std::memset(profile.szCpuVendor, 0, sizeof profile.szCpuVendor);
  PutLittleEndian(profile.szCpuVendor + 0, leaf0.ebx);
  PutLittleEndian(profile.szCpuVendor + 4, leaf0.edx);
  PutLittleEndian(profile.szCpuVendor + 8, leaf0.ecx);
}

void StoreOsVersion(MachineProfile& profile, uint32_t major, uint32_t minor) {
  // Version 6.1 becomes 61 and splits into 6 and 1. A minor of 10 or more carries into the major:
  // 5.12 becomes 62, stored as 6 and 2.
  const uint32_t combined = major * 10 + minor;  // wraps like the 32-bit original
  profile.byOsMajor = static_cast<uint8_t>(combined / 10);
  profile.byOsMinor = static_cast<uint8_t>(combined - 10 * (combined / 10));
}

void StorePublicAddress(MachineProfile& profile, const std::optional<std::string>& address) {
  std::memset(profile.szPublicAddr, 0, sizeof profile.szPublicAddr);
  std::string text = address.value_or(NO_PUBLIC_ADDRESS);
  // The page's line end after the address has become spaces: those do not
  // make an address too long. A text that fits is kept exactly as it came.
  if (text.size() >= PUBLIC_ADDRESS_SIZE) {
    // For a text of spaces alone the search returns npos, and npos + 1 wraps to 0, so everything
    // is erased and the field stays empty.
    text.erase(text.find_last_not_of(' ') + 1);
  }
  if (text.size() >= PUBLIC_ADDRESS_SIZE) {
    text = NO_PUBLIC_ADDRESS;
  }
  // At most 15 bytes are left here, so the last byte keeps its zero from the memset.
  std::memcpy(profile.szPublicAddr, text.data(), text.size());
}

void FillMachineProfile() {
  std::memset(&machineProfile, 0, sizeof machineProfile);
  // Must follow the memset, since it writes its counts straight into machineProfile, and precede
  // the vendor and clock readings, which then run on the processor it leaves the thread pinned to.
  ProbeTopology();
  const uint32_t memoryMB = MemoryMegabytes(QueryTotalMemory());
  StoreCpuVendor(machineProfile, platform::Cpuid(CPUID_VENDOR_LEAF));
  machineProfile.nClockMHz = static_cast<uint32_t>(MeasureClockMHz());
  machineProfile.nMemoryMB = memoryMB;
  machineProfile.reserved16 = 0;
  machineProfile.byTag = PROFILE_TAG;
  uint32_t major = 0;
  uint32_t minor = 0;
  platform::OperatingSystemVersion(major, minor);  // 0.0 when unreadable
  StoreOsVersion(machineProfile, major, minor);
}
