/*
 * The shift table from observed reference pairs: the most frequent shift of
 * each old target, runs of equal shift, and stray runs merged away.
 */
#include "delta_shifts.h"

#include <algorithm>

#include "package/delta_format.h"

namespace {

struct Observation {
  uint32_t oldTarget;
  int32_t shift;
};

// A range of old targets sharing one shift, and how many references back it.
struct ShiftRun {
  uint32_t firstTarget;
  int32_t shift;
  uint64_t support;
};

// A run backed by fewer references than this costs more as an entry (a
// few bytes) than its mispredictions would: measured on real releases,
// 16 gave the smallest deltas (2 gave 12 % larger ones).
constexpr uint64_t LEAST_SUPPORT = 16;
// Copies shorter than this do not place unreferenced old bytes.
constexpr uint64_t LEAST_UNREFERENCED_COPY = 256;

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint64_t Load64(const uint8_t* at) { return uint64_t{Load32(at)} | uint64_t{Load32(at + 4)} << 32; }

std::vector<Observation> ObserveCode(const uint8_t* old, uint64_t oldSize, const uint8_t* neu,
                                 uint64_t newSize, const std::vector<DeltaCommand>& commands,
                                 uint8_t kinds) {
  std::vector<Observation> seen;
  std::vector<ReferenceSlot> slots;
  uint64_t newAt = 0;
  for (const DeltaCommand& command : commands) {
    for (uint64_t done = 0; done < command.copyLength; done += DELTA_PREDICTION_CHUNK) {
      const uint64_t size = std::min<uint64_t>(DELTA_PREDICTION_CHUNK, command.copyLength - done);
      const uint8_t* chunk = old + command.oldStart + done;
      const uint64_t chunkNewAt = newAt + done;
      FindReferenceSlots(chunk, static_cast<size_t>(size), kinds, slots);
      for (const ReferenceSlot& slot : slots) {
        uint64_t oldTarget = 0;
        if (!OldTargetOf(chunk, slot, command.oldStart + done, oldSize, oldTarget)) continue;
        const uint64_t site = chunkNewAt + slot.at;
        if (neu[site - 1] != chunk[slot.at - 1]) continue;  // not the same instruction any more
        const int64_t newTarget = static_cast<int64_t>(site + 4) + static_cast<int32_t>(Load32(neu + site));
        if (newTarget < 0 || static_cast<uint64_t>(newTarget) > newSize) continue;
        seen.push_back({static_cast<uint32_t>(oldTarget), static_cast<int32_t>(newTarget - static_cast<int64_t>(oldTarget))});
      }
    }
    newAt += command.copyLength + command.extraLength;
  }
  return seen;
}

// One run per old target with its most frequent shift, then runs of equal
// shift joined.
std::vector<ShiftRun> RunsOf(std::vector<Observation>& seen) {
  std::sort(seen.begin(), seen.end(), [](const Observation& a, const Observation& b) {
    return a.oldTarget != b.oldTarget ? a.oldTarget < b.oldTarget : a.shift < b.shift;
  });
  std::vector<ShiftRun> runs;
  for (size_t k = 0; k < seen.size();) {
    size_t end = k;
    int32_t bestShift = seen[k].shift;
    uint64_t bestCount = 0;
    while (end < seen.size() && seen[end].oldTarget == seen[k].oldTarget) {
      size_t same = end;
      while (same < seen.size() && seen[same].oldTarget == seen[k].oldTarget && seen[same].shift == seen[end].shift) ++same;
      if (same - end > bestCount) {
        bestCount = same - end;
        bestShift = seen[end].shift;
      }
      end = same;
    }
    if (!runs.empty() && runs.back().shift == bestShift) {
      runs.back().support += end - k;
    } else {
      runs.push_back({seen[k].oldTarget, bestShift, end - k});
    }
    k = end;
  }
  return runs;
}

// Drops runs with less support than `least` into the run before them, and
// joins neighbours that then share a shift.
std::vector<ShiftRun> WithoutStrays(const std::vector<ShiftRun>& runs, uint64_t least) {
  std::vector<ShiftRun> kept;
  for (const ShiftRun& run : runs) {
    if (!kept.empty() && (run.support < least || run.shift == kept.back().shift)) {
      kept.back().support += run.shift == kept.back().shift ? run.support : 0;
      continue;
    }
    kept.push_back(run);
  }
  return kept;
}

std::vector<Observation> ObserveAddresses(const uint8_t* old, uint64_t oldSize, const uint8_t* neu,
                                          const std::vector<DeltaCommand>& commands, uint64_t base) {
  const uint64_t largestKey = std::min<uint64_t>(ADDRESS_KEY_LIMIT, 2 * oldSize);
  std::vector<Observation> seen;
  uint64_t newAt = 0;
  for (const DeltaCommand& command : commands) {
    for (uint64_t at = FirstAddressIn(command.oldStart); at + 8 <= command.copyLength; at += 8) {
      const uint64_t oldValue = Load64(old + command.oldStart + at);
      const uint64_t newValue = Load64(neu + newAt + at);
      if (oldValue < base || oldValue - base > largestKey) continue;
      const int64_t shift = static_cast<int64_t>(newValue - oldValue);
      if (shift <= -static_cast<int64_t>(DELTA_MAX_FILE_SIZE) || shift >= static_cast<int64_t>(DELTA_MAX_FILE_SIZE)) continue;
      seen.push_back({static_cast<uint32_t>(oldValue - base), static_cast<int32_t>(shift)});
    }
    newAt += command.copyLength + command.extraLength;
  }
  return seen;
}

std::vector<ShiftEntry> TableOf(std::vector<Observation>& seen) {
  std::vector<ShiftRun> runs = WithoutStrays(RunsOf(seen), LEAST_SUPPORT);
  for (uint64_t least = LEAST_SUPPORT * 2; runs.size() > DELTA_MAX_SHIFT_ENTRIES; least *= 2) {
    runs = WithoutStrays(runs, least);
  }
  std::vector<ShiftEntry> table;
  table.reserve(runs.size());
  for (const ShiftRun& run : runs) table.push_back({run.firstTarget, run.shift});
  return table;
}

int32_t ShiftIn(const std::vector<ShiftEntry>& table, uint64_t target) {
  const auto above = std::upper_bound(table.begin(), table.end(), target,
                                      [](uint64_t value, const ShiftEntry& e) { return value < e.firstTarget; });
  return above == table.begin() ? NO_PREDICTION : (above - 1)->shift;
}

// Old stretches that no reference points into (unwind tables, string
// tables) take the shift of the copy that moved them, so that the offsets
// that point there from elsewhere are predicted as well.
std::vector<ShiftEntry> WithUnreferencedCopies(const std::vector<ShiftEntry>& table,
                                               const std::vector<Observation>& sortedSeen,
                                               const std::vector<DeltaCommand>& commands) {
  struct Copy {
    uint64_t from;
    uint64_t to;
    int64_t shift;
  };
  std::vector<Copy> copies;
  uint64_t newAt = 0;
  for (const DeltaCommand& command : commands) {
    if (command.copyLength >= LEAST_UNREFERENCED_COPY) {
      copies.push_back({command.oldStart, command.oldStart + command.copyLength,
                        static_cast<int64_t>(newAt) - static_cast<int64_t>(command.oldStart)});
    }
    newAt += command.copyLength + command.extraLength;
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.from < b.from; });
  std::vector<ShiftEntry> merged = table;
  uint64_t placedTo = 0;
  for (const Copy& copy : copies) {
    if (copy.from < placedTo) continue;  // old bytes copied twice: the first copy stands
    const auto first = std::lower_bound(sortedSeen.begin(), sortedSeen.end(), copy.from,
                                        [](const Observation& o, uint64_t value) { return o.oldTarget < value; });
    if (first != sortedSeen.end() && first->oldTarget < copy.to) continue;  // referenced: observations decide
    merged.push_back({static_cast<uint32_t>(copy.from), static_cast<int32_t>(copy.shift)});
    merged.push_back({static_cast<uint32_t>(copy.to), ShiftIn(table, copy.to)});
    placedTo = copy.to;
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ShiftEntry& a, const ShiftEntry& b) { return a.firstTarget < b.firstTarget; });
  std::vector<ShiftEntry> result;
  for (const ShiftEntry& entry : merged) {
    if (!result.empty() && result.back().firstTarget == entry.firstTarget) {
      result.back() = entry;  // the copy's own entry over the table's at the same place
    } else if (result.empty() || result.back().shift != entry.shift) {
      result.push_back(entry);
    }
  }
  if (result.size() > DELTA_MAX_SHIFT_ENTRIES) return table;
  return result;
}

}  // namespace

std::vector<ShiftEntry> BuildCodeShiftTable(const uint8_t* old, uint64_t oldSize, const uint8_t* neu,
                                            uint64_t newSize, const std::vector<DeltaCommand>& commands,
                                            uint8_t kinds) {
  std::vector<Observation> seen = ObserveCode(old, oldSize, neu, newSize, commands, kinds);
  const std::vector<ShiftEntry> table = TableOf(seen);  // sorts `seen`
  return WithUnreferencedCopies(table, seen, commands);
}

std::vector<ShiftEntry> BuildAddressShiftTable(const uint8_t* old, uint64_t oldSize, const uint8_t* neu,
                                               const std::vector<DeltaCommand>& commands, uint64_t base) {
  std::vector<Observation> seen = ObserveAddresses(old, oldSize, neu, commands, base);
  return TableOf(seen);
}
