/*
 * The delta body's decoder: the reference kinds and their shift tables,
 * then items until the new executable is complete (the layout is in
 * delta_format.h). An item is a literal, a match (a new distance, one near
 * the alignment, or a repeated one) or a copy of old bytes, predicted and
 * corrected by their differences; the window (delta_window.h) gives the
 * sources and takes what is made.
 */
#include "package/delta_decoder.h"

#include <cstring>
#include <memory>
#include <vector>

#include "package/delta_items.h"
#include "package/delta_models.h"
#include "package/delta_references.h"
#include "platform/crypto.h"

namespace {

class Decoder {
public:
  Decoder(const DeltaHeader& header, DeltaInput& body, DeltaBase& base, DeltaOutput& output)
      : header_(header), coder_(body), base_(base), window_(base, header.oldSize, output),
        history_(header.oldSize) {}

  DeltaApplyResult Run();

private:
  // A step's verdict: Applied means "go on".
  using Step = DeltaApplyResult;
  static constexpr Step GO_ON = DeltaApplyResult::Applied;

  Step ReadShiftTable(ShiftTableModels& models, ShiftTable& table, uint64_t largestTarget);
  Step ReadPredictions();
  Step Item();
  Step Literal();
  Step NewDistance(uint32_t positionState);
  Step Repeat(uint32_t positionState);
  Step Match(uint64_t distance, uint64_t length);
  Step Copy();
  Step CopyBytes(uint64_t oldStart, uint64_t length);
  Step NextDifference(uint64_t from, uint64_t length);
  Step Finish();
  Step InputVerdict() const {
    if (coder_.ReadFailed()) return DeltaApplyResult::ReadFailed;
    return coder_.Overran() ? DeltaApplyResult::Malformed : GO_ON;
  }
  // The sequence of both files holds this many bytes before the next one.
  uint64_t Reach() const { return header_.oldSize + window_.Made(); }
  uint64_t Left() const { return header_.newSize - window_.Made(); }
  bool FromOld(uint64_t distance) const { return Reach() - distance < header_.oldSize; }

  const DeltaHeader& header_;
  RangeDecoder coder_;
  DeltaBase& base_;
  DeltaWindow window_;
  ItemHistory history_;
  std::unique_ptr<DeltaModels> models_ = std::make_unique<DeltaModels>();
  Predictions predictions_;
  uint8_t lastChoice_ = 0;  // the predictions the chunk before took: the choices' context
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(DELTA_PREDICTION_CHUNK);
  uint8_t lastDifference_ = 0;  // the non-zero difference coded last: the differences' context
  uint32_t lastRunLength_ = 0;  // the bit length of the zero run coded last: the runs' context
  // The next non-zero difference inside the current copy: at `nextAt`
  // (the copy's length when none is left), adding `nextValue`.
  uint64_t nextAt_ = 0;
  uint8_t nextValue_ = 0;
};

DeltaApplyResult Decoder::Run() {
  if (!coder_.Start()) return coder_.ReadFailed() ? DeltaApplyResult::ReadFailed : DeltaApplyResult::Malformed;
  if (Step step = ReadPredictions(); step != GO_ON) return step;
  predictions_.slots.reserve(DELTA_PREDICTION_CHUNK / 5 + 1);
  while (window_.Made() < header_.newSize) {
    if (Step step = Item(); step != GO_ON) return step;
    if (Step step = InputVerdict(); step != GO_ON) return step;
  }
  return Finish();
}

DeltaApplyResult Decoder::ReadShiftTable(ShiftTableModels& models, ShiftTable& table, uint64_t largestTarget) {
  table.Reset(largestTarget);
  const uint64_t count = models.count.Code(coder_, 0);
  if (count > DELTA_MAX_SHIFT_ENTRIES) return DeltaApplyResult::Malformed;
  table.Reserve(static_cast<size_t>(count));
  uint64_t target = 0;
  int64_t shift = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t gap = models.gap.Code(coder_, 0);
    if (gap > largestTarget) return DeltaApplyResult::Malformed;
    target = k == 0 ? gap : target + gap + 1;
    ShiftEntry entry{static_cast<uint32_t>(target), NO_PREDICTION};
    if (coder_.Bit(models.predicts) != 0) {
      const uint64_t change = models.shift.Code(coder_, 0);
      if (change > NUMBER_MAX) return DeltaApplyResult::Malformed;  // no length of the format
      shift += UnZigZag(change);
      // A shift moves a target by less than the largest file.
      if (shift <= -static_cast<int64_t>(DELTA_MAX_FILE_SIZE) || shift >= static_cast<int64_t>(DELTA_MAX_FILE_SIZE)) {
        return DeltaApplyResult::Malformed;
      }
      entry.shift = static_cast<int32_t>(shift);
    }
    if (target > largestTarget || !table.Add(entry)) return DeltaApplyResult::Malformed;
    if (Step step = InputVerdict(); step != GO_ON) return step;
  }
  table.Finish();
  return GO_ON;
}

DeltaApplyResult Decoder::ReadPredictions() {
  predictions_.kinds = static_cast<uint8_t>(coder_.DirectBits(0, 8));
  predictions_.oldSize = header_.oldSize;
  if ((predictions_.kinds & ~REFERENCE_ALL) != 0) return DeltaApplyResult::Malformed;
  if (predictions_.kinds & REFERENCE_BASE_RELATIVE) {
    // Bases are positions of the files, coded as 32-bit two's complement.
    predictions_.oldOffsetBase = static_cast<int32_t>(coder_.DirectBits(0, 32));
    predictions_.newOffsetBase = static_cast<int32_t>(coder_.DirectBits(0, 32));
  }
  if (predictions_.kinds & (REFERENCE_CODE | REFERENCE_SELF_RELATIVE | REFERENCE_BASE_RELATIVE)) {
    if (Step step = ReadShiftTable(models_->codeTable, predictions_.code, header_.oldSize); step != GO_ON) {
      return step;
    }
  }
  if (predictions_.kinds & REFERENCE_ADDRESSES) {
    const uint64_t high = coder_.DirectBits(0, 32);
    predictions_.addressBase = high << 32 | coder_.DirectBits(0, 32);
    return ReadShiftTable(models_->addressTable, predictions_.addresses, ADDRESS_KEY_LIMIT);
  }
  return GO_ON;
}

DeltaApplyResult Decoder::Item() {
  const uint32_t positionState = static_cast<uint32_t>(window_.Made() & (POSITION_STATES - 1));
  if (coder_.Bit(models_->isMatch[history_.state][positionState]) == 0) return Literal();
  if (coder_.Bit(models_->isRepeat[history_.state]) == 0) return NewDistance(positionState);
  return Repeat(positionState);
}

DeltaApplyResult Decoder::Literal() {
  const uint8_t previous = window_.LastByte();
  uint8_t byte;
  if (history_.state < ITEM_STATES_LITERAL) {
    byte = models_->literal.Code(coder_, 0, previous);
  } else {
    uint8_t matchByte = 0;
    if (Step step = window_.ByteBack(history_.repeats[0], matchByte); step != GO_ON) return step;
    byte = models_->literal.CodeMatched(coder_, 0, previous, matchByte);
  }
  history_.Literal();
  return window_.Put(byte);
}

DeltaApplyResult Decoder::NewDistance(uint32_t positionState) {
  const uint32_t state = history_.state;
  if (coder_.Bit(models_->isCopy[state]) != 0) return Copy();
  const bool near = coder_.Bit(models_->isNear[state]) != 0;
  const uint64_t length = models_->matchLength.Code(coder_, 0, positionState);
  uint64_t distance;
  if (near) {
    const uint64_t change = models_->nearChange.Code(coder_, 0);
    if (change > NUMBER_MAX) return DeltaApplyResult::Malformed;
    distance = history_.alignment + static_cast<uint64_t>(UnZigZag(change));  // wraps when below 0: refused next
  } else {
    distance = models_->distance.Code(coder_, 0, DistanceLengthState(length));
  }
  if (distance == 0 || distance > Reach()) return DeltaApplyResult::Malformed;
  history_.NewDistance(distance, FromOld(distance));
  return Match(distance, length);
}

DeltaApplyResult Decoder::Repeat(uint32_t positionState) {
  const uint32_t state = history_.state;
  int index = 0;
  if (coder_.Bit(models_->isRepeat0[state]) == 0) {
    if (coder_.Bit(models_->isRepeat0Long[state][positionState]) == 0) {
      const uint64_t distance = history_.repeats[0];
      if (distance == 0 || distance > Reach()) return DeltaApplyResult::Malformed;
      history_.ShortRepeated(FromOld(distance));
      return Match(distance, 1);
    }
  } else if (coder_.Bit(models_->isRepeat1[state]) == 0) {
    index = 1;
  } else {
    index = coder_.Bit(models_->isRepeat2[state]) == 0 ? 2 : 3;
  }
  const uint64_t distance = history_.repeats[index];
  const uint64_t length = models_->repeatLength.Code(coder_, 0, positionState);
  if (distance == 0 || distance > Reach()) return DeltaApplyResult::Malformed;
  history_.Repeated(index, FromOld(distance));
  return Match(distance, length);
}

DeltaApplyResult Decoder::Match(uint64_t distance, uint64_t length) {
  if (length > Left()) return DeltaApplyResult::Malformed;  // also a length of no number
  return window_.Repeat(distance, length);
}

DeltaApplyResult Decoder::Copy() {
  const uint64_t length = models_->copy.length.Code(coder_, 0);
  if (length >= Left()) return DeltaApplyResult::Malformed;  // coded as length - 1; also no number
  const uint64_t change = models_->copy.distanceChange.Code(coder_, 0);
  if (change > NUMBER_MAX) return DeltaApplyResult::Malformed;
  const uint64_t distance = history_.alignment + static_cast<uint64_t>(UnZigZag(change));
  // The copy lies in the old file: its start is below the old size, and
  // so is its end.
  if (distance == 0 || distance > Reach() || !FromOld(distance)) return DeltaApplyResult::Malformed;
  const uint64_t start = Reach() - distance;
  if (length + 1 > header_.oldSize - start) return DeltaApplyResult::Malformed;
  history_.NewDistance(distance, true);
  return CopyBytes(start, length + 1);
}

// Finds the next non-zero difference of a copy of `length` bytes, at or
// after `from`: a run of zero differences, then (unless the run reaches the
// end) the difference itself.
DeltaApplyResult Decoder::NextDifference(uint64_t from, uint64_t length) {
  const uint64_t left = length - from;
  if (left == 0) {
    nextAt_ = length;
    return GO_ON;
  }
  const uint64_t run = models_->copy.zeroRun[lastRunLength_].Code(coder_, 0);
  if (run > left) return DeltaApplyResult::Malformed;
  lastRunLength_ = BitLength(run);
  nextAt_ = from + run;
  if (nextAt_ < length) {
    nextValue_ = static_cast<uint8_t>(models_->copy.difference[run == 0][lastDifference_].Code(coder_, 0));
    if (nextValue_ == 0) return DeltaApplyResult::Malformed;  // a zero belongs to the run
    lastDifference_ = nextValue_;
  }
  return GO_ON;
}

DeltaApplyResult Decoder::CopyBytes(uint64_t oldStart, uint64_t length) {
  const uint64_t newStart = window_.Made();
  if (Step step = NextDifference(0, length); step != GO_ON) return step;
  for (uint64_t done = 0; done < length;) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(DELTA_PREDICTION_CHUNK, length - done));
    uint8_t* chunk = chunk_.data();
    if (!base_.ReadAt(oldStart + done, chunk, size)) return DeltaApplyResult::ReadFailed;
    if (predictions_.kinds != 0) {
      const uint8_t choice = static_cast<uint8_t>(models_->copy.chunkChoice[lastChoice_].Code(coder_, 0));
      lastChoice_ = choice;
      PredictChunk(predictions_, choice, chunk, size, oldStart + done, newStart + done);
    }
    const uint64_t chunkEnd = done + size;
    while (nextAt_ < chunkEnd) {
      chunk[nextAt_ - done] = static_cast<uint8_t>(chunk[nextAt_ - done] + nextValue_);
      if (Step step = NextDifference(nextAt_ + 1, length); step != GO_ON) return step;
    }
    if (Step step = InputVerdict(); step != GO_ON) return step;
    if (Step step = window_.Append(chunk, size); step != GO_ON) return step;
    done = chunkEnd;
  }
  return GO_ON;
}

DeltaApplyResult Decoder::Finish() {
  if (!coder_.AtEnd()) return coder_.ReadFailed() ? DeltaApplyResult::ReadFailed : DeltaApplyResult::Malformed;
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  if (Step step = window_.Finish(digest); step != GO_ON) return step;
  if (window_.Made() != header_.newSize || std::memcmp(digest, header_.newSha256, sizeof digest) != 0) {
    return DeltaApplyResult::WrongResult;
  }
  return DeltaApplyResult::Applied;
}

}  // namespace

DeltaApplyResult DecodeDeltaBody(const DeltaHeader& header, DeltaInput& body, DeltaBase& base,
                                 DeltaOutput& output) {
  if (header.newSize > DELTA_MAX_FILE_SIZE || header.oldSize > DELTA_MAX_FILE_SIZE) {
    return DeltaApplyResult::Malformed;
  }
  // On the heap: the decoder holds its input buffer, models and window.
  auto decoder = std::make_unique<Decoder>(header, body, base, output);
  return decoder->Run();
}
