/*
 * What the console shows of the fleet, as the storage engines read it from
 * the database that every instance shares:
 *
 *   - each instance's live counts, which the instance itself publishes about
 *     once a second (InstancePresence); a row not refreshed for
 *     PRESENCE_STALE_SECONDS belongs to an instance that is gone;
 *   - the mix of the machines whose hellos were recorded in the last
 *     FLEET_WINDOW_HOURS hours, and those hellos hour by hour;
 *   - the release state of both lanes.
 *
 * The engines fill it with plain counts; the console gives them labels.
 */
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "records/release_state.h"

inline constexpr int FLEET_WINDOW_HOURS = 24;
inline constexpr int64_t PRESENCE_STALE_SECONDS = 5;  // five missed refreshes
inline constexpr size_t INSTANCE_NAME_MAX = 64;
// Memory classes of the profile mix: below 2 GiB, 2 to 4 GiB, ..., 64 GiB and
// more (storage/fleet_queries.h sorts machines by these bounds).
inline constexpr uint32_t MEMORY_CLASS_LIMITS_MIB[] = {2048, 4096, 8192, 16384, 32768, 65536};
inline constexpr int MEMORY_CLASSES = 7;

// One instance's own view of its updaters, published to the database.
struct InstancePresence {
  std::string name;          // --instance-name, unique in the fleet
  std::time_t startedAt = 0;
  uint32_t connected[LANE_COUNT] = {0, 0};  // greeted updaters still connected, per lane
  uint32_t awaitingHello = 0;               // connections that have not said hello yet
  uint64_t hellosRecorded = 0;              // since this instance started
};

struct InstanceRow {
  InstancePresence presence;
  int64_t secondsSinceSeen = 0;  // by the database's clock
  bool live() const { return secondsSinceSeen <= PRESENCE_STALE_SECONDS; }
};

// A value and how many recent hellos carried it.
struct ValueCount {
  int64_t value = 0;
  uint64_t count = 0;
};
struct TextCount {
  std::string text;
  uint64_t count = 0;
};

struct FleetView {
  std::string database;                // where it was read, without a password
  std::vector<InstanceRow> instances;  // by name
  // Of the hellos recorded in the window:
  std::vector<ValueCount> osVersions;  // value: major * 256 + minor
  std::vector<TextCount> cpuVendors;
  std::vector<ValueCount> memoryClasses;  // value: index of the class
  std::vector<ValueCount> logicalProcessors;
  // hourly[i]: hellos of the hour starting at windowStart + i hours; the last
  // entry is the current hour.
  std::array<uint64_t, FLEET_WINDOW_HOURS> hourly{};
  std::time_t windowStart = 0;  // UTC, on an hour
  uint64_t hellosTotal = 0;     // every hello the database holds
  ReleaseTable releases;
};

// The start of the window that ends with the hour holding `now`.
std::time_t FleetWindowStart(std::time_t now);
