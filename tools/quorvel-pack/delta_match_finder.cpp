/*
 * The match finder: chains built in one pass over the new file, and the
 * searches that walk them and the old file's suffixes.
 */
#include "delta_match_finder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int HASH_BITS = 24;

// Reads four bytes, so the caller must have at least that many left. Keeping the product's top
// HASH_BITS bits makes the result a valid index into a table of 1 << HASH_BITS heads.
uint32_t HashOf(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return (word * 2654435761u) >> (32 - HASH_BITS);
}

uint64_t CommonLength(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t k = 0;
  while (k + 8 <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    // The lowest set bit of the XOR lies in the first differing byte on a little-endian machine:
    // 16 trailing zeros give 16 >> 3 = 2 more equal bytes.
    if (x != y) return k + static_cast<uint64_t>(__builtin_ctzll(x ^ y) >> 3);
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

NewChains::NewChains(const uint8_t* neu, uint64_t newSize) : previous_(static_cast<size_t>(newSize), NONE) {
  std::vector<uint32_t> head(size_t{1} << HASH_BITS, NONE);
  // The last three positions have no four bytes to hash and keep NONE. Links lead strictly
  // backwards, so every walk ends.
  for (uint64_t at = 0; at + 4 <= newSize; ++at) {
    uint32_t& last = head[HashOf(neu + at)];
    previous_[static_cast<size_t>(at)] = last;
    last = static_cast<uint32_t>(at);
  }
}

uint32_t MatchFinder::LengthAt(uint64_t at, uint64_t distance, uint64_t limit) const {
  const uint64_t source = s_.oldSize + at - distance;
  const uint8_t* target = s_.neu + at;
  if (source >= s_.oldSize) {
    // The source may run on into the bytes it makes: they are the new
    // file's, known here.
    return static_cast<uint32_t>(CommonLength(s_.neu + (source - s_.oldSize), target, limit));
  }
  // With oldSize 100, at 10 and distance 30, the source is 80 and only 20 old bytes remain; if all
  // agree and limit is larger, comparing continues at new byte 0.
  const uint64_t inOld = std::min(limit, s_.oldSize - source);
  const uint64_t length = CommonLength(s_.old + source, target, inOld);
  if (length < inOld || inOld == limit) return static_cast<uint32_t>(length);
  // On from the old file's end into the new file's start.
  return static_cast<uint32_t>(length + CommonLength(s_.neu, target + length, limit - length));
}

void MatchFinder::Find(uint64_t at, uint64_t limit, uint64_t alignment, std::vector<MatchCandidate>& found) {
  found.clear();
  const uint8_t* target = s_.neu + at;
  uint32_t best = LEAST_NEW_MATCH - 1;
  if (limit >= LEAST_NEW_MATCH) {
    uint32_t before = s_.chains->Before(at);
    for (int depth = 0; depth < CHAIN_DEPTH && before != NewChains::NONE; ++depth, before = s_.chains->Before(before)) {
      const uint8_t* source = s_.neu + before;
      // A longer match must agree at index best, which stays below limit because a full-length
      // match ends the loop. Hash collisions fail here or at the length test.
      if (source[best] != target[best]) continue;
      const uint32_t length = static_cast<uint32_t>(CommonLength(source, target, limit));
      if (length <= best) continue;
      best = length;
      found.push_back({length, static_cast<uint32_t>(at - before)});
      if (length == limit) break;
    }
  }
  if (s_.oldSize == 0 || limit < LEAST_OLD_MATCH) return;
  // Signed, because an alignment beyond oldSize + at gives a negative position.
  const int64_t expected = static_cast<int64_t>(s_.oldSize + at) - static_cast<int64_t>(alignment);
  s_.search->Near(target, static_cast<int64_t>(limit), expected, SUFFIX_REACH, LEAST_OLD_MATCH, oldMatches_);
  for (const OldMatch& match : oldMatches_) {
    found.push_back({match.length, static_cast<uint32_t>(s_.oldSize + at - match.position)});
  }
}
