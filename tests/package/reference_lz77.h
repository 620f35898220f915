/*
 * The encoder exactly as written, with no shortcut: FindMatch walks the whole
 * pair chain for every position. Quadratic on repetitive data, and the
 * yardstick the fast encoder must equal bit for bit.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace reference_lz77 {

// Greedy coder: at each position Compress asks FindMatch for a source, writes one token through
// Put, then indexes the bytes just coded, so fill_ equals i at every search. Compress resets the
// state, so one object can be reused.
class Encoder {
public:
  // Returns the coded size, 0 when coding does not make the input smaller, -1 above 65536 bytes.
  // Eight 'a' give two 9-bit literals, a match of 2 (3 bits) and a match of 4 (6 bits): 27 bits,
  // so 4.
  int32_t Compress(const uint8_t* input, int32_t length, uint8_t* output) {
    bytePos_ = 0;
    bitPos_ = 0;
    if (length > 65536) {
      return -1;
    }
    window_ = input;
    pairHead_.assign(65536, 0);
    nodes_.assign(65536, Node{});
    fill_ = 0;
    // Index 0 means "no node" and ends a chain.
    nextNode_ = 1;
    for (int i = 0; i < length;) {
      // Checked only between tokens, so the last token can run past length; output needs a few
      // spare bytes.
      if (bytePos_ >= length) {
        return 0;
      }
      int source = 0;
      int matchLength = 0;
      if (!FindMatch(length, i, source, matchLength)) {
        Put(output, 0, 1);
        Put(output, input[i], 8);
        AddToIndex(1);
        i += 1;
        continue;
      }
      Put(output, 1, 1);
      // Length 6 gives b = 5 and n = 2: after the leading 1 come 11, 0 and the low bits 01.
      uint32_t b = static_cast<uint32_t>(matchLength - 1);
      int n = 0;
      while ((b >> (n + 1)) != 0) ++n;
      for (int k = 0; k < n; ++k) Put(output, 1, 1);
      Put(output, 0, 1);
      Put(output, b - (1u << n), n);
      // Just wide enough for any source below fill_: 3 bits when fill_ is 5.
      int width = 0;
      while ((1 << width) < fill_) ++width;
      Put(output, static_cast<uint32_t>(source), width);
      AddToIndex(matchLength);
      i += matchLength;
    }
    int32_t coded = bytePos_ + (bitPos_ != 0 ? 1 : 0);
    return coded < length ? coded : 0;
  }

private:
  struct Node {
    uint16_t pos = 0, runEnd = 0, next = 0;
  };

  void Put(uint8_t* output, uint32_t value, int width) {
    for (int k = width - 1; k >= 0; --k) {
      uint8_t mask = static_cast<uint8_t>(0x80 >> bitPos_);
      output[bytePos_] = static_cast<uint8_t>(((value >> k) & 1) ? output[bytePos_] | mask
                                                                 : output[bytePos_] & ~mask);
      if (++bitPos_ == 8) {
        bitPos_ = 0;
        ++bytePos_;
      }
    }
  }

  void AddToIndex(int count) {
    for (int k = 0; k < count; ++k) {
      ++fill_;
      if (fill_ < 2) continue;
      int p = fill_ - 2;
      uint16_t& head = pairHead_[window_[p] * 256 + window_[p + 1]];
      // A run of one byte value keeps a single node at its start, so later starts are not tried:
      // after aaab, aab matches only 2 bytes.
      if (window_[p] == window_[p + 1] && head != 0 && nodes_[head].runEnd + 1 == p) {
        nodes_[head].runEnd = static_cast<uint16_t>(p);
        continue;
      }
      Node& node = nodes_[nextNode_];
      node.pos = static_cast<uint16_t>(p);
      node.runEnd = static_cast<uint16_t>(p);
      node.next = head;
      head = static_cast<uint16_t>(nextNode_++);
    }
  }

  bool FindMatch(int length, int position, int& source, int& matchLength) {
    if (position >= length - 1) return false;
    uint16_t head = pairHead_[window_[position] * 256 + window_[position + 1]];
    if (head == 0) return false;
    int best = 2;
    source = nodes_[head].pos;
    for (uint16_t n = head; n != 0; n = nodes_[n].next) {
      int c = nodes_[n].pos;
      // The source must end within the bytes already coded; it cannot overlap the match.
      int limit = std::min(length - position, fill_ - c);
      int k = 2;
      while (k < limit && window_[c + k] == window_[position + k]) ++k;
      // Chains start at the newest node, so a tie keeps the nearest source.
      if (k > best) {
        best = k;
        source = c;
      }
    }
    matchLength = best;
    return true;
  }

  const uint8_t* window_ = nullptr;
  std::vector<uint16_t> pairHead_;
  std::vector<Node> nodes_;
  int fill_ = 0, nextNode_ = 1, bytePos_ = 0, bitPos_ = 0;
};

}  // namespace reference_lz77
