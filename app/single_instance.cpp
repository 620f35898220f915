/*
 * The single-instance rule on the platform's process snapshot (see
 * single_instance.h).
 */
#include "app/single_instance.h"

#include <algorithm>

namespace {

// Takes one process snapshot and lets the caller run unless another live updater in it comes
// earlier by start time, then id.
bool IsLiveUpdater(const platform::ProcessEntry& process) {
  return !process.exited && process.name == UPDATER_EXECUTABLE_NAME;
}

// The order of the rule: earlier start first, then lower id.
bool StartsBefore(const platform::ProcessEntry& a, const platform::ProcessEntry& b) {
  // With both started at 500, id 40 precedes id 72, so two copies never each yield to the other.
  return a.startTime != b.startTime ? a.startTime < b.startTime : a.id < b.id;
}

}  // namespace

bool IsOldestUpdater(const std::vector<platform::ProcessEntry>& snapshot, uint32_t selfId) {
  auto self = std::find_if(snapshot.begin(), snapshot.end(),
                           [selfId](const platform::ProcessEntry& process) { return process.id == selfId; });
  // Without its own entry the caller has no start time to compare, so it may run.
  if (self == snapshot.end()) {
    return true;
  }
  return std::none_of(snapshot.begin(), snapshot.end(), [&](const platform::ProcessEntry& other) {
    return other.id != selfId && IsLiveUpdater(other) && StartsBefore(other, *self);
  });
}

bool MayRunBesideOtherUpdaters() {
  std::vector<platform::ProcessEntry> snapshot;
  // A failed snapshot permits the run instead of blocking it.
  if (!platform::SnapshotProcesses(snapshot)) {
    return true;
  }
  return IsOldestUpdater(snapshot, platform::CurrentProcessId());
}
