/*
 * The exact fast match finder (see match_search.h for why it finds what the
 * whole chain walk finds).
 */
#include "package/match_search.h"

#include <algorithm>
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
  int level = 31 - __builtin_clz(static_cast<uint32_t>(bytes / MatchSearch::FIRST_LEVEL_BYTES));
  return std::min(level, MatchSearch::LEVELS - 1);
}

}  // namespace

MatchSearch::MatchSearch()
    : prefixHash_(std::make_unique<uint64_t[]>(BLOCK + 1)),
      power_(std::make_unique<uint64_t[]>(BLOCK + 1)),
      levelHead_(std::make_unique<int32_t[]>(size_t{LEVELS} << BUCKET_BITS)),
      levelNext_(std::make_unique<int32_t[]>(size_t{LEVELS} * BLOCK)),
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
  std::fill(levelUsed_, levelUsed_ + LEVELS, false);
  comparedBytes_ = 0;
  ranksBuilt_ = false;
}

// The pair at p is a source unless it lies inside a run of one byte value
// (only a run's first pair is indexed). Needs p + 1 < length.
bool MatchSearch::Eligible(int p) const {
  return !(p >= 1 && data_[p - 1] == data_[p] && data_[p] == data_[p + 1]);
}

uint64_t MatchSearch::PrefixHash(int p, int bytes) const {
  return prefixHash_[p + bytes] - prefixHash_[p] * power_[bytes];
}

int MatchSearch::Bucket(int p, int bytes) const {
  return static_cast<int>((PrefixHash(p, bytes) * BUCKET_MIX) >> (64 - BUCKET_BITS));
}

// Puts the sources p <= upTo on the chains of `level`, in position order.
void MatchSearch::FeedLevel(int level, int upTo) {
  int32_t* head = levelHead_.get() + (size_t{static_cast<unsigned>(level)} << BUCKET_BITS);
  int32_t* next = levelNext_.get() + size_t{static_cast<unsigned>(level)} * BLOCK;
  if (!levelUsed_[level]) {
    std::fill(head, head + (1 << BUCKET_BITS), -1);
    fed_[level] = 0;
    levelUsed_[level] = true;
  }
  const int bytes = LevelBytes(level);
  const int last = std::min(upTo, length_ - bytes); // a key needs all its bytes
  for (int p = fed_[level]; p <= last; ++p) {
    if (Eligible(p)) {
      int bucket = Bucket(p, bytes);
      next[p] = head[bucket];
      head[bucket] = p;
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
      common += __builtin_ctzll(a ^ b) >> 3; // little-endian: first differing byte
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
  int cursor = levelHead_[static_cast<size_t>(Bucket(i, FIRST_LEVEL_BYTES))];
  while (best < left && cursor >= 0) {
    int c = cursor;
    cursor = levelNext_[size_t{static_cast<unsigned>(chainLevel)} * BLOCK + c];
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
      cursor = levelHead_[(size_t{static_cast<unsigned>(level)} << BUCKET_BITS) +
                          static_cast<size_t>(Bucket(i, LevelBytes(level)))];
    }
  }
  matchLength = best;
}
