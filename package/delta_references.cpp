/*
 * Reference prediction: finding displacements by their opcode bytes, and
 * the shift table's lookup.
 */
#include "package/delta_references.h"

#include <algorithm>
#include <array>

namespace {

// What the byte just before four displacement bytes can be.
enum ByteRole : uint8_t {
  NONE = 0,
  BRANCH = 1,       // E8, E9: the opcode itself
  CONDITIONAL = 2,  // 80..8F: the second opcode byte after 0F
  MODRM = 4,        // mod 00, rm 101: a ModRM with a 32-bit displacement
};

// One-byte opcodes with a ModRM and no immediate, whose mod=00 rm=101 form
// is RIP-relative in 64-bit code: the arithmetic and compare forms, test,
// xchg, mov, lea, movsxd and the FF group (call, jmp, push through memory).
constexpr uint8_t ONE_BYTE_MEMORY_OPCODES[] = {
    0x01, 0x03, 0x09, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x21, 0x23, 0x29, 0x2B, 0x31, 0x33,
    0x39, 0x3B, 0x63, 0x85, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8D, 0xFF};
// Two-byte opcodes (after 0F) of the same kind: SSE moves and arithmetic,
// conditional moves, zero- and sign-extending loads.
constexpr uint8_t TWO_BYTE_MEMORY_OPCODES[] = {
    0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F, 0x40,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E,
    0x4F, 0x51, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x6E, 0x6F, 0x7E, 0x7F, 0xAF, 0xB6, 0xB7, 0xBE, 0xBF, 0xD6, 0xEF};

struct OpcodeTables {
  std::array<uint8_t, 256> role{};
  std::array<bool, 256> oneByte{};
  std::array<bool, 256> twoByte{};
};

constexpr OpcodeTables OPCODES = [] {
  OpcodeTables tables{};
  tables.role[0xE8] = BRANCH;
  tables.role[0xE9] = BRANCH;
  for (int op = 0x80; op <= 0x8F; ++op) tables.role[op] |= CONDITIONAL;
  for (int modrm = 0; modrm < 256; ++modrm) {
    if ((modrm & 0xC7) == 0x05) tables.role[modrm] |= MODRM;
  }
  for (uint8_t op : ONE_BYTE_MEMORY_OPCODES) tables.oneByte[op] = true;
  for (uint8_t op : TWO_BYTE_MEMORY_OPCODES) tables.twoByte[op] = true;
  return tables;
}();

bool IsSlotAt(const uint8_t* chunk, size_t at, uint8_t role, uint8_t kinds) {
  if ((role & BRANCH) && (kinds & REFERENCE_BRANCHES)) return true;
  if ((role & CONDITIONAL) && (kinds & REFERENCE_CONDITIONAL) && at >= 2 && chunk[at - 2] == 0x0F) {
    return true;
  }
  if ((role & MODRM) && (kinds & REFERENCE_RIP_RELATIVE) && at >= 2) {
    const uint8_t opcode = chunk[at - 2];
    if (OPCODES.oneByte[opcode] && !(at >= 3 && chunk[at - 3] == 0x0F)) return true;
    if (at >= 3 && chunk[at - 3] == 0x0F && OPCODES.twoByte[opcode]) return true;
  }
  return false;
}

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void Store32(uint8_t* at, uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

}  // namespace

void FindReferenceSlots(const uint8_t* chunk, size_t size, uint8_t kinds,
                        std::vector<ReferenceSlot>& slots) {
  slots.clear();
  if (size < 5 || kinds == 0) return;
  // `at` is where four displacement bytes would start; the byte before it
  // decides, and the opcode bytes before that confirm.
  for (size_t at = 1; at + 4 <= size; ++at) {
    const uint8_t role = OPCODES.role[chunk[at - 1]];
    if (role == NONE || !IsSlotAt(chunk, at, role, kinds)) continue;
    slots.push_back(ReferenceSlot{static_cast<uint32_t>(at)});
    at += 4;  // the next opcode byte may follow the displacement at once
  }
}

bool OldTargetOf(const uint8_t* chunk, const ReferenceSlot& slot, uint64_t oldAt, uint64_t oldSize,
                 uint64_t& target) {
  const int64_t end = static_cast<int64_t>(oldAt + slot.at + 4);
  const int64_t oldTarget = end + static_cast<int32_t>(Load32(chunk + slot.at));
  if (oldTarget < 0 || static_cast<uint64_t>(oldTarget) > oldSize) return false;
  target = static_cast<uint64_t>(oldTarget);
  return true;
}

void PredictReferences(const ShiftTable& table, const std::vector<ReferenceSlot>& slots,
                       uint8_t* chunk, uint64_t oldAt, uint64_t newAt, uint64_t oldSize) {
  for (const ReferenceSlot& slot : slots) {
    uint64_t oldTarget = 0;
    if (!OldTargetOf(chunk, slot, oldAt, oldSize, oldTarget)) continue;
    const int32_t shift = table.ShiftOf(oldTarget);
    if (shift == NO_PREDICTION) continue;
    const uint64_t newEnd = newAt + slot.at + 4;
    // Wraps like the processor's 32-bit displacement arithmetic.
    const uint32_t predicted = static_cast<uint32_t>(oldTarget + static_cast<uint64_t>(int64_t{shift}) - newEnd);
    Store32(chunk + slot.at, predicted);
  }
}

void PredictAddresses(const ShiftTable& table, uint64_t base, uint8_t* chunk, size_t size, uint64_t oldAt) {
  if (table.Entries().empty()) return;
  for (size_t at = FirstAddressIn(oldAt); at + 8 <= size; at += 8) {
    const uint64_t value = uint64_t{Load32(chunk + at)} | uint64_t{Load32(chunk + at + 4)} << 32;
    if (value < base || value - base > ADDRESS_KEY_LIMIT) continue;
    const int32_t shift = table.ShiftOf(value - base);
    if (shift == NO_PREDICTION) continue;
    const uint64_t predicted = value + static_cast<uint64_t>(int64_t{shift});
    Store32(chunk + at, static_cast<uint32_t>(predicted));
    Store32(chunk + at + 4, static_cast<uint32_t>(predicted >> 32));
  }
}

void PredictSelfRelative(const ShiftTable& table, uint8_t* chunk, size_t size, uint64_t oldAt,
                         uint64_t newAt, uint64_t oldSize) {
  if (table.Entries().empty()) return;
  for (size_t at = static_cast<size_t>((4 - (oldAt & 3)) & 3); at + 4 <= size; at += 4) {
    const int32_t offset = static_cast<int32_t>(Load32(chunk + at));
    // Only offsets back: small positive numbers (lengths, counts) would be
    // taken for offsets to whatever follows, which no table describes.
    if (offset >= 0) continue;
    const int64_t oldTarget = static_cast<int64_t>(oldAt + at) + offset;
    if (oldTarget < 0 || static_cast<uint64_t>(oldTarget) > oldSize) continue;
    const int32_t shift = table.ShiftOf(static_cast<uint64_t>(oldTarget));
    if (shift == NO_PREDICTION) continue;
    const uint64_t predicted = static_cast<uint64_t>(oldTarget) + static_cast<uint64_t>(int64_t{shift}) - (newAt + at);
    Store32(chunk + at, static_cast<uint32_t>(predicted));
  }
}

void PredictBaseRelative(const ShiftTable& table, int64_t oldBase, int64_t newBase, uint8_t* chunk,
                         size_t size, uint64_t oldAt, uint64_t oldSize) {
  if (table.Entries().empty()) return;
  for (size_t at = static_cast<size_t>((4 - (oldAt & 3)) & 3); at + 4 <= size; at += 4) {
    const int64_t oldTarget = oldBase + static_cast<int32_t>(Load32(chunk + at));
    if (oldTarget < 0 || static_cast<uint64_t>(oldTarget) > oldSize) continue;
    const int32_t shift = table.ShiftOf(static_cast<uint64_t>(oldTarget));
    if (shift == NO_PREDICTION) continue;
    Store32(chunk + at, static_cast<uint32_t>(oldTarget + shift - newBase));
  }
}

void PredictChunk(Predictions& predictions, uint8_t choice, uint8_t* chunk, size_t size,
                  uint64_t oldAt, uint64_t newAt) {
  const uint8_t codeKinds = predictions.kinds & REFERENCE_CODE;
  if ((choice & PREDICT_CODE) && codeKinds != 0 && !predictions.code.Entries().empty()) {
    FindReferenceSlots(chunk, size, codeKinds, predictions.slots);
    PredictReferences(predictions.code, predictions.slots, chunk, oldAt, newAt, predictions.oldSize);
  }
  if ((choice & PREDICT_ADDRESSES) && (predictions.kinds & REFERENCE_ADDRESSES)) {
    PredictAddresses(predictions.addresses, predictions.addressBase, chunk, size, oldAt);
  }
  if ((choice & PREDICT_SELF_RELATIVE) && (predictions.kinds & REFERENCE_SELF_RELATIVE)) {
    PredictSelfRelative(predictions.code, chunk, size, oldAt, newAt, predictions.oldSize);
  }
  if ((choice & PREDICT_BASE_RELATIVE) && (predictions.kinds & REFERENCE_BASE_RELATIVE)) {
    PredictBaseRelative(predictions.code, predictions.oldOffsetBase, predictions.newOffsetBase, chunk, size,
                        oldAt, predictions.oldSize);
  }
}

void ShiftTable::Reset(uint64_t largestTarget) {
  largestTarget_ = largestTarget;
  entries_.clear();
  bucketStart_.clear();
}

bool ShiftTable::Add(const ShiftEntry& entry) {
  if (entries_.size() >= DELTA_MAX_SHIFT_ENTRIES || entry.firstTarget > largestTarget_) return false;
  if (!entries_.empty() && entry.firstTarget <= entries_.back().firstTarget) return false;
  entries_.push_back(entry);
  return true;
}

void ShiftTable::Finish() {
  const size_t buckets = static_cast<size_t>(largestTarget_ >> BUCKET_SHIFT) + 2;
  bucketStart_.assign(buckets, 0);
  size_t entry = 0;
  for (size_t bucket = 0; bucket < buckets; ++bucket) {
    const uint64_t from = uint64_t{bucket} << BUCKET_SHIFT;
    while (entry < entries_.size() && entries_[entry].firstTarget < from) ++entry;
    bucketStart_[bucket] = static_cast<uint32_t>(entry);
  }
}

int32_t ShiftTable::ShiftOf(uint64_t target) const {
  if (target > largestTarget_ || bucketStart_.empty()) return NO_PREDICTION;
  const size_t bucket = static_cast<size_t>(target >> BUCKET_SHIFT);
  // The covering entry is the last one at or below the target: past the
  // bucket's first entries that are still at or below it, from the entry
  // before the bucket (which covers the bucket's start).
  size_t first = bucketStart_[bucket];
  const size_t last = bucketStart_[bucket + 1];
  const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(last);
  const auto above = std::upper_bound(begin, end, target, [](uint64_t value, const ShiftEntry& e) {
    return value < e.firstTarget;
  });
  const size_t index = static_cast<size_t>(above - entries_.begin());
  if (index == 0) return NO_PREDICTION;
  return entries_[index - 1].shift;
}
