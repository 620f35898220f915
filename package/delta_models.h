/*
 * The adaptive models of the delta body, shared by the generator's encoder
 * and the updater's decoder so that both sides adapt in exactly the same
 * steps.
 *
 * Every model codes through a `Coder` with two operations:
 *   unsigned Bit(Probability& zero, unsigned bit)   codes one modelled bit
 *   uint32_t DirectBits(uint32_t value, int count)  codes `count` even bits
 * An encoder codes the bits it is given and returns them; a decoder ignores
 * them and returns what it decodes; the generator's price estimates sum what
 * the bits would cost. A model's code is therefore written once and serves
 * every direction.
 *
 * Probabilities are 11-bit estimates of a zero bit, moved 1/32 of the way
 * towards each coded bit (as LZMA's), so a model costs two bytes per context
 * and adapts within a few dozen symbols.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

using Probability = uint16_t;

inline constexpr int PROBABILITY_BITS = 11;
inline constexpr Probability PROBABILITY_ONE = 1u << PROBABILITY_BITS;
inline constexpr Probability PROBABILITY_HALF = PROBABILITY_ONE / 2;
inline constexpr int ADAPTATION_SHIFT = 5;

// A binary tree of modelled bits for symbols of `BITS` bits, most
// significant first: each bit is coded in the context of the bits above it.
template <int BITS>
struct BitTree {
  Probability zero[1u << BITS];

  BitTree() {
    for (Probability& p : zero) p = PROBABILITY_HALF;
  }

  template <class Coder>
  uint32_t Code(Coder& coder, uint32_t symbol) {
    uint32_t node = 1;
    for (int k = BITS - 1; k >= 0; --k) {
      node = (node << 1) | coder.Bit(zero[node], (symbol >> k) & 1);
    }
    return node - (1u << BITS);
  }
};

// `bits` bits of `symbol`, least significant first, each in the context of
// the bits below it (LZMA's reverse tree, for the low bits of distances).
template <class Coder>
uint32_t CodeReverse(Coder& coder, Probability* zero, int bits, uint32_t symbol) {
  uint32_t node = 1;
  uint32_t result = 0;
  for (int k = 0; k < bits; ++k) {
    const unsigned bit = coder.Bit(zero[node], (symbol >> k) & 1);
    node = (node << 1) | bit;
    result |= uint32_t{bit} << k;
  }
  return result;
}

// Whole numbers from 0 to NUMBER_MAX, coded as the bit length of value + 1
// (modelled) and the bits below its leading one: the upper MODELLED_BITS of
// them modelled per length, the rest even. Short numbers cost a few modelled
// bits; long ones cost their length in nearly even bits.
inline constexpr uint64_t NUMBER_MAX = 0xFFFFFFFFull;
inline constexpr uint32_t NUMBER_LENGTHS = 33;  // bit lengths of 1 .. 2^32
// A decoded number that no field accepts: the length tree held a length the
// format does not have.
inline constexpr uint64_t NUMBER_INVALID = ~uint64_t{0};

struct NumberModel {
  static constexpr int MODELLED_BITS = 4;
  BitTree<6> length;
  BitTree<MODELLED_BITS> high[NUMBER_LENGTHS];

  template <class Coder>
  uint64_t Code(Coder& coder, uint64_t value) {
    const uint64_t shifted = value + 1;  // 1 .. 2^32 for the numbers an encoder gives
    uint32_t bits = 0;                   // bits below the leading one
    while (bits < 63 && (shifted >> (bits + 1)) != 0) ++bits;
    bits = length.Code(coder, bits);
    if (bits >= NUMBER_LENGTHS) return NUMBER_INVALID;
    const uint32_t modelled = bits < MODELLED_BITS ? bits : MODELLED_BITS;
    const uint32_t even = bits - modelled;
    // The modelled bits walk the top levels of this length's own tree.
    const uint32_t top = static_cast<uint32_t>(shifted >> even) & ((1u << modelled) - 1);
    uint32_t node = 1;
    for (int k = static_cast<int>(modelled) - 1; k >= 0; --k) {
      node = (node << 1) | coder.Bit(high[bits].zero[node], (top >> k) & 1);
    }
    uint64_t result = (uint64_t{1} << modelled) | (node - (1u << modelled));
    if (even > 0) {
      const uint32_t low = static_cast<uint32_t>(shifted & ((uint64_t{1} << even) - 1));
      result = (result << even) | coder.DirectBits(low, static_cast<int>(even));
    }
    return result - 1;
  }
};

// The number of bits of `value` without its leading zeros (0 for 0), at
// most NUMBER_LENGTHS - 1 for the numbers a body holds.
inline uint32_t BitLength(uint64_t value) {
  uint32_t bits = 0;
  while (value != 0 && bits < NUMBER_LENGTHS - 1) {
    value >>= 1;
    ++bits;
  }
  return bits;
}

// Signed numbers of 32 bits through a NumberModel, zigzag-mapped so that
// small magnitudes of either sign stay short.
inline uint64_t ZigZag(int64_t value) {
  return value >= 0 ? static_cast<uint64_t>(value) << 1 : (static_cast<uint64_t>(-(value + 1)) << 1) | 1;
}
inline int64_t UnZigZag(uint64_t value) {
  return (value & 1) ? -static_cast<int64_t>(value >> 1) - 1 : static_cast<int64_t>(value >> 1);
}

// A shift table: its entry count, the gaps between first targets, whether
// an entry predicts, and the change of shift from the previous entry.
struct ShiftTableModels {
  NumberModel count;
  NumberModel gap;
  NumberModel shift;
  Probability predicts = PROBABILITY_HALF;
};

// ---- Matches: lengths, distances, literals (LZMA's models, widened) ----

// Contexts by the new position's low bits: records of 2, 4 or 8 bytes
// change their statistics with the position inside the record.
inline constexpr int POSITION_BITS = 2;
inline constexpr uint32_t POSITION_STATES = 1u << POSITION_BITS;
inline constexpr uint32_t MATCH_LENGTH_MIN = 2;
// Lengths up to here are coded by the tree; longer ones by an escape.
inline constexpr uint32_t MATCH_LENGTH_TREE_MAX = MATCH_LENGTH_MIN + 8 + 8 + 256 - 1;  // 273

struct LengthModel {
  Probability beyondLow = PROBABILITY_HALF;
  Probability beyondMiddle = PROBABILITY_HALF;
  BitTree<3> low[POSITION_STATES];
  BitTree<3> middle[POSITION_STATES];
  BitTree<8> high;
  NumberModel beyondTree;  // what a length has beyond MATCH_LENGTH_TREE_MAX

  // A length of at least MATCH_LENGTH_MIN; NUMBER_INVALID when the escape
  // held no number of the format.
  template <class Coder>
  uint64_t Code(Coder& coder, uint64_t length, uint32_t positionState) {
    const uint64_t value = length - MATCH_LENGTH_MIN;
    if (coder.Bit(beyondLow, value >= 8) == 0) return MATCH_LENGTH_MIN + low[positionState].Code(coder, static_cast<uint32_t>(value));
    if (coder.Bit(beyondMiddle, value >= 16) == 0) {
      return MATCH_LENGTH_MIN + 8 + middle[positionState].Code(coder, static_cast<uint32_t>(value - 8));
    }
    const uint32_t top = value >= 16 + 255 ? 255u : static_cast<uint32_t>(value - 16);
    const uint32_t highValue = high.Code(coder, top);
    if (highValue < 255) return MATCH_LENGTH_MIN + 16 + highValue;
    const uint64_t beyond = beyondTree.Code(coder, value >= 16 + 255 ? value - (16 + 255) : 0);
    if (beyond > NUMBER_MAX) return NUMBER_INVALID;
    return MATCH_LENGTH_TREE_MAX + beyond;
  }
};

// Distances 1 .. 2^32 back from the position being made, in the old file
// followed by the new one. A slot (modelled, in the context of the match's
// length) gives the bit length and the bit below the leading one; of the
// bits below, short distances model all, long ones model the lowest four
// and code the rest even (LZMA's scheme).
inline constexpr uint32_t DISTANCE_LENGTH_STATES = 4;
inline constexpr uint32_t DISTANCE_SLOT_BITS = 6;
inline constexpr uint32_t DISTANCE_MODELLED_SLOTS = 14;  // slots whose low bits are all modelled
inline constexpr uint32_t DISTANCE_ALIGN_BITS = 4;
inline constexpr uint32_t DISTANCE_FULL = 1u << (DISTANCE_MODELLED_SLOTS / 2);  // 128

inline uint32_t DistanceLengthState(uint64_t length) {
  return length - MATCH_LENGTH_MIN < DISTANCE_LENGTH_STATES - 1 ? static_cast<uint32_t>(length - MATCH_LENGTH_MIN)
                                                               : DISTANCE_LENGTH_STATES - 1;
}

// The slot of a distance minus one.
inline uint32_t DistanceSlot(uint32_t value) {
  if (value < 4) return value;
  uint32_t bits = 31;
  while ((value >> bits) == 0) --bits;
  return (bits << 1) | ((value >> (bits - 1)) & 1);
}

struct DistanceModel {
  BitTree<DISTANCE_SLOT_BITS> slot[DISTANCE_LENGTH_STATES];
  Probability footer[DISTANCE_FULL];  // the reverse trees of the modelled slots' low bits
  Probability align[1u << DISTANCE_ALIGN_BITS];

  DistanceModel() {
    for (Probability& p : footer) p = PROBABILITY_HALF;
    for (Probability& p : align) p = PROBABILITY_HALF;
  }

  // A distance from 1 to 2^32.
  template <class Coder>
  uint64_t Code(Coder& coder, uint64_t distance, uint32_t lengthState) {
    const uint32_t value = static_cast<uint32_t>(distance - 1);
    const uint32_t slotValue = slot[lengthState].Code(coder, DistanceSlot(value));
    if (slotValue < 4) return uint64_t{slotValue} + 1;
    const int footerBits = static_cast<int>(slotValue >> 1) - 1;
    const uint32_t base = (2u | (slotValue & 1)) << footerBits;
    const uint32_t below = value - base;
    uint32_t result = base;
    if (slotValue < DISTANCE_MODELLED_SLOTS) {
      result += CodeReverse(coder, footer + base - slotValue, footerBits, below);
    } else {
      const int even = footerBits - static_cast<int>(DISTANCE_ALIGN_BITS);
      result += coder.DirectBits(below >> DISTANCE_ALIGN_BITS, even) << DISTANCE_ALIGN_BITS;
      result += CodeReverse(coder, align, static_cast<int>(DISTANCE_ALIGN_BITS), below & 0xF);
    }
    return uint64_t{result} + 1;
  }
};

// Literals in the context of the byte before them; after a match, also of
// the byte the match would have given next (LZMA's matched literal): while
// the literal's bits equal that byte's, they are coded in trees of their
// own, so a byte that differs from the old one in a few bits costs little.
inline constexpr uint32_t LITERAL_CONTEXTS = 256;
inline constexpr uint32_t LITERAL_TREE = 0x300;

struct LiteralModel {
  Probability zero[LITERAL_CONTEXTS][LITERAL_TREE];

  LiteralModel() {
    for (auto& tree : zero) {
      for (Probability& p : tree) p = PROBABILITY_HALF;
    }
  }

  template <class Coder>
  uint8_t Code(Coder& coder, uint8_t byte, uint8_t previous) {
    Probability* tree = zero[previous];
    uint32_t node = 1;
    for (int k = 7; k >= 0; --k) node = (node << 1) | coder.Bit(tree[node], (byte >> k) & 1);
    return static_cast<uint8_t>(node);
  }

  template <class Coder>
  uint8_t CodeMatched(Coder& coder, uint8_t byte, uint8_t previous, uint8_t matchByte) {
    Probability* tree = zero[previous];
    uint32_t node = 1;
    uint32_t matching = 0x100;  // 0x100 while every bit so far is the match byte's
    for (int k = 7; k >= 0; --k) {
      const uint32_t matchBit = ((matchByte >> k) & 1) << 8;
      const unsigned bit = coder.Bit(tree[matching + (matching & matchBit) + node], (byte >> k) & 1);
      node = (node << 1) | bit;
      if ((uint32_t{bit} << 8) != matchBit) matching = 0;
    }
    return static_cast<uint8_t>(node);
  }
};

// What the items before have been, as LZMA's twelve states: the states
// below ITEM_STATES_LITERAL follow a literal, the others a match, a copy,
// a repeated distance or a one-byte repeat.
inline constexpr uint32_t ITEM_STATES = 12;
inline constexpr uint32_t ITEM_STATES_LITERAL = 7;
inline uint32_t AfterLiteral(uint32_t state) { return state < 4 ? 0 : state < 10 ? state - 3 : state - 6; }
inline uint32_t AfterMatch(uint32_t state) { return state < ITEM_STATES_LITERAL ? 7 : 10; }
inline uint32_t AfterRepeat(uint32_t state) { return state < ITEM_STATES_LITERAL ? 8 : 11; }
inline uint32_t AfterShortRepeat(uint32_t state) { return state < ITEM_STATES_LITERAL ? 9 : 11; }

// ---- Copies: old stretches with predictions and byte-wise differences ----

struct CopyModels {
  NumberModel length;
  // The change of the copy's distance from the alignment's.
  NumberModel distanceChange;
  // A chunk's choice of predictions, in the context of the chunk before.
  BitTree<4> chunkChoice[16];
  // A run of zero differences, in the context of the bit length of the run
  // before it: differences in a table of records recur at its stride.
  NumberModel zeroRun[NUMBER_LENGTHS];
  // A non-zero difference, in the context of the previous one and of
  // whether it follows that one at once (the next byte of one changed
  // number): a shifted value changes by the same amount all over a region.
  BitTree<8> difference[2][256];
};

// Every model of a delta body (the layout is in delta_format.h).
struct DeltaModels {
  ShiftTableModels codeTable;
  ShiftTableModels addressTable;
  // The item kinds: literal or not (by state and position), then a new
  // distance or a repeated one; a new distance is a copy, a match near the
  // alignment or a match anywhere; a repeated one is the last distance
  // (for one byte or a length) or one of the three before.
  Probability isMatch[ITEM_STATES][POSITION_STATES];
  Probability isRepeat[ITEM_STATES];
  Probability isCopy[ITEM_STATES];
  Probability isNear[ITEM_STATES];
  Probability isRepeat0[ITEM_STATES];
  Probability isRepeat0Long[ITEM_STATES][POSITION_STATES];
  Probability isRepeat1[ITEM_STATES];
  Probability isRepeat2[ITEM_STATES];
  LiteralModel literal;
  LengthModel matchLength;
  LengthModel repeatLength;
  DistanceModel distance;
  NumberModel nearChange;  // a near match's distance change from the alignment's
  CopyModels copy;

  DeltaModels() {
    for (auto& row : isMatch) for (Probability& p : row) p = PROBABILITY_HALF;
    for (auto& row : isRepeat0Long) for (Probability& p : row) p = PROBABILITY_HALF;
    for (Probability* flags : {isRepeat, isCopy, isNear, isRepeat0, isRepeat1, isRepeat2}) {
      for (uint32_t k = 0; k < ITEM_STATES; ++k) flags[k] = PROBABILITY_HALF;
    }
  }
};
