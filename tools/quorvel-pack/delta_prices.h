/*
 * What coding costs, for the generator's choices: the price of a modelled
 * bit from its probability, in 1/16 bit, and two coders that run the
 * shared models (package/delta_models.h) without writing anything: one sums
 * what the bits would cost, the other only adapts the probabilities as the
 * real coder would, so that a parse can follow the statistics it creates.
 */
#pragma once

#include <array>
#include <cstdint>

#include "package/delta_models.h"

inline constexpr uint32_t PRICE_SHIFT = 4;  // prices are in 1/16 bit
inline constexpr uint32_t PRICE_INFINITE = 1u << 30;
inline constexpr int PRICE_TABLE_BITS = 7;  // probabilities looked up by their top 7 bits

// -log2(probability) in 1/16 bit for each probability bucket, computed in
// integers so that every machine parses alike: raising the probability p
// (of PROBABILITY_BITS) to the 16th power by four squarings, each scaled
// back below 2^16, counts the halvings, which are 16 log2(p) less the
// final value's own 15 bits.
inline constexpr std::array<uint32_t, 1u << PRICE_TABLE_BITS> PRICE_TABLE = [] {
  std::array<uint32_t, 1u << PRICE_TABLE_BITS> table{};
  constexpr uint32_t BUCKET_SHIFT = PROBABILITY_BITS - PRICE_TABLE_BITS;
  for (uint32_t bucket = 0; bucket < table.size(); ++bucket) {
    uint64_t power = (bucket << BUCKET_SHIFT) + (1u << (BUCKET_SHIFT - 1));  // the bucket's middle
    uint32_t halvings = 0;
    for (uint32_t round = 0; round < PRICE_SHIFT; ++round) {
      power *= power;
      halvings <<= 1;
      while (power >= (uint64_t{1} << 16)) {
        power >>= 1;
        ++halvings;
      }
    }
    table[bucket] = (uint32_t{PROBABILITY_BITS} << PRICE_SHIFT) - 15 - halvings;
  }
  return table;
}();

inline uint32_t BitPrice(Probability zero, unsigned bit) {
  const uint32_t probability = bit ? PROBABILITY_ONE - zero : zero;
  return PRICE_TABLE[probability >> (PROBABILITY_BITS - PRICE_TABLE_BITS)];
}

// Sums the price of what it is given; the models stay as they are.
struct PriceCoder {
  uint32_t price = 0;
  unsigned Bit(Probability& zero, unsigned bit) {
    price += BitPrice(zero, bit);
    return bit;
  }
  uint32_t DirectBits(uint32_t value, int count) {
    price += static_cast<uint32_t>(count) << PRICE_SHIFT;
    return value;
  }
};

// Adapts the models as the range coder would; codes nothing.
struct AdaptingCoder {
  unsigned Bit(Probability& zero, unsigned bit) {
    if (bit == 0) {
      zero = static_cast<Probability>(zero + ((PROBABILITY_ONE - zero) >> ADAPTATION_SHIFT));
    } else {
      zero = static_cast<Probability>(zero - (zero >> ADAPTATION_SHIFT));
    }
    return bit;
  }
  uint32_t DirectBits(uint32_t value, int /*count*/) { return value; }
};

// Sums the price of what it is given while it adapts the models, for a
// price over many symbols, each priced from what those before it taught.
struct AdaptingPriceCoder {
  uint32_t price = 0;
  unsigned Bit(Probability& zero, unsigned bit) {
    price += BitPrice(zero, bit);
    return AdaptingCoder{}.Bit(zero, bit);
  }
  uint32_t DirectBits(uint32_t value, int count) {
    price += static_cast<uint32_t>(count) << PRICE_SHIFT;
    return value;
  }
};

// The price of one use of a model's Code with these arguments.
template <class Model, class... Arguments>
uint32_t PriceOf(Model& model, Arguments... arguments) {
  PriceCoder coder;
  model.Code(coder, arguments...);
  return coder.price;
}
