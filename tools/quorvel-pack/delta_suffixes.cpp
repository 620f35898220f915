/*
 * The suffix search: a binary search over the sorted suffixes, then the
 * neighbours of where the target sorts, which share its longest prefixes.
 */
#include "delta_suffixes.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>

namespace {

// Suffixes are ordered by at most this many bytes when searched: beyond it
// a match is long enough whichever of two equal-looking suffixes is taken,
// and whole-file comparisons of identical files would cost quadratic time.
constexpr int64_t COMPARE_LIMIT = 1 << 16;

int64_t MatchLength(const uint8_t* a, int64_t aSize, const uint8_t* b, int64_t bSize) {
  const int64_t limit = std::min(aSize, bSize);
  int64_t k = 0;
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

uint64_t DistanceBetween(int64_t a, int64_t b) { return static_cast<uint64_t>(a > b ? a - b : b - a); }

}  // namespace

SuffixSearch::SuffixSearch(const uint8_t* old, int64_t oldSize)
    : old_(old), oldSize_(oldSize), suffixes_(static_cast<size_t>(oldSize)) {
  static_assert(sizeof(saidx_t) == sizeof(int32_t));
  if (oldSize > 0) divsufsort(old, reinterpret_cast<saidx_t*>(suffixes_.data()), static_cast<saidx_t>(oldSize));
}

void SuffixSearch::Bracket(const uint8_t* target, int64_t targetSize, int64_t& low, int64_t& high) const {
  low = 0;
  high = oldSize_ - 1;
  while (high - low > 1) {
    const int64_t middle = low + (high - low) / 2;
    const int64_t at = suffixes_[static_cast<size_t>(middle)];
    const int64_t length = std::min({oldSize_ - at, targetSize, COMPARE_LIMIT});
    const int order = std::memcmp(old_ + at, target, static_cast<size_t>(length));
    if (order < 0 || (order == 0 && length == oldSize_ - at)) {
      low = middle;
    } else {
      high = middle;
    }
  }
}

int64_t SuffixSearch::Longest(const uint8_t* target, int64_t targetSize, int64_t& position) const {
  position = 0;
  if (oldSize_ == 0 || targetSize == 0) return 0;
  int64_t low = 0;
  int64_t high = 0;
  Bracket(target, targetSize, low, high);
  const int64_t lowAt = suffixes_[static_cast<size_t>(low)];
  const int64_t highAt = suffixes_[static_cast<size_t>(high)];
  const int64_t lowLength = MatchLength(old_ + lowAt, oldSize_ - lowAt, target, targetSize);
  const int64_t highLength = MatchLength(old_ + highAt, oldSize_ - highAt, target, targetSize);
  position = lowLength >= highLength ? lowAt : highAt;
  return std::max(lowLength, highLength);
}

void SuffixSearch::Near(const uint8_t* target, int64_t targetSize, int64_t expected, int reach, uint32_t least,
                        std::vector<OldMatch>& matches) const {
  matches.clear();
  if (oldSize_ == 0 || targetSize < least) return;
  int64_t low = 0;
  int64_t high = 0;
  Bracket(target, targetSize, low, high);
  // The neighbours of the bracket in both directions; a suffix's match
  // with the target only shrinks with its distance in rank.
  const int64_t first = std::max<int64_t>(0, low - reach + 1);
  const int64_t last = std::min<int64_t>(oldSize_ - 1, high + reach - 1);
  for (int64_t rank = first; rank <= last; ++rank) {
    const int64_t at = suffixes_[static_cast<size_t>(rank)];
    const int64_t length = MatchLength(old_ + at, oldSize_ - at, target, targetSize);
    if (length < least) continue;
    matches.push_back({static_cast<uint32_t>(length), static_cast<uint32_t>(at)});
  }
  // Longest first, nearest first among equals; then keep each match only
  // when it is nearer than every longer one.
  std::sort(matches.begin(), matches.end(), [expected](const OldMatch& a, const OldMatch& b) {
    if (a.length != b.length) return a.length > b.length;
    return DistanceBetween(a.position, expected) < DistanceBetween(b.position, expected);
  });
  size_t kept = 0;
  uint64_t nearest = UINT64_MAX;
  for (const OldMatch& match : matches) {
    const uint64_t away = DistanceBetween(match.position, expected);
    if (away >= nearest) continue;
    nearest = away;
    matches[kept++] = match;
  }
  matches.resize(kept);
  std::reverse(matches.begin(), matches.end());
}
