/*
 * The release state the vendor sets with `announce`, `push`, `halt` and
 * `resume`, kept in the database so that every instance answers alike and
 * a change needs no restart. There is one release per language lane: the
 * updater's language decides its lane (2052: Chinese; any other value:
 * English, as the updater picks its object store).
 *
 * A release is a version notice or a pushed executable, with the share of
 * hellos it is given (in steps of 0.01 %) and a halt switch. The others in
 * the lane, and everyone while it is halted, are told "no new version" (a
 * notice of 0.0.0, which no updater installs). A lane with no release gets
 * no answer, as a server that only records.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Lane : uint8_t { English = 0, Chinese = 1 };
inline constexpr int LANE_COUNT = 2;
inline constexpr uint16_t CHINESE_LANGUAGE = 2052;
inline constexpr uint32_t FULL_ROLLOUT = 10000;  // percentages are kept in 0.01 %

enum class ReleaseKind : uint8_t { Notice, Push };

struct Release {
  ReleaseKind kind = ReleaseKind::Notice;
  uint32_t major = 0, minor = 0, patch = 0;
  uint32_t sizeThousandthsMiB = 0;          // notice: the size field
  std::vector<uint8_t> pushFile;            // push: the executable
  uint32_t percentHundredths = FULL_ROLLOUT;
  bool halted = false;
};

struct ReleaseTable {
  std::optional<Release> lanes[LANE_COUNT];
  uint64_t revision = 0;  // grows with every change, from any instance
};

const char* LaneName(Lane lane);  // "en", "zh"
bool ParseLane(const std::string& text, Lane& lane);
Lane LaneOfLanguage(uint16_t language);
// "12.34" (0 to 100, at most two decimals) as hundredths of a percent.
bool ParsePercent(const std::string& text, uint32_t& hundredths);
// Hundredths of a percent as text: 1234 -> "12.34".
std::string PercentText(uint32_t hundredths);
