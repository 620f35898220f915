/*
 * The package codec (see lz77.h).
 *
 * Sections: bit helpers, the encoder's index and parse, the decoder.
 *
 * Encoder. The parse is greedy: at each position the longest match found by
 * FindMatch is taken (length 2 included), otherwise a literal. A match may
 * only come from a position whose pair (first two bytes) was indexed before
 * the current position: pair p is indexed once bytes p and p + 1 lie before
 * the position. For a pair of two different bytes every such position is a
 * source; for a pair of two equal bytes only the first pair of each run of
 * that byte is (a run is one node in the pair's chain). The match length from
 * source c at position i is min(common prefix of c and i, i - c, bytes left):
 * a source never overlaps the bytes it produces. Among sources the longest
 * wins, ties going to the newest (largest c). The bits produced are exactly
 * those of the straightforward chain walk; match_search.h finds the same
 * answer without walking whole chains.
 *
 * Decoder. Items are read through a 64-bit window of the coded bytes; every
 * item's bits are checked against the bits that remain before it is used, and
 * every match against the bytes produced and the output length before it is
 * copied.
 */
#include "package/lz77.h"

#include <bit>
#include <cstring>

#include "package/match_search.h"


CCompressLZ77 packageCodec;

// ---------------------------------------------------------------- bit helpers

namespace {

constexpr int MAX_LENGTH_PREFIX = 15; // one bits of a length code's prefix (block ≤ 65536)

// Bits of a match offset when `produced` bytes precede the match: the least w
// with 2^w >= produced (0 for 0 or 1 byte, 16 for 32769..65536).
inline int OffsetWidth(int32_t produced) {
  if (produced <= 1) {
    return 0;
  }
  return std::bit_width(static_cast<uint32_t>(produced - 1));
}

// `value` is at least 1.
inline int FloorLog2(uint32_t value) { return std::bit_width(value) - 1; }

// The length code of a match length (>= 2): with b = length - 1 and
// n = floor(log2 b), n one bits, a zero bit, then b's n bits below its top
// bit. Sets `width` to its 2n + 1 bits.
inline uint64_t LengthCode(uint32_t length, int& width) {
  uint32_t b = length - 1;
  int n = FloorLog2(b);
  width = 2 * n + 1;
  uint64_t prefix = ((uint64_t{1} << n) - 1) << (n + 1);
  return prefix | (b - (uint32_t{1} << n));
}

}  // namespace

void CopyBits(uint8_t* destination, int destinationBit, const uint8_t* source, int sourceBit,
              int count) {
  for (int k = 0; k < count; ++k) {
    int from = sourceBit + k;
    int to = destinationBit + k;
    uint8_t bit = (source[from >> 3] >> (7 - (from & 7))) & 1u;
    uint8_t mask = static_cast<uint8_t>(0x80u >> (to & 7));
    destination[to >> 3] = static_cast<uint8_t>(bit ? destination[to >> 3] | mask
                                                    : destination[to >> 3] & ~mask);
  }
}

// ------------------------------------------------------------------ encoder

CCompressLZ77::CCompressLZ77()
    : nodes(std::make_unique<MatchNode[]>(65536)) {}

CCompressLZ77::~CCompressLZ77() = default;

void CCompressLZ77::PutCode(uint8_t* output, uint32_t value, int width, bool lengthCode) {
  uint64_t bits = value;
  if (lengthCode) {
    bits = LengthCode(value, width);
  }
  PutBits(output, bits, width);
}

// Appends the low `width` bits of `bits` (width <= 57) at the cursor, most
// significant first, keeping every other bit of the output as it was. Only
// the bytes the field touches are read and written.
void CCompressLZ77::PutBits(uint8_t* output, uint64_t bits, int width) {
  if (width <= 0) {
    return;
  }
  const int end = bitPos + width; // bits from the start of output[bytePos]
  const uint64_t field = bits << (64 - end);
  const uint64_t mask = (~uint64_t{0} >> (64 - width)) << (64 - end);
  const int touched = (end + 7) / 8;
  for (int k = 0; k < touched; ++k) {
    const int shift = 56 - 8 * k;
    const uint8_t keep = static_cast<uint8_t>(~(mask >> shift));
    output[bytePos + k] =
        static_cast<uint8_t>((output[bytePos + k] & keep) | static_cast<uint8_t>(field >> shift));
  }
  bytePos += end / 8;
  bitPos = end % 8;
}

void CCompressLZ77::AddToIndex(int count) {
  for (int k = 0; k < count; ++k) {
    ++fill;
    if (fill < 2) {
      continue;
    }
    int p = fill - 2;
    uint8_t first = window[p];
    uint8_t second = window[p + 1];
    uint16_t& head = pairHead[first * 256 + second];
    if (first == second && head != 0 && nodes[head].runEnd + 1 == p) {
      nodes[head].runEnd = static_cast<uint16_t>(p); // the run goes on: no new node
      continue;
    }
    MatchNode& node = nodes[nextNode];
    node.pos = static_cast<uint16_t>(p);
    node.runEnd = static_cast<uint16_t>(p);
    node.next = head;
    head = static_cast<uint16_t>(nextNode);
    ++nextNode;
  }
}

bool CCompressLZ77::FindMatch(const uint8_t* data, int length, int position, int& source,
                              int& matchLength) {
  if (position >= length - 1) {
    return false;
  }
  uint16_t head = pairHead[data[position] * 256 + data[position + 1]];
  if (head == 0) {
    return false;
  }
  search->Find(position, nodes.get(), head, source, matchLength);
  return true;
}

int32_t CCompressLZ77::Compress(const uint8_t* input, int32_t length, uint8_t* output) {
  bytePos = 0;
  bitPos = 0;
  if (length > LZ77_MAX_BLOCK || length < 0) {
    return -1;
  }
  window = input;
  std::memset(pairHead, 0, sizeof pairHead);
  fill = 0;
  nextNode = 1;
  if (!search) {
    // The search tables (about 8 MiB) are made by the first Compress: the
    // updater itself only decodes and never pays for them.
    search = std::make_unique<MatchSearch>();
  }
  search->Start(input, length);
  int i = 0;
  while (i < length) {
    if (bytePos >= length) {
      return 0;
    }
    int source = 0;
    int matchLength = 0;
    if (!FindMatch(input, length, i, source, matchLength)) {
      PutCode(output, input[i], 9, false); // flag 0 and the byte
      AddToIndex(1);
      i += 1;
      continue;
    }
    // Flag 1, the length code and the offset, written as one field of at
    // most 46 bits.
    int codeWidth = 0;
    uint64_t code = LengthCode(static_cast<uint32_t>(matchLength), codeWidth);
    int offsetWidth = OffsetWidth(fill);
    uint64_t item = ((uint64_t{1} << codeWidth | code) << offsetWidth) | static_cast<uint32_t>(source);
    PutBits(output, item, 1 + codeWidth + offsetWidth);
    AddToIndex(matchLength);
    i += matchLength;
  }
  int32_t coded = bytePos + (bitPos != 0 ? 1 : 0);
  return coded < length ? coded : 0;
}

// ------------------------------------------------------------------ decoder

namespace {

// The next 64 bits of the stream from bit `bit`, most significant first;
// bits past the end of the coded bytes read as 0 (the caller checks that an
// item used none of them).
inline uint64_t PeekBits(const uint8_t* coded, int64_t codedLength, int64_t bit) {
  int64_t byte = bit >> 3;
  uint64_t word = 0;
  if (byte + 8 <= codedLength) {
    // Compilers turn this loop into one load and a byte swap.
    for (int k = 0; k < 8; ++k) {
      word = word << 8 | coded[byte + k];
    }
  } else {
    for (int k = 0; k < 8 && byte + k < codedLength; ++k) {
      word |= uint64_t{coded[byte + k]} << (56 - 8 * k);
    }
  }
  return word << (bit & 7);
}

}  // namespace

int32_t CCompressLZ77::Decompress(uint8_t* output, int32_t length, const uint8_t* coded,
                                  int32_t codedLength) {
  bytePos = 0;
  bitPos = 0;
  window = output;
  fill = 0;
  if (length > LZ77_MAX_BLOCK || length < 0 || codedLength < 0) {
    return 0;
  }
  const int64_t totalBits = int64_t{codedLength} * 8;
  int64_t bit = 0;
  int32_t i = 0;
  // One item is at most 1 + 31 + 16 = 48 bits, and a peek holds at least 57
  // valid bits, so each item is decoded from one peek.
  while (i < length) {
    uint64_t w = PeekBits(coded, codedLength, bit);
    if ((w >> 63) == 0) {
      if (bit + 9 > totalBits) {
        return 0; // stream too short
      }
      output[i++] = static_cast<uint8_t>(w >> 55);
      bit += 9;
      continue;
    }
    uint64_t rest = w << 1;
    int n = std::countl_zero(~rest | 1); // one bits of the length prefix
    if (n > MAX_LENGTH_PREFIX) {
      return 0;
    }
    rest <<= n + 1;
    uint32_t matchLength = 2;
    if (n > 0) {
      matchLength = (uint32_t{1} << n) + 1 + static_cast<uint32_t>(rest >> (64 - n));
      rest <<= n;
    }
    int width = OffsetWidth(i);
    uint32_t offset = width > 0 ? static_cast<uint32_t>(rest >> (64 - width)) : 0;
    bit += 2 + 2 * n + width;
    if (bit > totalBits) {
      return 0; // stream too short
    }
    // The source lies wholly before the current position, the copy wholly
    // inside the output.
    if (offset + matchLength > static_cast<uint32_t>(i) ||
        matchLength > static_cast<uint32_t>(length - i)) {
      return 0;
    }
    std::memcpy(output + i, output + offset, matchLength);
    i += static_cast<int32_t>(matchLength);
  }
  fill = i;
  bytePos = static_cast<int32_t>(bit >> 3);
  bitPos = static_cast<int32_t>(bit & 7);
  return 1;
}
