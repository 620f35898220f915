/*
 * The adaptive models of the delta body, shared by the generator's encoder
 * and the updater's decoder so that both sides adapt in exactly the same
 * steps.
 *
 * Every model codes through a `Coder` with two operations:
 *   unsigned Bit(Probability& zero, unsigned bit)   codes one modelled bit
 *   uint32_t DirectBits(uint32_t value, int count)  codes `count` even bits
 * An encoder codes the bits it is given and returns them; a decoder ignores
 * them and returns what it decodes. A model's code is therefore written once
 * and serves both directions.
 *
 * Probabilities are 11-bit estimates of a zero bit, moved 1/32 of the way
 * towards each coded bit (as LZMA's), so a model costs two bytes per context
 * and adapts within a few dozen symbols.
 */
#pragma once

#include <cstddef>
#include <cstdint>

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

// Every model of a delta body (the layout is in delta_format.h).
struct DeltaModels {
  ShiftTableModels codeTable;
  ShiftTableModels addressTable;
  // A chunk's choice of predictions, in the context of the chunk before.
  BitTree<4> chunkChoice[16];
  NumberModel copyLength;
  NumberModel oldAdjust;
  NumberModel extraLength;
  // A run of zero differences, in the context of the bit length of the run
  // before it: differences in a table of records recur at its stride.
  NumberModel zeroRun[NUMBER_LENGTHS];
  // A non-zero difference, in the context of the previous one and of
  // whether it follows that one at once (the next byte of one changed
  // number): a shifted value changes by the same amount all over a region.
  BitTree<8> difference[2][256];
  // A byte of new content, in the context of the byte before it.
  BitTree<8> literal[256];
};
