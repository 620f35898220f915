/*
 * The package codec: a bit-packed LZ77 in which a match names the absolute
 * position of its source inside the block, with an offset field that grows
 * with the bytes already produced, and gamma-style length codes.
 *
 * Every block (at most 65536 bytes) is coded on its own. `Compress` gives, for
 * any input, exactly the bits of the greedy parse described in lz77.cpp (the
 * longest match at each position, ties to the newest source, a run of one
 * byte value offered only from its first pair); `Decompress` trusts nothing in
 * the coded bytes.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "package/match_node.h"

// Largest block either direction handles.
inline constexpr int32_t LZ77_MAX_BLOCK = 65536;
// Room `Compress` needs past the input length: the size test runs before each
// item, and one item is at most 46 bits.
inline constexpr int32_t LZ77_OUTPUT_SLACK = 6;

class LZ77 {
public:
  virtual ~LZ77() = default;
  // Codes `length` bytes of `input` into `output` (room for length +
  // LZ77_OUTPUT_SLACK bytes). Returns -1 when length is above 65536 (or
  // negative), 0 when the coded form would not be shorter than the input
  // (empty input included), otherwise the coded size in bytes.
  virtual int32_t Compress(const uint8_t* input, int32_t length, uint8_t* output) = 0;
  // Decodes exactly `length` bytes into `output` from the `codedLength` bytes
  // at `coded`. Returns 1 on success; 0 when length is above 65536 (or
  // negative) or the stream is broken: too short, a length prefix of more
  // than 15 one bits, a match source not wholly before the current position,
  // or an item running past `length`. Never reads past coded + codedLength or
  // writes past output + length; on failure the output holds garbage.
  virtual int32_t Decompress(uint8_t* output, int32_t length, const uint8_t* coded,
                             int32_t codedLength) = 0;
};

struct MatchSearch; // the exact fast match finder's tables (match_search.h)

// Holds every table it needs: the node table is allocated with the object,
// the encoder's search tables by the first Compress; no call allocates after.
class CCompressLZ77 : public LZ77 {
public:
  CCompressLZ77();
  ~CCompressLZ77() override;
  CCompressLZ77(const CCompressLZ77&) = delete;
  CCompressLZ77& operator=(const CCompressLZ77&) = delete;

  int32_t Compress(const uint8_t* input, int32_t length, uint8_t* output) override;
  int32_t Decompress(uint8_t* output, int32_t length, const uint8_t* coded,
                     int32_t codedLength) override;

private:
  void PutCode(uint8_t* output, uint32_t value, int width, bool lengthCode);
  void PutBits(uint8_t* output, uint64_t bits, int width);
  void AddToIndex(int count);
  bool FindMatch(const uint8_t* data, int length, int position, int& source, int& matchLength);

  const uint8_t* window = nullptr; // base of the current block; match offsets count from here
  int32_t fill = 0;                // bytes of the block indexed (Compress) or produced (Decompress)
  uint16_t pairHead[65536] = {};   // newest node per byte pair (first * 256 + second), 0: none
  std::unique_ptr<MatchNode[]> nodes; // 65536 nodes; index 0 is the null index
  int32_t nextNode = 1;
  int32_t bytePos = 0; // bit cursor of the coded stream: byte index ...
  int32_t bitPos = 0;  // ... and bit 0..7 inside it, 0 being the 0x80 bit
  std::unique_ptr<MatchSearch> search;
};

// The process's codec object, used by the package reader (one thread at a time).
extern CCompressLZ77 packageCodec;

// Copies `count` bits, most significant first, from `source` starting at bit
// `sourceBit` of its first byte to `destination` starting at bit
// `destinationBit`; destination bits outside the field keep their values.
void CopyBits(uint8_t* destination, int destinationBit, const uint8_t* source, int sourceBit,
              int count);
