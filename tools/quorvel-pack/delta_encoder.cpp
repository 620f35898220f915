/*
 * The body encoder: the reference kinds and shift tables, then every item
 * as the decoder reads it: literals, matches (repeated, near the alignment
 * or anywhere, whichever costs least) and copies with their differences as
 * runs of zeros and the non-zero bytes between them.
 */
#include "delta_encoder.h"

#include <algorithm>

#include "delta_copy_coding.h"
#include "delta_item_coding.h"
#include "package/delta_items.h"
#include "package/delta_models.h"
#include "range_encoder.h"

// Holds all state that lasts from item to item: the range coder, the adaptive models, the distance
// history and the position in the new file. Since each item is coded in the light of those before
// it, items must come in file order without gaps.
class BodyEncoder::Coding {
public:
  // The search and chain pointers of sources_ are null because the encoder only looks up bytes at
  // known distances and finds no matches itself.
  Coding(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, const ReferencePlan& plan,
         std::vector<uint8_t>& out)
      : oldSize_(oldSize), new_(neu), plan_(plan), coder_(out), predictor_(plan, old, oldSize, neu),
        history_(oldSize), sources_{old, oldSize, neu, 0, nullptr, nullptr} {
    WritePredictions();
  }

  void Code(const std::vector<ParsedItem>& items);
  void Finish() { coder_.Finish(); }

private:
  void WritePredictions();
  void WriteShiftTable(ShiftTableModels& models, const std::vector<ShiftEntry>& entries);
  void Literal();
  void Match(uint64_t length, uint64_t distance);
  void Copy(uint64_t length, uint64_t distance);
  void Differences(uint64_t oldStart, uint64_t length);
  // The mask gives the position modulo POSITION_STATES, which holds only while that constant is a
  // power of two.
  uint32_t PositionState() const { return static_cast<uint32_t>(position_ & (POSITION_STATES - 1)); }

  uint64_t oldSize_;
  const uint8_t* new_;
  // A reference, so the caller's plan must live as long as the encoder.
  const ReferencePlan& plan_;
  RangeEncoder coder_;
  CopyPredictor predictor_;
  std::unique_ptr<DeltaModels> models_ = std::make_unique<DeltaModels>();
  ItemHistory history_;
  MatchSources sources_;  // for the bytes at distances
  CopyDifferences copy_;
  uint64_t position_ = 0;
  CopyContext copyContext_;
};

// The kinds go first, since they tell which of the later fields are present. A change to a
// condition or to the order here needs the same change in the decoder.
void BodyEncoder::Coding::WritePredictions() {
  coder_.DirectBits(plan_.kinds, 8);
  if (plan_.kinds & REFERENCE_BASE_RELATIVE) {
    coder_.DirectBits(static_cast<uint32_t>(plan_.oldOffsetBase), 32);
    coder_.DirectBits(static_cast<uint32_t>(plan_.newOffsetBase), 32);
  }
  if (plan_.kinds & (REFERENCE_CODE | REFERENCE_SELF_RELATIVE | REFERENCE_BASE_RELATIVE)) {
    WriteShiftTable(models_->codeTable, plan_.codeShifts);
  }
  if (plan_.kinds & REFERENCE_ADDRESSES) {
    coder_.DirectBits(static_cast<uint32_t>(plan_.addressBase >> 32), 32);
    coder_.DirectBits(static_cast<uint32_t>(plan_.addressBase), 32);
    WriteShiftTable(models_->addressTable, plan_.addressShifts);
  }
}

// Codes each entry relative to the one before. First targets 100 and 150 with shifts 16 and 20 go
// out as gaps 100 and 49 and as shift changes 16 and 4.
void BodyEncoder::Coding::WriteShiftTable(ShiftTableModels& models, const std::vector<ShiftEntry>& entries) {
  models.count.Code(coder_, entries.size());
  uint64_t target = 0;
  int64_t shift = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const ShiftEntry& entry = entries[k];
    // Targets strictly increase, so the gap less one is never negative; a repeated target would
    // wrap to a huge number.
    models.gap.Code(coder_, k == 0 ? entry.firstTarget : entry.firstTarget - target - 1);
    target = entry.firstTarget;
    const bool predicts = entry.shift != NO_PREDICTION;
    coder_.Bit(models.predicts, predicts ? 1 : 0);
    // An entry without a prediction leaves `shift` alone, so the next change is measured from the
    // last real shift.
    if (predicts) {
      models.shift.Code(coder_, ZigZag(int64_t{entry.shift} - shift));
      shift = entry.shift;
    }
  }
}

void BodyEncoder::Coding::Code(const std::vector<ParsedItem>& items) {
  for (const ParsedItem& item : items) {
    for (uint32_t k = 0; k < item.literals; ++k) Literal();
    // An item of length 0 carries literals alone, with no match or copy after them.
    if (item.length == 0) continue;
    if (item.isCopy) {
      Copy(item.length, item.distance);
    } else {
      Match(item.length, item.distance);
    }
  }
}

// Must run before position_ moves: the byte coded, its predecessor and the one at the latest
// repeat distance are all found from it.
void BodyEncoder::Coding::Literal() {
  const uint8_t previous = position_ == 0 ? 0 : new_[position_ - 1];
  CodeLiteral(coder_, *models_, history_, PositionState(), new_[position_], previous,
              [&] { return ByteBack(sources_, position_, history_.repeats[0]); });
  history_.Literal();
  ++position_;
}

// A match of one byte is coded only at the latest distance. Otherwise the byte goes out as a
// literal, which also moves the position by one, so the items that follow still line up.
void BodyEncoder::Coding::Match(uint64_t length, uint64_t distance) {
  if (length == 1 && distance != history_.repeats[0]) {
    Literal();  // the parse began this stretch with other distances than the coder's
    return;
  }
  CodeMatch(coder_, *models_, history_, PositionState(), length, distance);
  // AfterItem is given the position where the match starts, so position_ is advanced after it.
  AfterItem(history_, oldSize_, position_, length, distance);
  position_ += length;
}

// Distances count back from the new position through the new file and on into the old one, as if
// the old file lay before it. With an old size of 1000, position 200 and distance 1150, the copy
// starts at old offset 1000 + 200 - 1150 = 50.
void BodyEncoder::Coding::Copy(uint64_t length, uint64_t distance) {
  DeltaModels& m = *models_;
  const uint32_t state = history_.state;
  coder_.Bit(m.isMatch[state][PositionState()], 1);
  coder_.Bit(m.isRepeat[state], 0);
  coder_.Bit(m.isCopy[state], 1);
  // Length 0 never gets here, as Code skips such items, so one less can be coded.
  m.copy.length.Code(coder_, length - 1);
  // Measured against the alignment as it stands before NewDistance records this copy.
  m.copy.distanceChange.Code(coder_, ZigZag(static_cast<int64_t>(distance) - static_cast<int64_t>(history_.alignment)));
  history_.NewDistance(distance, true);
  Differences(oldSize_ + position_ - distance, length);
  position_ += length;
}

void BodyEncoder::Coding::Differences(uint64_t oldStart, uint64_t length) {
  // Plan gets the last choice coded, so ties fall to the choice that context favours;
  // CodeDifferences then updates the context for the next copy.
  predictor_.Plan(oldStart, position_, length, copyContext_.lastChoice, copy_);
  CodeDifferences(coder_, models_->copy, copyContext_, copy_, length, plan_.kinds != 0);
}

BodyEncoder::BodyEncoder(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, const ReferencePlan& plan,
                         std::vector<uint8_t>& out)
    : coding_(std::make_unique<Coding>(old, oldSize, neu, plan, out)) {}

// Defined here because unique_ptr needs the complete Coding type to delete it, and the header only
// declares it.
BodyEncoder::~BodyEncoder() = default;

void BodyEncoder::Code(const std::vector<ParsedItem>& items) { coding_->Code(items); }

void BodyEncoder::Finish() { coding_->Finish(); }
