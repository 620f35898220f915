/*
 * The range encoder of delta bodies, the generator's half of LZMA's binary
 * range coder (package/delta_range_decoder.h is the other). It codes
 * through the models of package/delta_models.h, bit for bit what the
 * decoder reads back, into a growing byte vector.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "package/delta_models.h"

class RangeEncoder {
public:
  explicit RangeEncoder(std::vector<uint8_t>& out) : out_(out) {}

  unsigned Bit(Probability& zero, unsigned bit) {
    const uint32_t bound = (range_ >> PROBABILITY_BITS) * zero;
    if (bit == 0) {
      range_ = bound;
      zero = static_cast<Probability>(zero + ((PROBABILITY_ONE - zero) >> ADAPTATION_SHIFT));
    } else {
      low_ += bound;
      range_ -= bound;
      zero = static_cast<Probability>(zero - (zero >> ADAPTATION_SHIFT));
    }
    Normalize();
    return bit;
  }

  uint32_t DirectBits(uint32_t value, int count) {
    for (int k = count - 1; k >= 0; --k) {
      range_ >>= 1;
      if ((value >> k) & 1) low_ += range_;
      Normalize();
    }
    return value;
  }

  // Writes the last bytes the decoder reads; nothing may be coded after.
  void Finish() {
    for (int k = 0; k < 5; ++k) ShiftLow();
  }

private:
  static constexpr uint32_t TOP = 1u << 24;

  void Normalize() {
    while (range_ < TOP) {
      range_ <<= 8;
      ShiftLow();
    }
  }

  // Emits the top byte of `low`, holding back bytes of 0xFF that a carry
  // could still change.
  void ShiftLow() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t held = cache_;
      do {
        out_.push_back(static_cast<uint8_t>(held + carry));
        held = 0xFF;
      } while (--cacheSize_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  std::vector<uint8_t>& out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cacheSize_ = 1;
};
