/*
 * The delta format: what turns one published Quorvel.exe into the next
 * without downloading the whole program.
 *
 * A delta is a fixed-size header followed by one range-coded body. The
 * header names both versions, both sizes and the SHA-256 of both executables,
 * so that a delta can be matched against the installed program before its
 * body is fetched, and the rebuilt file checked before it is committed. It
 * closes with a CRC-32 of its own bytes, so a damaged header is refused as
 * not a delta rather than read as another one. A change of the body's coding
 * gets a new DELTA_FORMAT_VERSION; a change of the header's layout a new
 * magic.
 *
 * Header layout (all numbers little-endian):
 *   offset  size  field
 *        0     8  magic "QVDELTA\x1a"
 *        8     4  format version (DELTA_FORMAT_VERSION)
 *       12     4  flags: 0 (every other value is refused)
 *       16    12  fromVersion: major, minor, patch (32 bits each)
 *       28    12  toVersion: major, minor, patch
 *       40     8  oldSize
 *       48     8  newSize
 *       56    32  oldSha256
 *       88    32  newSha256
 *      120     4  CRC-32 (ISO-HDLC, as zlib's) of bytes 0..119
 *
 * The body follows at DELTA_HEADER_SIZE: one stream of LZMA's binary range
 * coder (delta_range_decoder.h) through adaptive models (delta_models.h),
 * to the last byte of the file. In decoding order:
 *   1. kinds: 8 even bits, the reference predictions chunks may take
 *      (delta_references.h); other bits refused.
 *   2. if kinds has the base-relative bit: the old and the new base, 32
 *      even bits each (two's complement).
 *   3. if kinds has a code, self-relative or base-relative bit: the code
 *      shift table, a count (at most DELTA_MAX_SHIFT_ENTRIES), then per
 *      entry the gap to its first target (from 0, then from the entry
 *      before plus one), a bit "predicts", and if set the change of shift
 *      from the last shift; targets at most oldSize, shifts of magnitude
 *      below 2^31 - 1.
 *   4. if kinds has the address bit: the address base (64 even bits) and the
 *      address shift table, likewise, with keys below 2^32.
 *   5. items until newSize bytes are made (delta_items.h: distances, the
 *      alignment, the four repeated distances and the state that carries
 *      from one item to the next), each opened by a bit "match" in the
 *      context of the state and the new position's low two bits:
 *      - 0: a literal, in the context of the byte before it (and, in the
 *        states after a match, of the byte at the last distance);
 *      - 1, then 0 "repeat", then 1 "copy": a copy, its length minus one
 *        and the change of its distance from the alignment (zigzag), the
 *        copy lying wholly inside the old file; then its differences;
 *      - 1, 0, 0: a match, a bit "near", its length (at least 2), then the
 *        change of its distance from the alignment (zigzag) when near,
 *        else the distance itself;
 *      - 1, 1: a repeat, bits choosing the last distance (then a bit: one
 *        byte, or a length follows) or one of the three before, and its
 *        length.
 *      Every distance is at least 1 and at most oldSize plus the bytes
 *      made; every length at most the bytes still to make.
 *   A copy's differences: a run of zero differences from its start; then
 *   for each chunk of DELTA_PREDICTION_CHUNK bytes its choice of
 *   predictions (when kinds is not 0), and for each non-zero difference
 *   inside the chunk its value (1..255) and the run to the next one (the
 *   last run reaches the copy's end; no run is coded where none is left).
 *   The new byte is the predicted old byte plus the difference, mod 256.
 * A body that ends early, or has bytes after its end, is malformed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/version.h"
#include "platform/crypto.h"

inline constexpr size_t DELTA_HEADER_SIZE = 124;
inline constexpr uint8_t DELTA_MAGIC[8] = {'Q', 'V', 'D', 'E', 'L', 'T', 'A', 0x1a};
inline constexpr uint32_t DELTA_FORMAT_VERSION = 2;
// Largest old or new executable a delta describes: every position and shift
// of the body then fits a signed 32-bit number.
inline constexpr uint64_t DELTA_MAX_FILE_SIZE = (uint64_t{1} << 31) - 1;

struct DeltaHeader {
  VersionTriple fromVersion;   // the installed version it applies to
  VersionTriple toVersion;     // the version it makes
  uint64_t oldSize = 0;        // bytes of the old executable
  uint64_t newSize = 0;        // bytes of the new executable
  uint8_t oldSha256[platform::SHA256_DIGEST_SIZE] = {};
  uint8_t newSha256[platform::SHA256_DIGEST_SIZE] = {};
};

// Reads a header (outside data) from the first `size` bytes of a delta: true
// only for a well-formed header of this format (its magic, its format
// version, sizes within the format's limits); false with `header` cleared
// otherwise, also when `size` < DELTA_HEADER_SIZE.
bool ParseDeltaHeader(const uint8_t* data, size_t size, DeltaHeader& header);

// Writes `header` in the format's layout (the generator's side). The sizes
// must be within DELTA_MAX_FILE_SIZE.
void SerializeDeltaHeader(const DeltaHeader& header, uint8_t (&bytes)[DELTA_HEADER_SIZE]);

// CRC-32 (reflected, polynomial 0xEDB88320, as zlib's crc32) of `size` bytes.
uint32_t DeltaCrc32(const uint8_t* data, size_t size);
