/*
 * The exact fast match finder (see match_search.h for why it finds what the
 * whole chain walk finds).
 */
#include "package/match_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr int BLOCK = 65536;
constexpr uint64_t HASH_MULTIPLIER = 0x100000001B3ull; // odd: powers never vanish mod 2^64
constexpr uint64_t BUCKET_MIX = 0x9E3779B97F4A7C15ull;
// Direct comparison is fastest for the short matches of ordinary data. Past
// this many compared bytes per input byte the block is one whose sources
// overlap long stretches, and the rank tables pay for themselves.
constexpr int64_t COMPARED_BYTES_PER_INPUT_BYTE = 24;


inline int LevelBytes(int level) { return MatchSearch::FIRST_LEVEL_BYTES << level; }

// The largest level whose key fits in `bytes` known-equal bytes, -1 for none.
inline int LevelFor(int bytes) {
  if (bytes < MatchSearch::FIRST_LEVEL_BYTES) {
    return -1;
  }
  int level = std::bit_width(static_cast<uint32_t>(bytes / MatchSearch::FIRST_LEVEL_BYTES)) - 1;
  return std::min(level, MatchSearch::LEVELS - 1);
}

}  // namespace

MatchSearch::MatchSearch()
    : prefixHash_(std::make_unique<uint64_t[]>(BLOCK + 1)),
      power_(std::make_unique<uint64_t[]>(BLOCK + 1)),
      levelHead_(std::make_unique<uint32_t[]>(size_t{LEVELS} << BUCKET_BITS)),
      levelNext_(std::make_unique<uint32_t[]>(size_t{LEVELS} * BLOCK)),
      eligible_(std::make_unique<uint8_t[]>(BLOCK)),
      ranks_(std::make_unique<uint16_t[]>(size_t{RANK_LEVELS} * BLOCK)),
      sortScratch_(std::make_unique<int32_t[]>(3 * BLOCK + 1)) {
  power_[0] = 1;
  for (int j = 1; j <= BLOCK; ++j) {
    power_[j] = power_[j - 1] * HASH_MULTIPLIER;
  }
}

void MatchSearch::Start(const uint8_t* data, int length) {
  data_ = data;
  length_ = length;
  prefixHash_[0] = 0;
  for (int j = 0; j < length; ++j) {
    prefixHash_[j + 1] = prefixHash_[j] * HASH_MULTIPLIER + data[j] + 1;
  }
  for (int p = 0; p + 1 < length; ++p) {
    eligible_[p] = !(p >= 1 && data[p - 1] == data[p] && data[p] == data[p + 1]);
  }
  std::fill(levelUsed_, levelUsed_ + LEVELS, false);
  stamp_ = (stamp_ + 0x10000u) & 0xFFFF0000u;
  if (stamp_ == 0) { // the stamps came round: forget every old link once
    std::fill(levelHead_.get(), levelHead_.get() + (size_t{LEVELS} << BUCKET_BITS), 0u);
    stamp_ = 0x10000u;
  }
  comparedBytes_ = 0;
  ranksBuilt_ = false;
}

uint64_t MatchSearch::PrefixHash(int p, int bytes) const {
  return prefixHash_[p + bytes] - prefixHash_[p] * power_[bytes];
}

int MatchSearch::Bucket(int p, int bytes) const {
  uint64_t key;
  if (bytes == FIRST_LEVEL_BYTES) { // the busiest level: the three bytes themselves
    key = data_[p] | uint64_t{data_[p + 1]} << 8 | uint64_t{data_[p + 2]} << 16;
  } else {
    key = PrefixHash(p, bytes);
  }
  return static_cast<int>((key * BUCKET_MIX) >> (64 - BUCKET_BITS));
}

// Puts the sources p <= upTo on the chains of `level`, in position order.
void MatchSearch::FeedLevel(int level, int upTo) {
  uint32_t* head = levelHead_.get() + (size_t{static_cast<unsigned>(level)} << BUCKET_BITS);
  uint32_t* next = levelNext_.get() + size_t{static_cast<unsigned>(level)} * BLOCK;
  if (!levelUsed_[level]) {
    fed_[level] = 0;
    levelUsed_[level] = true;
  }
  const int bytes = LevelBytes(level);
  const int last = std::min(upTo, length_ - bytes); // a key needs all its bytes
  const uint8_t* data = data_;
  const uint8_t* eligible = eligible_.get();
  const uint64_t* prefix = prefixHash_.get();
  const uint64_t power = power_[bytes];
  for (int p = fed_[level]; p <= last; ++p) {
    if (eligible[p] != 0) {
      // Bucket(p, bytes), written out for the hottest loop of the encoder.
      uint64_t key = level == 0 ? (data[p] | uint64_t{data[p + 1]} << 8 | uint64_t{data[p + 2]} << 16)
                                : prefix[p + bytes] - prefix[p] * power;
      size_t bucket = static_cast<size_t>((key * BUCKET_MIX) >> (64 - BUCKET_BITS));
      next[p] = head[bucket];
      head[bucket] = stamp_ | static_cast<uint32_t>(p);
    }
  }
  fed_[level] = std::max(fed_[level], upTo + 1);
}

// min(common prefix of the suffixes at c and i, cap); c < i, i + cap <= length.
int MatchSearch::CommonPrefix(int c, int i, int cap) {
  if (ranksBuilt_) {
    int common = 0;
    for (int k = rankTop_; k >= 0; --k) {
      int step = 1 << k;
      const uint16_t* rank = ranks_.get() + size_t{static_cast<unsigned>(k)} * BLOCK;
      if (common + step <= cap && rank[c + common] == rank[i + common]) {
        common += step;
      }
    }
    return common;
  }
  int common = 0;
  while (common + 8 <= cap) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, data_ + c + common, 8);
    std::memcpy(&b, data_ + i + common, 8);
    if (a != b) {
      // The first differing byte: the lowest one of the words as loaded on a
      // little-endian machine, the highest on a big-endian one.
      uint64_t differ = a ^ b;
      int differingBit = std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                     : std::countl_zero(differ);
      common += differingBit >> 3;
      comparedBytes_ += common;
      return common;
    }
    common += 8;
  }
  while (common < cap && data_[c + common] == data_[i + common]) {
    ++common;
  }
  comparedBytes_ += common;
  if (comparedBytes_ > COMPARED_BYTES_PER_INPUT_BYTE * length_) {
    BuildRanks();
  }
  return common;
}

// Prefix doubling: ranks at level k are equal exactly when the 2^k bytes from
// the two positions are equal (defined where all 2^k bytes exist).
void MatchSearch::BuildRanks() {
  const int n = length_;
  uint16_t* level0 = ranks_.get();
  for (int p = 0; p < n; ++p) {
    level0[p] = data_[p];
  }
  int32_t* byFirst = sortScratch_.get();
  int32_t* bySecond = byFirst + BLOCK;
  int32_t* count = bySecond + BLOCK;
  int distinct = 256;
  rankTop_ = 0;
  for (int k = 0; (2 << k) <= n; ++k) {
    const uint16_t* rank = ranks_.get() + size_t{static_cast<unsigned>(k)} * BLOCK;
    uint16_t* doubled = ranks_.get() + size_t{static_cast<unsigned>(k + 1)} * BLOCK;
    const int half = 1 << k;
    const int positions = n - 2 * half + 1;
    // Two stable counting sorts: by the second half's rank, then the first's.
    std::fill(count, count + distinct + 1, 0);
    for (int p = 0; p < positions; ++p) ++count[rank[p + half] + 1];
    for (int r = 0; r < distinct; ++r) count[r + 1] += count[r];
    for (int p = 0; p < positions; ++p) bySecond[count[rank[p + half]]++] = p;
    std::fill(count, count + distinct + 1, 0);
    for (int p = 0; p < positions; ++p) ++count[rank[p] + 1];
    for (int r = 0; r < distinct; ++r) count[r + 1] += count[r];
    for (int j = 0; j < positions; ++j) {
      int p = bySecond[j];
      byFirst[count[rank[p]]++] = p;
    }
    int id = -1;
    for (int j = 0; j < positions; ++j) {
      int p = byFirst[j];
      if (j == 0 || rank[p] != rank[byFirst[j - 1]] ||
          rank[p + half] != rank[byFirst[j - 1] + half]) {
        ++id;
      }
      doubled[p] = static_cast<uint16_t>(id);
    }
    distinct = id + 1;
    if (distinct == positions) {
      break; // no two prefixes of 2^(k+1) bytes agree: that level never matches
    }
    rankTop_ = k + 1;
  }
  ranksBuilt_ = true;
}

void MatchSearch::Find(int i, const MatchNode* nodes, uint16_t head, int& source,
                       int& matchLength) {
  const int left = length_ - i;
  // The newest source is the answer unless one shares 3 bytes or more with
  // i: those are all on the first level's chain, so the pair chain itself
  // is never walked.
  int best = 2;
  source = nodes[head].pos;
  if (left < FIRST_LEVEL_BYTES) {
    matchLength = best;
    return;
  }
  int chainLevel = 0;
  FeedLevel(0, i - 2);
  uint32_t link = levelHead_[static_cast<size_t>(Bucket(i, FIRST_LEVEL_BYTES))];
  while (best < left && (link & 0xFFFF0000u) == stamp_) {
    int c = static_cast<int>(link & 0xFFFFu);
    link = levelNext_[size_t{static_cast<unsigned>(chainLevel)} * BLOCK + static_cast<size_t>(c)];
    // Only a source farther than `best` that also agrees at byte `best` can
    // beat it (i + best < length since best < left).
    if (i - c <= best || data_[c + best] != data_[i + best]) {
      continue;
    }
    int value = CommonPrefix(c, i, std::min(left, i - c));
    if (value <= best) {
      continue;
    }
    best = value;
    source = c;
    int level = LevelFor(best + 1);
    if (level > chainLevel && best < left) {
      chainLevel = level;
      FeedLevel(level, i - 2);
      link = levelHead_[(size_t{static_cast<unsigned>(level)} << BUCKET_BITS) +
                        static_cast<size_t>(Bucket(i, LevelBytes(level)))];
    }
  }
  matchLength = best;
}
