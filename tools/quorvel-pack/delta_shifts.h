/*
 * The generator's shift table: where the old targets of references went in
 * the new file, learned from the references that the alignment pairs up.
 *
 * Every displacement that the decoder will find in a copy (the same search,
 * package/delta_references.h) is read in both files; its old and new target
 * give one observation of the shift at the old target. The observations,
 * in order of old target, become ranges of equal shift; a range that only a
 * stray observation supports (a byte pattern that was no instruction, or a
 * target that moved alone) is not worth its entry and joins its neighbour.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "delta_matcher.h"
#include "package/delta_references.h"

// The table of code displacements of `kinds` (REFERENCE_CODE bits).
std::vector<ShiftEntry> BuildCodeShiftTable(const uint8_t* old, uint64_t oldSize, const uint8_t* neu,
                                            uint64_t newSize, const std::vector<DeltaCommand>& commands,
                                            uint8_t kinds);

// The table of aligned addresses above `base`: every aligned 8-byte value
// of a copy that could be an address of the old image (above the base, less
// than twice the old file's size above it) is an observation.
std::vector<ShiftEntry> BuildAddressShiftTable(const uint8_t* old, uint64_t oldSize, const uint8_t* neu,
                                               const std::vector<DeltaCommand>& commands, uint64_t base);
