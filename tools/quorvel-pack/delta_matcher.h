/*
 * The generator's alignment of a new executable against the old one: which
 * stretches of the new file are copies of old stretches (with byte-wise
 * differences, mostly zero) and which are new bytes.
 *
 * The old file's suffix array (delta_suffixes.h) finds, at each new
 * position, the longest exact match anywhere in the old file; a match is
 * only taken over the current alignment when it beats it by more than a
 * few bytes, and each copy is then extended forward and back as long as
 * at least half of its bytes agree (bsdiff's approximate matches). Differences inside a copy
 * are cheap to code when they are few, and reference prediction removes
 * most of those that moved code causes.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "delta_suffixes.h"

struct DeltaCommand {
  uint64_t copyLength = 0;   // new bytes made from old ones, from the current new position
  uint64_t oldStart = 0;     // where the copy's old bytes start
  uint64_t extraLength = 0;  // new bytes after the copy, coded as they are
};

// Commands that make `newSize` bytes from `oldSize` bytes, in new-file order;
// their copy and extra lengths add up to newSize.
std::vector<DeltaCommand> AlignFiles(const SuffixSearch& search, const uint8_t* old, uint64_t oldSize,
                                     const uint8_t* neu, uint64_t newSize);
