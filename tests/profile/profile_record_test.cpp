/*
 * The 164-byte profile record: the conversions into it with fed-in values,
 * and the record this machine produces, decoded byte by byte and checked
 * against the sources a person would consult.
 */
#include "profile/profile_fill.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "kernel_facts.h"
#include "profile/machine_profile.h"

namespace {

MachineProfile Garbage() {
  MachineProfile profile;
  std::memset(&profile, 0xAA, sizeof profile);
  return profile;
}

// ---- conversions ------------------------------------------------------------

struct OsCase {
  uint32_t major, minor;
  uint8_t byOsMajor, byOsMinor;
};

TEST(OsVersion, GoesThroughMajorTimesTenPlusMinor) {
  const OsCase cases[] = {
      {6, 1, 6, 1},      // Windows 7
      {10, 0, 10, 0},    // Windows 10
      {6, 9, 6, 9},
      {0, 0, 0, 0},
      {6, 18, 7, 8},     // minor of 10 or more spills into the major
      {300, 0, 44, 0},   // 300 cut to 8 bits
      {429496729, 6, 0, 0},  // 4294967296 wraps to 0 in 32 bits
  };
  for (const OsCase& row : cases) {
    MachineProfile profile = Garbage();
    StoreOsVersion(profile, row.major, row.minor);
    EXPECT_EQ(profile.byOsMajor, row.byOsMajor) << row.major << "." << row.minor;
    EXPECT_EQ(profile.byOsMinor, row.byOsMinor) << row.major << "." << row.minor;
  }
}

TEST(MemoryMegabytes, ShiftsBytesToMiBAndKeepsTheLow32Bits) {
  EXPECT_EQ(MemoryMegabytes(uint64_t{8} << 30), 8192u);
  EXPECT_EQ(MemoryMegabytes(std::nullopt), 0u);
  EXPECT_EQ(MemoryMegabytes((uint64_t{1} << 20) - 1), 0u);
  EXPECT_EQ(MemoryMegabytes((uint64_t{1} << 52) + (uint64_t{3} << 20)), 3u);
}

TEST(CpuVendor, StoresEbxEdxEcxThenZeros) {
  MachineProfile profile = Garbage();
  // "GenuineIntel" as leaf 0 returns it.
  StoreCpuVendor(profile, platform::CpuidResult{0xD, 0x756E6547, 0x6C65746E, 0x49656E69});
  const auto* bytes = reinterpret_cast<const unsigned char*>(&profile);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 36), 12), "GenuineIntel");
  for (int i = 48; i < 100; ++i) {
    EXPECT_EQ(bytes[i], 0) << "byte " << i;
  }
}

struct AddressCase {
  const char* name;
  std::optional<std::string> address;
  std::string stored;
};

TEST(PublicAddress, StoresUsableTextsAndTheDefaultOtherwise) {
  const AddressCase cases[] = {
      {"Address", "203.0.113.7", "203.0.113.7"},
      {"FifteenCharacters", "255.255.255.255", "255.255.255.255"},
      // A cut address would be a wrong one.
      {"SixteenCharacters", "255.255.255.2550", "0.0.0.0"},
      {"LongText", "2001:db8::1 somewhere far away", "0.0.0.0"},
      {"Nothing", std::nullopt, "0.0.0.0"},
      {"Empty", "", ""},
      // The page's CR LF after the address comes as two spaces: an address
      // that fits is kept as it came; a longer text loses its trailing
      // spaces before it is judged too long.
      {"ShortAddressWithLineEnd", "1.2.3.4  ", "1.2.3.4  "},
      {"FourteenAndLineEnd", "100.100.100.10  ", "100.100.100.10"},
      {"FifteenAndLineEnd", "255.255.255.255  ", "255.255.255.255"},
      {"SixteenAndLineEnd", "255.255.255.2550  ", "0.0.0.0"},
      {"OnlySpaces", std::string(20, ' '), ""},
      {"InnerSpacesStay", "1.2.3.4 Beijing  ", "1.2.3.4 Beijing"},
  };
  for (const AddressCase& row : cases) {
    MachineProfile profile = Garbage();
    StorePublicAddress(profile, row.address);
    std::string expected = row.stored;
    expected.resize(PUBLIC_ADDRESS_SIZE, '\0');
    EXPECT_EQ(std::string(profile.szPublicAddr, PUBLIC_ADDRESS_SIZE), expected) << row.name;
    EXPECT_EQ(profile.byTag, 0xAA) << row.name << ": nothing beyond the field changes";
  }
}

// ---- the record of this machine ---------------------------------------------

uint32_t U32At(const unsigned char* bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

void ExpectZeros(const unsigned char* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    EXPECT_EQ(bytes[i], 0) << "byte " << i;
  }
}

TEST(RealRecord, EveryFieldMatchesItsSource) {
  // Filled on a thread of its own: the probe pins the thread it runs on.
  std::memset(&machineProfile, 0xAA, sizeof machineProfile);
  std::thread([] { FillMachineProfile(); }).join();
  unsigned char bytes[MACHINE_PROFILE_SIZE];
  std::memcpy(bytes, &machineProfile, sizeof bytes);

  const uint32_t logical = U32At(bytes, 4);
  EXPECT_EQ(logical, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(U32At(bytes, 0), 1u);
  EXPECT_LE(U32At(bytes, 0), logical);
  EXPECT_GT(U32At(bytes, 8), 0u) << "clock rate";
  std::optional<uint64_t> memTotal = kernel_facts::MemTotalKiB();
  ASSERT_TRUE(memTotal);
  EXPECT_EQ(U32At(bytes, 12), static_cast<uint32_t>(*memTotal >> 10));
  ExpectZeros(bytes, 16, 20);
  ExpectZeros(bytes, 20, 36);  // the address comes later, from the worker

  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  ASSERT_TRUE(__get_cpuid(0, &eax, &ebx, &ecx, &edx));
  char vendor[13] = {};
  std::memcpy(vendor + 0, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 36), 12), vendor);
  if (std::optional<std::string> vendorId = kernel_facts::CpuVendorId()) {
    EXPECT_EQ(*vendorId, vendor);
  }
  ExpectZeros(bytes, 48, 100);

  EXPECT_EQ(bytes[100], 2);
  ExpectZeros(bytes, 101, 104);
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(names.release, "%u.%u", &major, &minor), 2) << names.release;
  EXPECT_EQ(bytes[104], static_cast<uint8_t>((major * 10 + minor) / 10)) << names.release;
  EXPECT_EQ(bytes[105], static_cast<uint8_t>((major * 10 + minor) % 10)) << names.release;
  EXPECT_EQ(U32At(bytes, 104) >> 16, 0u) << "wLanguage is the settings' to set";
  ExpectZeros(bytes, 108, 164);
}

}  // namespace
