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

// The bits of a literal `byte` after `previous`; right after a match also in
// the context of the byte at the last distance, which `byteAtLastDistance()`
// gives (asked only then: it may have to be read back).
template <class Coder, class ByteAtLastDistance>
void CodeLiteral(Coder& coder, DeltaModels& models, const ItemHistory& history, uint32_t positionState,
                 uint8_t byte, uint8_t previous, ByteAtLastDistance byteAtLastDistance) {
  coder.Bit(models.isMatch[history.state][positionState], 0);
  if (history.state < ITEM_STATES_LITERAL) {
    models.literal.Code(coder, byte, previous);
  } else {
    models.literal.CodeMatched(coder, byte, previous, byteAtLastDistance());
  }
}

// The bits of a match of `distance` and `length` (of length 1: the short
// repeat at the last distance).
template <class Coder>
void CodeMatch(Coder& coder, DeltaModels& models, const ItemHistory& history, uint32_t positionState,
               uint64_t length, uint64_t distance) {
  const uint32_t state = history.state;
  coder.Bit(models.isMatch[state][positionState], 1);
  const int index = length == 1 ? 0 : RepeatIndexOf(history, distance);
  if (index >= 0) {
    coder.Bit(models.isRepeat[state], 1);
    coder.Bit(models.isRepeat0[state], index != 0);
    if (index == 0) {
      coder.Bit(models.isRepeat0Long[state][positionState], length != 1);
    } else {
      coder.Bit(models.isRepeat1[state], index != 1);
      if (index != 1) coder.Bit(models.isRepeat2[state], index != 2);
    }
    if (length != 1) models.repeatLength.Code(coder, length, positionState);
    return;
  }
  coder.Bit(models.isRepeat[state], 0);
  coder.Bit(models.isCopy[state], 0);
  const bool near = NearIsCheaper(models, history, distance, length);
  coder.Bit(models.isNear[state], near);
  models.matchLength.Code(coder, length, positionState);
  uint64_t change = 0;
  if (near && NearChangeOf(history, distance, change)) {
    models.nearChange.Code(coder, change);
  } else {
    models.distance.Code(coder, distance, DistanceLengthState(length));
  }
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
