/*
 * The range decoder's input side: the stream's first bytes and refills.
 */
#include "package/delta_range_decoder.h"

bool RangeDecoder::Start() {
  const uint8_t first = NextByte();
  for (int k = 0; k < 4; ++k) code_ = (code_ << 8) | NextByte();
  // The encoder's first byte is the carry slot before any output: always 0.
  // A code at or above the range cannot come from any encoder.
  return !readFailed_ && !Overran() && first == 0 && code_ < range_;
}

bool RangeDecoder::Refill() {
  if (ended_) return false;
  const int64_t got = input_.Read(buffer_, BUFFER_SIZE);
  if (got <= 0) {
    readFailed_ = got < 0;
    ended_ = true;
    return false;
  }
  next_ = buffer_;
  end_ = buffer_ + got;
  return true;
}
