/*
 * The parser's matches: at a new position, the sources elsewhere that its
 * next bytes repeat, each with the distance the body would name (through
 * the new file made so far and on into the old file, package/
 * delta_items.h).
 *
 * Earlier new bytes are found through hash chains over the whole new file
 * (4 bytes per new byte; built once, then read by every parsing thread):
 * the nearest few dozen positions with the same next four bytes. Old bytes
 * are found through the old file's suffix array: the longest match, and
 * shorter ones nearer to where the alignment expects the old bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta_suffixes.h"

struct MatchCandidate {
  uint32_t length;
  uint32_t distance;
};

// The new file's hash chains: for each position, the one before it whose
// next four bytes hash alike.
class NewChains {
public:
  static constexpr uint32_t NONE = UINT32_MAX;
  NewChains(const uint8_t* neu, uint64_t newSize);
  uint32_t Before(uint64_t position) const { return previous_[static_cast<size_t>(position)]; }

private:
  std::vector<uint32_t> previous_;
};

struct MatchSources {
  const uint8_t* old;
  uint64_t oldSize;
  const uint8_t* neu;
  uint64_t newSize;
  const SuffixSearch* search;
  const NewChains* chains;
};

// The byte `distance` back from new position `at`.
inline uint8_t ByteBack(const MatchSources& sources, uint64_t at, uint64_t distance) {
  const uint64_t source = sources.oldSize + at - distance;
  return source < sources.oldSize ? sources.old[source] : sources.neu[source - sources.oldSize];
}

class MatchFinder {
public:
  // How many chain links a search follows, and how many suffixes on either
  // side of where the new bytes sort it compares.
  static constexpr int CHAIN_DEPTH = 24;
  static constexpr int SUFFIX_REACH = 4;
  static constexpr uint32_t LEAST_NEW_MATCH = 4;
  static constexpr uint32_t LEAST_OLD_MATCH = 4;

  explicit MatchFinder(const MatchSources& sources) : s_(sources) {}

  // The matches at new position `at` of at most `limit` bytes: from the
  // chains, longer as they go further back; from the old file, those
  // nearer to the old position `alignment` points at than every longer
  // one. Each list in increasing length, the new file's first.
  void Find(uint64_t at, uint64_t limit, uint64_t alignment, std::vector<MatchCandidate>& found);

  // How many of the bytes from new position `at` (at most `limit`) equal
  // those from `distance` back.
  uint32_t LengthAt(uint64_t at, uint64_t distance, uint64_t limit) const;
  uint8_t ByteBack(uint64_t at, uint64_t distance) const { return ::ByteBack(s_, at, distance); }

private:
  const MatchSources& s_;
  std::vector<OldMatch> oldMatches_;
};
