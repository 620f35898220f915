/*
 * The old file's suffix array (libdivsufsort), searched for the longest
 * matches of new bytes anywhere in the old file: by the alignment, which
 * takes the longest, and by the parser, which also asks for shorter matches
 * that lie near a position it expects.
 */
#pragma once

#include <cstdint>
#include <vector>

struct OldMatch {
  uint32_t length;
  uint32_t position;  // in the old file
};

class SuffixSearch {
public:
  // Sorts the suffixes of `old` (4 bytes per old byte, held until the
  // search goes away).
  SuffixSearch(const uint8_t* old, int64_t oldSize);

  // The longest prefix of `target` found in the old file: its length, and
  // its old position in `position`.
  int64_t Longest(const uint8_t* target, int64_t targetSize, int64_t& position) const;

  // Matches of `target`'s prefix among the suffixes around where it sorts
  // (`reach` of them on either side), at least `least` bytes long: for each
  // length found, the position nearest to `expected`, and only those that
  // are nearer than every longer one. In increasing length; `matches` is
  // cleared first.
  void Near(const uint8_t* target, int64_t targetSize, int64_t expected, int reach, uint32_t least,
            std::vector<OldMatch>& matches) const;

private:
  // The two neighbouring ranks between which `target` sorts.
  void Bracket(const uint8_t* target, int64_t targetSize, int64_t& low, int64_t& high) const;

  const uint8_t* old_;
  int64_t oldSize_;
  std::vector<int32_t> suffixes_;
};
