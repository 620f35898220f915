/*
 * The exact fast match finder of the package encoder.
 *
 * It returns what a walk over the whole pair chain returns (see lz77.cpp):
 * among the sources c of the pair at position i, the largest
 * f(c) = min(common prefix of c and i, i - c, length - i), ties to the
 * largest c. It gets there without visiting most of the chain:
 *  - once the best reaches length - i nothing can beat it;
 *  - a source can only beat best B if i - c > B and byte B of both agree;
 *  - beside the pair chain it keeps chains of the same sources keyed by a
 *    hash of their first 3, 6, 12, ..., 384 bytes (filled lazily, in position
 *    order). Any source that beats B shares B + 1 bytes with i, so it is on
 *    the chain of the largest level K <= B + 1; the walk restarts at that
 *    chain's head. Every source newer than the best has already been seen
 *    with a smaller value, so the restart keeps the tie rule.
 *  - where comparing bytes gets expensive (long self-overlapping matches in
 *    periodic data), common prefixes come from rank tables built by prefix
 *    doubling: O(log n) per source instead of O(length).
 * Hash collisions only add sources that fail the comparison.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "package/match_node.h"

struct MatchSearch {
  static constexpr int LEVELS = 8;           // chains of 3, 6, 12, ..., 384 bytes
  static constexpr int FIRST_LEVEL_BYTES = 3;
  static constexpr int RANK_LEVELS = 17;     // prefixes of 1, 2, ..., 65536 bytes
  static constexpr int BUCKET_BITS = 16;

  MatchSearch();

  // Starts a block: the whole input is known up front.
  void Start(const uint8_t* data, int length);
  // The best source and length at `position` (at least 2 bytes left), whose
  // pair chain starts at node `head` (not 0) of `nodes`. Pairs below
  // position - 1 are indexed.
  void Find(int position, const MatchNode* nodes, uint16_t head, int& source, int& matchLength);

private:
  uint64_t PrefixHash(int p, int bytes) const;
  int Bucket(int p, int bytes) const;
  void FeedLevel(int level, int upTo);
  int CommonPrefix(int c, int i, int cap);
  void BuildRanks();

  const uint8_t* data_ = nullptr;
  int length_ = 0;
  std::unique_ptr<uint64_t[]> prefixHash_;   // hash of data[0..j)
  std::unique_ptr<uint64_t[]> power_;        // hash multiplier to the j-th power
  // Chain links carry the block's stamp in their upper 16 bits, so a new
  // block needs no clearing: a link with another stamp is the end.
  std::unique_ptr<uint32_t[]> levelHead_;    // [LEVELS][1 << BUCKET_BITS]
  std::unique_ptr<uint32_t[]> levelNext_;    // [LEVELS][65536]: older position
  uint32_t stamp_ = 0;
  std::unique_ptr<uint8_t[]> eligible_;      // 1 where the pair at p is a source
  int fed_[LEVELS] = {};                     // positions below this are on the level's chains
  bool levelUsed_[LEVELS] = {};
  int64_t comparedBytes_ = 0;                // bytes compared directly in this block
  bool ranksBuilt_ = false;
  int rankTop_ = 0;                          // rank levels above this never match
  std::unique_ptr<uint16_t[]> ranks_;        // [RANK_LEVELS][65536]
  std::unique_ptr<int32_t[]> sortScratch_;   // counting sort of the doubling
};
