/*
 * How one match is coded, the same for the parser's prices and the
 * encoder's bits: a distance that is one of the last four is repeated (one
 * byte at the last distance is the short repeat); any other is named near
 * the alignment or anywhere, whichever the models price lower.
 */
#pragma once

#include <cstdint>

#include "delta_prices.h"
#include "package/delta_items.h"
#include "package/delta_models.h"

// Which of the last four distances `distance` is, or -1.
inline int RepeatIndexOf(const ItemHistory& history, uint64_t distance) {
  for (int k = 0; k < ITEM_REPEATS; ++k) {
    if (history.repeats[k] == distance) return k;
  }
  return -1;
}

// The change from the alignment that a near match codes, when it has one.
inline bool NearChangeOf(const ItemHistory& history, uint64_t distance, uint64_t& change) {
  const int64_t difference = static_cast<int64_t>(distance) - static_cast<int64_t>(history.alignment);
  change = ZigZag(difference);
  return change <= NUMBER_MAX;
}

// Whether a match of `distance` and `length` costs less named near the
// alignment than anywhere.
inline bool NearIsCheaper(DeltaModels& models, const ItemHistory& history, uint64_t distance, uint64_t length) {
  uint64_t change = 0;
  if (!NearChangeOf(history, distance, change)) return false;
  const uint32_t state = history.state;
  const uint32_t near = BitPrice(models.isNear[state], 1) + PriceOf(models.nearChange, change);
  const uint32_t anywhere =
      BitPrice(models.isNear[state], 0) + PriceOf(models.distance, distance, DistanceLengthState(length));
  return near < anywhere;
}

// The history after a match of `distance` and `length` from new position
// `at` (a literal is length 1 at distance 0), coded as above.
inline void AfterItem(ItemHistory& history, uint64_t oldSize, uint64_t at, uint64_t length, uint64_t distance) {
  if (distance == 0) {
    history.Literal();
    return;
  }
  const bool fromOld = oldSize + at - distance < oldSize;
  if (length == 1) {
    history.ShortRepeated(fromOld);
    return;
  }
  const int index = RepeatIndexOf(history, distance);
  if (index >= 0) {
    history.Repeated(index, fromOld);
  } else {
    history.NewDistance(distance, fromOld);
  }
}
