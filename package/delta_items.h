/*
 * What one item of a delta body hands to the next, the same on both sides:
 * the kind of the items before (the models' state), the last four
 * distances (which a repeat names by index), and the alignment, the
 * distance of the latest item whose source lay in the old file (which near
 * matches and copies are coded against: where the new file runs alongside
 * the old one, that distance changes little).
 *
 * Distances count back from the next byte to make through the new file
 * made so far and on into the old file, whose bytes come first: at new
 * position p, distance d names position oldSize + p - d of that sequence,
 * an old byte when it is below oldSize. The history starts aligned: every
 * distance is oldSize, the old byte at the new byte's own position.
 */
#pragma once

#include <cstdint>

#include "package/delta_models.h"

inline constexpr int ITEM_REPEATS = 4;

struct ItemHistory {
  uint32_t state = 0;
  uint64_t repeats[ITEM_REPEATS];
  uint64_t alignment;

  explicit ItemHistory(uint64_t oldSize) : alignment(oldSize) {
    for (uint64_t& distance : repeats) distance = oldSize;
  }

  void Literal() { state = AfterLiteral(state); }

  // A match or a copy from `distance` back, which starts in the old file
  // when `fromOld`.
  void NewDistance(uint64_t distance, bool fromOld) {
    for (int k = ITEM_REPEATS - 1; k > 0; --k) repeats[k] = repeats[k - 1];
    repeats[0] = distance;
    if (fromOld) alignment = distance;
    state = AfterMatch(state);
  }

  // A repeat of distance `index` (0 .. 3), which moves to the front.
  void Repeated(int index, bool fromOld) {
    const uint64_t distance = repeats[index];
    for (int k = index; k > 0; --k) repeats[k] = repeats[k - 1];
    repeats[0] = distance;
    if (fromOld) alignment = distance;
    state = AfterRepeat(state);
  }

  void ShortRepeated(bool fromOld) {
    if (fromOld) alignment = repeats[0];
    state = AfterShortRepeat(state);
  }
};
