/*
 * The range decoder of delta bodies: LZMA's binary range coder, reading the
 * coded bytes in pieces from a DeltaInput.
 *
 * Bytes past the end of the input read as zeros and are counted, so the
 * decoder never stops in the middle of a symbol; the body's decoder asks
 * Overran() at every step that can be long and refuses the delta then. A
 * body ends exactly where its coded bytes end (the encoder's flush gives the
 * decoder its last lookahead bytes), so a whole delta never overruns.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/delta_models.h"

// Where the decoder reads the coded body from, in order.
class DeltaInput {
public:
  virtual ~DeltaInput() = default;
  // Up to `size` next bytes into `buffer`: the count (0 at the end), or -1
  // when reading failed.
  virtual int64_t Read(uint8_t* buffer, size_t size) = 0;
};

class RangeDecoder {
public:
  explicit RangeDecoder(DeltaInput& input) : input_(input) {}

  // Reads the first five bytes; false when the input cannot be read or does
  // not start a range-coded stream (its first byte is always 0).
  bool Start();

  unsigned Bit(Probability& zero, unsigned /*unused*/ = 0) {
    const uint32_t bound = (range_ >> PROBABILITY_BITS) * zero;
    unsigned bit;
    if (code_ < bound) {
      range_ = bound;
      zero = static_cast<Probability>(zero + ((PROBABILITY_ONE - zero) >> ADAPTATION_SHIFT));
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      zero = static_cast<Probability>(zero - (zero >> ADAPTATION_SHIFT));
      bit = 1;
    }
    Normalize();
    return bit;
  }

  uint32_t DirectBits(uint32_t /*unused*/, int count) {
    uint32_t value = 0;
    for (int k = 0; k < count; ++k) {
      range_ >>= 1;
      const uint32_t bit = code_ >= range_ ? 1u : 0u;
      code_ -= range_ & (0u - bit);
      value = (value << 1) | bit;
      Normalize();
    }
    return value;
  }

  // Bytes read past the end of the input (as zeros).
  bool Overran() const { return overrun_ > 0; }
  // True when every byte of the input has been read and no more follows
  // (bytes after the body's end make it malformed).
  bool AtEnd() { return next_ == end_ && !Refill(); }
  // The input could not be read (not its end: a failing read).
  bool ReadFailed() const { return readFailed_; }

private:
  static constexpr uint32_t TOP = 1u << 24;
  static constexpr size_t BUFFER_SIZE = 64 * 1024;

  void Normalize() {
    if (range_ < TOP) {
      range_ <<= 8;
      code_ = (code_ << 8) | NextByte();
    }
  }
  uint8_t NextByte() {
    if (next_ == end_ && !Refill()) {
      ++overrun_;
      return 0;
    }
    return *next_++;
  }
  bool Refill();

  DeltaInput& input_;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t code_ = 0;
  uint8_t buffer_[BUFFER_SIZE];
  const uint8_t* next_ = buffer_;
  const uint8_t* end_ = buffer_;
  uint64_t overrun_ = 0;
  bool readFailed_ = false;
  bool ended_ = false;
};
