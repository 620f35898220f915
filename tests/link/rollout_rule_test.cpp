/*
 * The staged rollout rule: over many varied machines a percentage gives
 * that share within half a point; a machine's verdict is stable, widening
 * only adds machines, and each release picks its own share. And the
 * percentages the vendor types.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "profile/machine_profile.h"
#include "records/release_state.h"
#include "rollout/rollout_rule.h"

namespace {

constexpr int MACHINES = 100000;

// Machines as the field has them: a few processor shapes and vendors, many
// memory sizes and public addresses, two languages.
std::vector<std::vector<uint8_t>> VariedProfiles(uint32_t seed) {
  std::mt19937 random(seed);  // 32-bit results, printed with %u below
  const char* vendors[] = {"GenuineIntel", "AuthenticAMD", "CentaurHauls"};
  std::vector<std::vector<uint8_t>> profiles;
  for (int i = 0; i < MACHINES; ++i) {
    MachineProfile machine{};
    machine.nProcCount = 1 + random() % 2;
    machine.nLogicalCount = 2u << (random() % 5);
    machine.nClockMHz = 1600 + 100 * (random() % 30);
    machine.nMemoryMB = 1024 * (2 + random() % 62);
    unsigned octets[4] = {1 + static_cast<unsigned>(random() % 223),
                          static_cast<unsigned>(random() % 256),
                          static_cast<unsigned>(random() % 256),
                          1 + static_cast<unsigned>(random() % 254)};
    std::snprintf(machine.szPublicAddr, sizeof machine.szPublicAddr, "%u.%u.%u.%u", octets[0],
                  octets[1], octets[2], octets[3]);
    std::snprintf(machine.szCpuVendor, sizeof machine.szCpuVendor, "%s", vendors[random() % 3]);
    machine.byOsMajor = 5 + random() % 6;
    machine.byOsMinor = random() % 4;
    machine.wLanguage = random() % 3 == 0 ? CHINESE_LANGUAGE : 1033;
    std::vector<uint8_t> bytes(MACHINE_PROFILE_SIZE);
    std::memcpy(bytes.data(), &machine, bytes.size());
    profiles.push_back(std::move(bytes));
  }
  return profiles;
}

Release Notice(uint32_t major, uint32_t minor, uint32_t patch) {
  Release release;
  release.major = major;
  release.minor = minor;
  release.patch = patch;
  return release;
}

TEST(RolloutRule, APercentageGivesThatShareOfVariedMachines) {
  auto profiles = VariedProfiles(20261216);
  uint64_t key = ReleaseKey(Notice(1, 2, 5));
  struct Case {
    uint32_t hundredths;
    double expected;   // percent
    double tolerance;  // percentage points
  };
  for (Case c : {Case{0, 0, 0}, Case{1, 0.01, 0.02}, Case{100, 1, 0.15}, Case{1000, 10, 0.5},
                 Case{5000, 50, 0.75}, Case{FULL_ROLLOUT, 100, 0}}) {
    SCOPED_TRACE(PercentText(c.hundredths) + " %");
    int chosen = 0;
    for (const auto& profile : profiles) {
      chosen += ChosenForRelease(profile.data(), key, c.hundredths) ? 1 : 0;
    }
    EXPECT_NEAR(100.0 * chosen / MACHINES, c.expected, c.tolerance);
  }
}

TEST(RolloutRule, VerdictsAreStableWideningOnlyAddsAndEachReleaseChoosesAfresh) {
  auto profiles = VariedProfiles(7);
  uint64_t first = ReleaseKey(Notice(1, 2, 5));
  uint64_t second = ReleaseKey(Notice(1, 2, 6));
  int inBoth = 0, inFirst = 0;
  for (const auto& profile : profiles) {
    bool narrow = ChosenForRelease(profile.data(), first, 100);
    EXPECT_EQ(RolloutBucket(profile.data(), first), RolloutBucket(profile.data(), first));
    if (narrow) {
      EXPECT_TRUE(ChosenForRelease(profile.data(), first, 1000)) << "1 % lies inside 10 %";
    }
    bool wide = ChosenForRelease(profile.data(), first, 1000);
    inFirst += wide ? 1 : 0;
    inBoth += wide && ChosenForRelease(profile.data(), second, 1000) ? 1 : 0;
  }
  // Independent choices overlap in about 10 % of the first release's 10 %.
  EXPECT_NEAR(100.0 * inBoth / inFirst, 10, 1.5);
}

TEST(RolloutRule, BytesAfterATextFieldsEndDoNotMoveTheMachine) {
  MachineProfile machine{};
  std::strcpy(machine.szPublicAddr, "203.0.113.9");
  std::strcpy(machine.szCpuVendor, "GenuineIntel");
  std::vector<uint8_t> clean(MACHINE_PROFILE_SIZE), noisy(MACHINE_PROFILE_SIZE);
  std::memcpy(clean.data(), &machine, clean.size());
  machine.szPublicAddr[14] = 'x';
  machine.szCpuVendor[40] = 'y';
  machine.reserved108[3] = 9;
  std::memcpy(noisy.data(), &machine, noisy.size());
  uint64_t key = ReleaseKey(Notice(3, 0, 0));
  EXPECT_EQ(RolloutBucket(clean.data(), key), RolloutBucket(noisy.data(), key));
}

TEST(ReleaseState, PercentagesAreReadInHundredths) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t hundredths;
  };
  const Case cases[] = {
      {"0", true, 0},        {"100", true, 10000}, {"12.5", true, 1250}, {"0.01", true, 1},
      {"7.05", true, 705},   {"100.00", true, 10000}, {"100.01", false, 0}, {"0.001", false, 0},
      {"", false, 0},        {"5.", false, 0},     {".5", false, 0},     {"-1", false, 0},
      {"1e2", false, 0},     {"1000", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t hundredths = 0;
    EXPECT_EQ(ParsePercent(c.text, hundredths), c.valid);
    if (c.valid) {
      EXPECT_EQ(hundredths, c.hundredths);
      EXPECT_EQ(ParsePercent(PercentText(hundredths), hundredths), true);
      EXPECT_EQ(hundredths, c.hundredths) << "printed and read back";
    }
  }
}

}  // namespace
