/*
 * The optimal parse: blocks of positions searched for their cheapest path,
 * each position's ways on priced from the parser's own adapting models.
 */
#include "delta_parser.h"

#include <algorithm>
#include <memory>
#include <cstdio>

#include "package/delta_window.h"

#include "delta_copy_coding.h"
#include "delta_item_coding.h"
#include "delta_prices.h"
#include "package/delta_items.h"
#include "package/delta_models.h"

namespace {

// A match at least this long is taken at once, without searching further
// (what it could still gain is small against the search's time).
constexpr uint32_t NICE_MAX = 400;
constexpr uint32_t NICE_LENGTH = 192;
// The most positions one block's search spans before its path is taken.
constexpr uint32_t BLOCK_POSITIONS = 2048;
// The longest match searched for: a longer one is taken in pieces.
constexpr uint64_t SEARCH_LIMIT = 1u << 16;
// Items coded between two refreshes of the price tables.
constexpr uint32_t REFRESH_EVERY = 1024;
// What a source outside the decoder's ring and cache costs it: a read of a
// block. Priced as 16 bits, so that a far match must save two bytes more
// than a held one to be taken.
constexpr uint32_t FAR_READ_PRICE = 16u << PRICE_SHIFT;

struct Node {
  uint32_t price = PRICE_INFINITE;
  uint32_t from = 0;      // the node this one is reached from
  uint32_t length = 0;    // by this item: a literal (length 1, distance 0) or a match
  uint32_t distance = 0;
  ItemHistory history{0};  // set when the node is expanded
};

class Parser {
public:
  Parser(const MatchSources& sources, const ReferencePlan& plan)
      : s_(sources), predicts_(plan.kinds != 0), finder_(sources), predictor_(plan, sources.old, sources.oldSize, sources.neu),
        history_(sources.oldSize), nodes_(BLOCK_POSITIONS + NICE_MAX + 2) {
    RefreshPrices();
  }

  std::vector<ParsedItem> Run(uint64_t begin, uint64_t end, const std::vector<CopyChoice>& copies);

private:
  void ParseGap(uint64_t from, uint64_t to);
  uint64_t ParseBlock(uint64_t from, uint64_t to);
  // Prices every way on from node `cur` at new position `at`; true (and
  // the match in `length` and `distance`) when one is long enough to take
  // at once.
  bool Expand(uint32_t cur, uint64_t at, uint64_t to, uint32_t& length, uint32_t& distance);
  void ExpandMatches(uint32_t cur, uint64_t at, uint32_t price, uint32_t positionState);
  void Relax(uint32_t to, uint32_t price, uint32_t from, uint32_t length, uint32_t distance);
  void CommitPath(uint64_t from, uint32_t to);
  void Commit(uint64_t at, uint64_t length, uint64_t distance);
  template <class Coder>
  void CodeItem(Coder& coder, uint64_t at, uint64_t length, uint64_t distance);
  // Takes the copy, or the parse of its bytes, whichever costs less.
  void Offer(const CopyChoice& copy);
  template <class Coder>
  void CodeCopyHead(Coder& coder, const CopyChoice& copy);
  void Counted();
  // Whether the decoder reads a source `distance` back from new position
  // `at` from its ring or its cache, as far as this stretch's items tell.
  bool Held(uint64_t at, uint64_t distance) const;
  // The decoder's cache after reading `length` bytes from there.
  void Hold(uint64_t at, uint64_t distance, uint64_t length);
  void RefreshPrices();
  uint32_t LiteralPrice(const ItemHistory& history, uint64_t at, uint32_t positionState);
  uint32_t RepeatIndexPrice(int index, uint32_t state, uint32_t positionState) const;
  uint32_t DistancePrice(uint64_t distance, uint32_t lengthState) const;
  uint32_t MatchLengthPrice(uint32_t length, uint32_t positionState) const {
    return matchLengthPrices_[positionState][length];
  }

  const MatchSources& s_;
  bool predicts_;
  MatchFinder finder_;
  CopyPredictor predictor_;
  CopyDifferences differences_;
  CopyContext copyContext_;
  // While a parse is tried against a copy: what its items cost.
  bool pricing_ = false;
  uint64_t parsedPrice_ = 0;
  std::unique_ptr<DeltaModels> models_ = std::make_unique<DeltaModels>();
  AdaptingCoder adapting_;
  ItemHistory history_;
  std::vector<ParsedItem> items_;
  uint32_t pendingLiterals_ = 0;
  uint32_t sinceRefresh_ = 0;
  std::vector<Node> nodes_;
  uint32_t end_ = 0;  // the farthest node of the block that an item reaches
  std::vector<MatchCandidate> candidates_;
  std::vector<uint64_t> cacheKeys_ = std::vector<uint64_t>(DeltaWindow::CACHE_SLOTS, UINT64_MAX);
  uint32_t matchLengthPrices_[POSITION_STATES][NICE_MAX + 1] = {};
  uint32_t repeatLengthPrices_[POSITION_STATES][NICE_MAX + 1] = {};
  uint32_t slotPrices_[DISTANCE_LENGTH_STATES][1u << DISTANCE_SLOT_BITS] = {};
  uint32_t fullDistancePrices_[DISTANCE_LENGTH_STATES][DISTANCE_FULL] = {};
  uint32_t alignPrices_[1u << DISTANCE_ALIGN_BITS] = {};
};

std::vector<ParsedItem> Parser::Run(uint64_t begin, uint64_t end, const std::vector<CopyChoice>& copies) {
  uint64_t at = begin;
  for (const CopyChoice& copy : copies) {
    ParseGap(at, copy.newStart);
    Offer(copy);
    at = copy.newStart + copy.length;
  }
  ParseGap(at, end);
  items_.push_back({pendingLiterals_, 0, 0, 0});
  return std::move(items_);
}

void Parser::Offer(const CopyChoice& copy) {
  predictor_.Plan(copy.oldStart, copy.newStart, copy.length, copyContext_.lastChoice, differences_);
  PriceCoder head;
  CodeCopyHead(head, copy);
  // The copy models learn from every copy offered, taken or not: trained
  // only by the copies taken, they would price the next ones by too few.
  AdaptingPriceCoder differences;
  CodeDifferences(differences, models_->copy, copyContext_, differences_, copy.length, predicts_);
  const uint64_t copyPrice = uint64_t{head.price} + differences.price;

  const ItemHistory history = history_;
  const size_t items = items_.size();
  const uint32_t literals = pendingLiterals_;
  const std::vector<uint64_t> cacheKeys = cacheKeys_;
  pricing_ = true;
  parsedPrice_ = 0;
  ParseGap(copy.newStart, copy.newStart + copy.length);
  pricing_ = false;
  if (parsedPrice_ <= copyPrice) return;
  // The copy: the parse's items go (its statistics stay, a small error).
  history_ = history;
  items_.resize(items);
  pendingLiterals_ = literals;
  cacheKeys_ = cacheKeys;
  const uint64_t distance = s_.oldSize + copy.newStart - copy.oldStart;
  items_.push_back({pendingLiterals_, static_cast<uint32_t>(copy.length), static_cast<uint32_t>(distance), 1});
  pendingLiterals_ = 0;
  CodeCopyHead(adapting_, copy);
  history_.NewDistance(distance, true);
  Counted();
}

// A copy's kind, length and distance.
template <class Coder>
void Parser::CodeCopyHead(Coder& coder, const CopyChoice& copy) {
  DeltaModels& m = *models_;
  const uint32_t state = history_.state;
  const uint32_t positionState = static_cast<uint32_t>(copy.newStart & (POSITION_STATES - 1));
  const uint64_t distance = s_.oldSize + copy.newStart - copy.oldStart;
  coder.Bit(m.isMatch[state][positionState], 1);
  coder.Bit(m.isRepeat[state], 0);
  coder.Bit(m.isCopy[state], 1);
  m.copy.length.Code(coder, copy.length - 1);
  m.copy.distanceChange.Code(coder, ZigZag(static_cast<int64_t>(distance) - static_cast<int64_t>(history_.alignment)));
}

void Parser::ParseGap(uint64_t from, uint64_t to) {
  while (from < to) from = ParseBlock(from, to);
}

uint64_t Parser::ParseBlock(uint64_t from, uint64_t to) {
  const uint64_t span = std::min<uint64_t>(BLOCK_POSITIONS, to - from);
  nodes_[0].price = 0;
  nodes_[0].history = history_;
  end_ = 0;
  uint32_t cur = 0;
  for (;; ++cur) {
    Node& node = nodes_[cur];
    if (cur > 0) {
      node.history = nodes_[node.from].history;
      AfterItem(node.history, s_.oldSize, from + node.from, node.length, node.distance);
    }
    if (cur == span) break;
    uint32_t length = 0;
    uint32_t distance = 0;
    if (Expand(cur, from + cur, to, length, distance)) {
      CommitPath(from, cur);
      Commit(from + cur, length, distance);
      return from + cur + length;
    }
  }
  CommitPath(from, cur);
  return from + cur;
}

void Parser::Relax(uint32_t to, uint32_t price, uint32_t from, uint32_t length, uint32_t distance) {
  while (end_ < to) nodes_[++end_].price = PRICE_INFINITE;
  Node& node = nodes_[to];
  if (price < node.price) {
    node.price = price;
    node.from = from;
    node.length = length;
    node.distance = distance;
  }
}

bool Parser::Expand(uint32_t cur, uint64_t at, uint64_t to, uint32_t& longLength, uint32_t& longDistance) {
  const Node& node = nodes_[cur];
  const ItemHistory& history = node.history;
  const uint32_t state = history.state;
  const uint32_t positionState = static_cast<uint32_t>(at & (POSITION_STATES - 1));
  const uint64_t limit = std::min(to - at, SEARCH_LIMIT);
  const uint64_t reach = s_.oldSize + at;
  finder_.Find(at, limit, history.alignment, candidates_);

  // A long repeat or match ends the search here.
  uint32_t repeatLengths[ITEM_REPEATS] = {};
  longLength = 0;
  for (int k = 0; k < ITEM_REPEATS; ++k) {
    const uint64_t distance = history.repeats[k];
    if (distance == 0 || distance > reach || RepeatIndexOf(history, distance) != k) continue;
    repeatLengths[k] = finder_.LengthAt(at, distance, limit);
    if (repeatLengths[k] >= NICE_LENGTH && repeatLengths[k] > longLength) {
      longLength = repeatLengths[k];
      longDistance = static_cast<uint32_t>(distance);
    }
  }
  for (const MatchCandidate& candidate : candidates_) {
    if (candidate.length >= NICE_LENGTH && candidate.length > longLength + 1) {
      longLength = candidate.length;
      longDistance = candidate.distance;
    }
  }
  if (longLength > 0) return true;

  Relax(cur + 1, node.price + LiteralPrice(history, at, positionState), cur, 1, 0);
  const uint32_t matchPrice = node.price + BitPrice(models_->isMatch[state][positionState], 1);
  const uint32_t repeatPrice = matchPrice + BitPrice(models_->isRepeat[state], 1);
  const uint64_t last = history.repeats[0];
  if (last != 0 && last <= reach && s_.neu[at] == finder_.ByteBack(at, last)) {
    const uint32_t shortPrice = BitPrice(models_->isRepeat0[state], 0) +
                                BitPrice(models_->isRepeat0Long[state][positionState], 0);
    Relax(cur + 1, repeatPrice + shortPrice, cur, 1, static_cast<uint32_t>(last));
  }
  for (int k = 0; k < ITEM_REPEATS; ++k) {
    if (repeatLengths[k] < MATCH_LENGTH_MIN) continue;
    const uint32_t price = repeatPrice + RepeatIndexPrice(k, state, positionState) +
                           (Held(at, history.repeats[k]) ? 0 : FAR_READ_PRICE);
    for (uint32_t length = MATCH_LENGTH_MIN; length <= repeatLengths[k]; ++length) {
      Relax(cur + length, price + repeatLengthPrices_[positionState][length], cur, length,
            static_cast<uint32_t>(history.repeats[k]));
    }
  }
  ExpandMatches(cur, at, matchPrice + BitPrice(models_->isRepeat[state], 0) + BitPrice(models_->isCopy[state], 0),
                positionState);
  return false;
}

// Each length up to the longest candidate's, from the candidate whose
// distance costs least among those that reach it.
void Parser::ExpandMatches(uint32_t cur, uint64_t at, uint32_t price, uint32_t positionState) {
  const ItemHistory& history = nodes_[cur].history;
  struct Priced {
    uint32_t length;
    uint32_t distance;
    uint32_t cost[DISTANCE_LENGTH_STATES];
  };
  Priced priced[2 * MatchFinder::CHAIN_DEPTH + 64];
  size_t count = 0;
  for (const MatchCandidate& candidate : candidates_) {
    if (RepeatIndexOf(history, candidate.distance) >= 0 || count == std::size(priced)) continue;
    Priced& entry = priced[count++];
    entry.length = candidate.length;
    entry.distance = candidate.distance;
    uint64_t change = 0;
    uint32_t near = PRICE_INFINITE;
    if (NearChangeOf(history, candidate.distance, change)) {
      near = BitPrice(models_->isNear[history.state], 1) + PriceOf(models_->nearChange, change);
    }
    const uint32_t anywhere = BitPrice(models_->isNear[history.state], 0);
    const uint32_t read = Held(at, candidate.distance) ? 0 : FAR_READ_PRICE;
    for (uint32_t lengthState = 0; lengthState < DISTANCE_LENGTH_STATES; ++lengthState) {
      entry.cost[lengthState] = read + std::min(near, anywhere + DistancePrice(candidate.distance, lengthState));
    }
  }
  if (count == 0) return;
  std::sort(priced, priced + count, [](const Priced& a, const Priced& b) { return a.length > b.length; });
  uint32_t best[DISTANCE_LENGTH_STATES];
  uint32_t bestDistance[DISTANCE_LENGTH_STATES] = {};
  std::fill(std::begin(best), std::end(best), PRICE_INFINITE);
  size_t next = 0;
  for (uint32_t length = std::min(priced[0].length, NICE_LENGTH - 1); length >= MATCH_LENGTH_MIN; --length) {
    for (; next < count && priced[next].length >= length; ++next) {
      for (uint32_t lengthState = 0; lengthState < DISTANCE_LENGTH_STATES; ++lengthState) {
        if (priced[next].cost[lengthState] < best[lengthState]) {
          best[lengthState] = priced[next].cost[lengthState];
          bestDistance[lengthState] = priced[next].distance;
        }
      }
    }
    const uint32_t lengthState = DistanceLengthState(length);
    Relax(cur + length, price + MatchLengthPrice(length, positionState) + best[lengthState], cur, length,
          bestDistance[lengthState]);
  }
}

void Parser::CommitPath(uint64_t from, uint32_t to) {
  uint32_t path[BLOCK_POSITIONS + 1];
  size_t steps = 0;
  for (uint32_t k = to; k > 0; k = nodes_[k].from) path[steps++] = k;
  while (steps > 0) {
    const Node& node = nodes_[path[--steps]];
    Commit(from + node.from, node.length, node.distance);
  }
}

void Parser::Commit(uint64_t at, uint64_t length, uint64_t distance) {
  if (pricing_) {
    PriceCoder price;
    CodeItem(price, at, length, distance);
    parsedPrice_ += price.price + (distance == 0 || Held(at, distance) ? 0 : FAR_READ_PRICE);
  }
  CodeItem(adapting_, at, length, distance);
  if (distance == 0) {
    if (history_.state >= ITEM_STATES_LITERAL) Hold(at, history_.repeats[0], 1);
    ++pendingLiterals_;
  } else {
    items_.push_back({pendingLiterals_, static_cast<uint32_t>(length), static_cast<uint32_t>(distance), 0});
    pendingLiterals_ = 0;
    Hold(at, distance, length);
  }
  AfterItem(history_, s_.oldSize, at, length, distance);
  Counted();
}

// The bits of one item (a literal at distance 0), as the encoder codes
// them, through `coder`.
template <class Coder>
void Parser::CodeItem(Coder& coder, uint64_t at, uint64_t length, uint64_t distance) {
  const uint32_t positionState = static_cast<uint32_t>(at & (POSITION_STATES - 1));
  if (distance == 0) {
    const uint8_t previous = at == 0 ? 0 : s_.neu[at - 1];
    CodeLiteral(coder, *models_, history_, positionState, s_.neu[at], previous,
                [&] { return finder_.ByteBack(at, history_.repeats[0]); });
    return;
  }
  CodeMatch(coder, *models_, history_, positionState, length, distance);
}

bool Parser::Held(uint64_t at, uint64_t distance) const {
  if (DeltaWindow::InRecent(at, distance)) return true;
  const uint64_t key = DeltaWindow::BlockKeyOf(s_.oldSize, s_.oldSize + at - distance);
  return cacheKeys_[DeltaWindow::CacheSlotOf(s_.oldSize, key)] == key;
}

void Parser::Hold(uint64_t at, uint64_t distance, uint64_t length) {
  if (DeltaWindow::InRecent(at, distance)) return;
  const uint64_t source = s_.oldSize + at - distance;
  for (uint64_t key = DeltaWindow::BlockKeyOf(s_.oldSize, source); key < source + length;
       key = DeltaWindow::BlockKeyOf(s_.oldSize, key + DeltaWindow::BLOCK_SIZE)) {
    cacheKeys_[DeltaWindow::CacheSlotOf(s_.oldSize, key)] = key;
  }
}

void Parser::Counted() {
  if (++sinceRefresh_ < REFRESH_EVERY) return;
  sinceRefresh_ = 0;
  RefreshPrices();
}

void Parser::RefreshPrices() {
  DeltaModels& m = *models_;
  for (uint32_t positionState = 0; positionState < POSITION_STATES; ++positionState) {
    for (uint32_t length = MATCH_LENGTH_MIN; length <= NICE_LENGTH; ++length) {
      matchLengthPrices_[positionState][length] = PriceOf(m.matchLength, uint64_t{length}, positionState);
      repeatLengthPrices_[positionState][length] = PriceOf(m.repeatLength, uint64_t{length}, positionState);
    }
  }
  for (uint32_t lengthState = 0; lengthState < DISTANCE_LENGTH_STATES; ++lengthState) {
    for (uint32_t slot = 0; slot < (1u << DISTANCE_SLOT_BITS); ++slot) {
      slotPrices_[lengthState][slot] = PriceOf(m.distance.slot[lengthState], slot);
    }
    for (uint32_t value = 0; value < DISTANCE_FULL; ++value) {
      fullDistancePrices_[lengthState][value] = PriceOf(m.distance, uint64_t{value} + 1, lengthState);
    }
  }
  for (uint32_t low = 0; low < (1u << DISTANCE_ALIGN_BITS); ++low) {
    PriceCoder coder;
    CodeReverse(coder, m.distance.align, static_cast<int>(DISTANCE_ALIGN_BITS), low);
    alignPrices_[low] = coder.price;
  }
}

uint32_t Parser::LiteralPrice(const ItemHistory& history, uint64_t at, uint32_t positionState) {
  const uint8_t previous = at == 0 ? 0 : s_.neu[at - 1];
  PriceCoder coder;
  coder.Bit(models_->isMatch[history.state][positionState], 0);
  if (history.state < ITEM_STATES_LITERAL) {
    models_->literal.Code(coder, s_.neu[at], previous);
  } else {
    models_->literal.CodeMatched(coder, s_.neu[at], previous, finder_.ByteBack(at, history.repeats[0]));
  }
  return coder.price;
}

uint32_t Parser::RepeatIndexPrice(int index, uint32_t state, uint32_t positionState) const {
  const DeltaModels& m = *models_;
  if (index == 0) return BitPrice(m.isRepeat0[state], 0) + BitPrice(m.isRepeat0Long[state][positionState], 1);
  uint32_t price = BitPrice(m.isRepeat0[state], 1);
  if (index == 1) return price + BitPrice(m.isRepeat1[state], 0);
  price += BitPrice(m.isRepeat1[state], 1);
  return price + BitPrice(m.isRepeat2[state], index == 3);
}

uint32_t Parser::DistancePrice(uint64_t distance, uint32_t lengthState) const {
  const uint32_t value = static_cast<uint32_t>(distance - 1);
  if (value < DISTANCE_FULL) return fullDistancePrices_[lengthState][value];
  const uint32_t slot = DistanceSlot(value);
  const uint32_t evenBits = (slot >> 1) - 1 - DISTANCE_ALIGN_BITS;
  return slotPrices_[lengthState][slot] + (evenBits << PRICE_SHIFT) + alignPrices_[value & 0xF];
}

}  // namespace

std::vector<ParsedItem> ParseStretch(const MatchSources& sources, const ReferencePlan& plan, uint64_t begin,
                                     uint64_t end, const std::vector<CopyChoice>& copies) {
  auto parser = std::make_unique<Parser>(sources, plan);
  return parser->Run(begin, end, copies);
}
