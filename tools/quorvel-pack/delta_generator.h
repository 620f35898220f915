/*
 * Making a delta (the vendor's side): the header, the alignment, the shift
 * table and the coded body, from two executables held in memory.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "core/version.h"

struct DeltaSource {
  const uint8_t* bytes;
  uint64_t size;
  VersionTriple version;
};

// Which displacements the delta predicts: chosen from the old file's format
// (x86-64 ELF or PE: all kinds; 32-bit x86 PE: calls and jumps only; anything
// else: none), or given.
enum class ReferenceChoice { ByFormat, None, All };

// The whole delta (header and body) that makes `neu` from `old`; false when
// either is larger than the format allows.
bool MakeDelta(const DeltaSource& old, const DeltaSource& neu, ReferenceChoice references,
               std::vector<uint8_t>& delta);

// The reference kinds ByFormat picks for an old executable.
uint8_t ReferenceKindsFor(const uint8_t* executable, uint64_t size);
// The base above which its addresses lie: a 64-bit PE's image base, else 0.
uint64_t ImageBaseOf(const uint8_t* executable, uint64_t size);
// The bases of base-relative offsets in the two files: an ELF's sorted
// unwind index (.eh_frame_hdr), a PE's code section (file position minus
// image-relative address); false when the files have none.
bool OffsetBasesOf(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, uint64_t newSize,
                   int32_t& oldBase, int32_t& newBase);
