/*
 * The generator's parse of the new file into items: copies where the
 * alignment offers them and they cost less than the matches that would
 * make the same bytes, and literals and matches everywhere else, found by
 * a price-driven search (the optimal parse of the best LZ coders): from
 * each position, every way on (a literal, a repeat of one of the last four
 * distances, a match the finder offers, at each of its lengths) is priced
 * from the models' current statistics, and the cheapest path through a
 * block of positions is taken. The parser adapts its own
 * copy of the models to what it chose, as the encoder will, so prices follow
 * the file.
 *
 * A parse of a stretch depends on nothing outside it, so stretches are
 * parsed side by side on threads; the encoder then codes them in order.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "delta_copy_predictor.h"
#include "delta_match_finder.h"

// `literals` new bytes coded as they are, then `length` bytes from
// `distance` back: a copy (with predictions and differences) when
// `isCopy`, else a match, which the encoder codes as a repeat when the
// distance is one of the last four. A length of 0 ends a stretch's items.
struct ParsedItem {
  uint32_t literals;
  uint32_t length;
  uint32_t distance;
  uint32_t isCopy;
};

// A copy the alignment offers: `length` new bytes from `newStart` made from
// the old ones at `oldStart`.
struct CopyChoice {
  uint64_t newStart;
  uint64_t length;
  uint64_t oldStart;
};

// The items that make new[begin, end). Each copy offered (in order, inside
// the stretch, none overlapping) is taken when it costs less than parsing
// its bytes, which is tried with the parser's statistics of the moment.
std::vector<ParsedItem> ParseStretch(const MatchSources& sources, const ReferencePlan& plan, uint64_t begin,
                                     uint64_t end, const std::vector<CopyChoice>& copies);
