/*
 * Reference prediction: what makes executables diff small.
 *
 * Code inserted or removed shifts every later function and datum, and with
 * them the 32-bit displacements of calls, jumps and RIP-relative accesses
 * that point across the change: bytes all over the file differ although the
 * code around them did not change. A delta therefore carries a shift table,
 * the new position of old targets as a shift per range of old positions,
 * and both sides predict every such displacement of copied old code from it:
 *
 *   old target  = old end of the instruction + old displacement
 *   predicted   = old target + shift(old target) - new end of the instruction
 *
 * The copy's differences are then taken against the old bytes with every
 * displacement replaced by its prediction. A right prediction costs nothing;
 * a wrong one costs what any difference costs. The rules look at the old
 * bytes only, which the decoder has, and find displacements by their opcode
 * bytes alone (no disassembly, no file format): E8/E9 (call, jmp), 0F 80-8F
 * (conditional jumps) and ModRM mod=00 rm=101 after the opcodes that take no
 * immediate (RIP-relative in 64-bit code). A byte pattern that is no
 * instruction at all is predicted too; its target then mostly lies outside
 * the file or shifts like the bytes around it, and the prediction is the old
 * value.
 *
 * Absolute addresses (the pointers of relocated data, of relocation tables
 * and symbol tables) move the same way: every 8-byte value at an old
 * position that is a multiple of 8 is taken as an address, and predicted
 * through a second table keyed by old address (above a base the body
 * names, so the table's 32-bit keys reach an image based high).
 *
 * Offsets back from their own position (the unwind tables' pointers to
 * their functions) are taken at old positions that are multiples of 4 and
 * predicted through the code table. Offsets from a base position (the
 * sorted unwind index, relative to its own start; a PE's image-relative
 * addresses) are taken the same way from the old and new base the body
 * names.
 *
 * Old bytes are predicted in chunks of DELTA_PREDICTION_CHUNK bytes counted
 * from the start of each copy; a displacement is found only when its opcode
 * bytes and its four bytes lie in one chunk, so a chunk is predicted on its
 * own, in any memory of that size. Each chunk says which of the two
 * predictions it takes (code, addresses, both or none), as the generator
 * found cheapest: code predictions of data bytes, or address predictions of
 * code bytes, would only add differences.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The kinds of displacement a body predicts (its first byte).
inline constexpr uint8_t REFERENCE_BRANCHES = 1;     // E8 call, E9 jmp
inline constexpr uint8_t REFERENCE_CONDITIONAL = 2;  // 0F 80..8F jcc
inline constexpr uint8_t REFERENCE_RIP_RELATIVE = 4; // ModRM 00 xxx 101 in 64-bit code
inline constexpr uint8_t REFERENCE_ADDRESSES = 8;   // 8-byte values at multiples of 8
inline constexpr uint8_t REFERENCE_SELF_RELATIVE = 16; // 4-byte offsets from themselves, at multiples of 4
inline constexpr uint8_t REFERENCE_BASE_RELATIVE = 32; // 4-byte offsets from a base the body names
inline constexpr uint8_t REFERENCE_CODE = 7;
inline constexpr uint8_t REFERENCE_ALL = 63;

// A chunk's choice of predictions.
inline constexpr uint8_t PREDICT_CODE = 1;
inline constexpr uint8_t PREDICT_ADDRESSES = 2;
inline constexpr uint8_t PREDICT_SELF_RELATIVE = 4;
inline constexpr uint8_t PREDICT_BASE_RELATIVE = 8;
inline constexpr uint8_t PREDICT_CHOICES = 16;

inline constexpr uint32_t DELTA_PREDICTION_CHUNK = 65536;
// The largest shift table a body may carry (each of the two): 1 MiB of
// entries in the decoder.
inline constexpr uint32_t DELTA_MAX_SHIFT_ENTRIES = 1u << 17;
// Keys of the address table lie within this distance above its base.
inline constexpr uint64_t ADDRESS_KEY_LIMIT = 0xFFFFFFFFull;
// A shift table entry whose range of old targets is not predicted: the old
// displacement stays as it was.
inline constexpr int32_t NO_PREDICTION = INT32_MIN;

struct ShiftEntry {
  uint32_t firstTarget;  // the entry covers old targets from here to the next entry's
  int32_t shift;         // new target - old target, or NO_PREDICTION
};

// The shift of every old target: the last entry whose first target is at or
// below it, none below the first entry. Entries come in increasing order of
// first target; Finish builds the index that makes a lookup take constant
// time on average.
class ShiftTable {
public:
  // False (the table unchanged) when the entry is not above the last one,
  // the table is full, or its target lies past `largestTarget` given to
  // Reset.
  bool Add(const ShiftEntry& entry);
  void Reset(uint64_t largestTarget);
  void Reserve(size_t count) { entries_.reserve(count); }
  void Finish();
  int32_t ShiftOf(uint64_t target) const;
  const std::vector<ShiftEntry>& Entries() const { return entries_; }

private:
  static constexpr int BUCKET_SHIFT = 16;
  uint64_t largestTarget_ = 0;
  std::vector<ShiftEntry> entries_;
  std::vector<uint32_t> bucketStart_;  // first entry at or above bucket << BUCKET_SHIFT
};

// Where a displacement lies in a chunk: its four bytes start at `at`, and
// its instruction ends at at + 4.
struct ReferenceSlot {
  uint32_t at;
};

// The displacements of `kinds` found in `chunk` (at most
// DELTA_PREDICTION_CHUNK bytes), in increasing order; `slots` is cleared
// first. Two never overlap: the search goes on after a displacement's four
// bytes.
void FindReferenceSlots(const uint8_t* chunk, size_t size, uint8_t kinds,
                        std::vector<ReferenceSlot>& slots);

// The old target of the displacement at `slot` of a chunk of old bytes that
// starts at old position `oldAt`; false when it lies outside the old file.
bool OldTargetOf(const uint8_t* chunk, const ReferenceSlot& slot, uint64_t oldAt, uint64_t oldSize,
                 uint64_t& target);

// Replaces, in a chunk of old bytes copied from `oldAt` to `newAt`, every
// displacement found in `slots` by its prediction through `table`.
void PredictReferences(const ShiftTable& table, const std::vector<ReferenceSlot>& slots,
                       uint8_t* chunk, uint64_t oldAt, uint64_t newAt, uint64_t oldSize);

// The first offset of a chunk from old position `oldAt` that holds an
// aligned address (a multiple of 8 in the old file).
inline size_t FirstAddressIn(uint64_t oldAt) { return static_cast<size_t>((8 - (oldAt & 7)) & 7); }

// Replaces every aligned 8-byte value of the chunk whose distance above
// `base` is a key of `table` by the value plus its shift.
void PredictAddresses(const ShiftTable& table, uint64_t base, uint8_t* chunk, size_t size, uint64_t oldAt);

// Replaces every 4-byte value at a multiple of 4 that, taken as an offset
// from its own old position, points into the old file, by its prediction
// through `table`.
void PredictSelfRelative(const ShiftTable& table, uint8_t* chunk, size_t size, uint64_t oldAt,
                         uint64_t newAt, uint64_t oldSize);

// Replaces every 4-byte value at a multiple of 4 that, taken as an offset
// from `oldBase`, points into the old file, by its prediction from `newBase`.
void PredictBaseRelative(const ShiftTable& table, int64_t oldBase, int64_t newBase, uint8_t* chunk,
                         size_t size, uint64_t oldAt, uint64_t oldSize);

// Everything a copy's predictions need, and the chunk step both sides run:
// code displacements found on the old bytes and predicted, then addresses,
// then self-relative and base-relative offsets, each on the bytes the step
// before left.
struct Predictions {
  uint8_t kinds = 0;  // of the body: which predictions chunks may choose
  ShiftTable code;
  ShiftTable addresses;
  uint64_t addressBase = 0;
  int64_t oldOffsetBase = 0;  // the base of base-relative offsets in the old file
  int64_t newOffsetBase = 0;  // ... and in the new one
  uint64_t oldSize = 0;
  std::vector<ReferenceSlot> slots;  // scratch of PredictChunk
};

void PredictChunk(Predictions& predictions, uint8_t choice, uint8_t* chunk, size_t size,
                  uint64_t oldAt, uint64_t newAt);
