/*
 * The delta body's decoder: the reference kinds, the shift table, then
 * commands until the new executable is complete (the layout is in
 * delta_format.h). Each command copies old bytes, predicted and corrected
 * by their differences, and adds new bytes; the new executable's SHA-256 is
 * computed as it is written.
 */
#include "package/delta_decoder.h"

#include <cstring>
#include <memory>
#include <vector>

#include "package/delta_models.h"
#include "package/delta_references.h"
#include "platform/crypto.h"

namespace {

// The new executable leaves through this buffer, in pieces of this size.
constexpr size_t OUTPUT_BUFFER_SIZE = 256 * 1024;
// The largest file as a signed offset, for sums of offsets read from a delta.
constexpr int64_t MAX_FILE_OFFSET = static_cast<int64_t>(DELTA_MAX_FILE_SIZE);

class Decoder {
public:
  Decoder(const DeltaHeader& header, DeltaInput& body, DeltaBase& base, DeltaOutput& output)
      : header_(header), coder_(body), base_(base), output_(output) {}

  DeltaApplyResult Run();

private:
  // A step's verdict: Applied means "go on".
  using Step = DeltaApplyResult;
  static constexpr Step GO_ON = DeltaApplyResult::Applied;

  Step ReadShiftTable(ShiftTableModels& models, ShiftTable& table, uint64_t largestTarget);
  Step ReadPredictions();
  Step Copy(uint64_t oldStart, uint64_t length);
  Step AddNewBytes(uint64_t count);
  Step NextDifference(uint64_t from, uint64_t length);
  Step Emit(const uint8_t* data, size_t size);
  Step Flush();
  Step Finish();
  Step InputVerdict() const {
    if (coder_.ReadFailed()) return DeltaApplyResult::ReadFailed;
    return coder_.Overran() ? DeltaApplyResult::Malformed : GO_ON;
  }

  const DeltaHeader& header_;
  RangeDecoder coder_;
  DeltaBase& base_;
  DeltaOutput& output_;
  std::unique_ptr<DeltaModels> models_ = std::make_unique<DeltaModels>();
  Predictions predictions_;
  uint8_t lastChoice_ = 0;  // the predictions the chunk before took: the choices' context
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(DELTA_PREDICTION_CHUNK);
  std::vector<uint8_t> pending_ = std::vector<uint8_t>(OUTPUT_BUFFER_SIZE);
  size_t pendingSize_ = 0;
  platform::Sha256 digest_;
  uint64_t newPosition_ = 0;
  uint8_t lastByte_ = 0;        // the byte written last: the literals' context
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

  uint64_t oldCursor = 0;
  while (newPosition_ < header_.newSize) {
    if (Step step = InputVerdict(); step != GO_ON) return step;
    const uint64_t room = header_.newSize - newPosition_;
    const uint64_t copy = models_->copyLength.Code(coder_, 0);
    if (copy > room) return DeltaApplyResult::Malformed;
    if (copy > 0) {
      const int64_t adjust = UnZigZag(models_->oldAdjust.Code(coder_, 0));
      // No start lies further than the largest file from the cursor;
      // checked before the sum, which a hostile adjust would overflow.
      if (adjust < -MAX_FILE_OFFSET || adjust > MAX_FILE_OFFSET) {
        return DeltaApplyResult::Malformed;
      }
      const int64_t start = static_cast<int64_t>(oldCursor) + adjust;
      if (start < 0 || static_cast<uint64_t>(start) > header_.oldSize ||
          copy > header_.oldSize - static_cast<uint64_t>(start)) {
        return DeltaApplyResult::Malformed;
      }
      if (Step step = Copy(static_cast<uint64_t>(start), copy); step != GO_ON) return step;
      oldCursor = static_cast<uint64_t>(start) + copy;
    }
    const uint64_t extra = models_->extraLength.Code(coder_, 0);
    if (extra > header_.newSize - newPosition_ || (copy == 0 && extra == 0)) {
      return DeltaApplyResult::Malformed;  // a command that makes nothing would loop
    }
    if (Step step = AddNewBytes(extra); step != GO_ON) return step;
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
      // A shift moves a target by less than the largest file, so one shift
      // differs from the last by less than twice that; checked before the
      // sum, which a hostile step would overflow.
      const int64_t step = UnZigZag(models.shift.Code(coder_, 0));
      if (step <= -2 * MAX_FILE_OFFSET || step >= 2 * MAX_FILE_OFFSET) {
        return DeltaApplyResult::Malformed;
      }
      shift += step;
      if (shift <= -MAX_FILE_OFFSET || shift >= MAX_FILE_OFFSET) {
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
  if (predictions_.kinds & (REFERENCE_CODE | REFERENCE_SELF_RELATIVE)) {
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

// Finds the next non-zero difference of a copy of `length` bytes, at or
// after `from`: a run of zero differences, then (unless the run reaches the
// end) the difference itself.
DeltaApplyResult Decoder::NextDifference(uint64_t from, uint64_t length) {
  const uint64_t left = length - from;
  if (left == 0) {
    nextAt_ = length;
    return GO_ON;
  }
  const uint64_t run = models_->zeroRun[lastRunLength_].Code(coder_, 0);
  if (run > left) return DeltaApplyResult::Malformed;
  lastRunLength_ = BitLength(run);
  nextAt_ = from + run;
  if (nextAt_ < length) {
    nextValue_ = static_cast<uint8_t>(models_->difference[run == 0][lastDifference_].Code(coder_, 0));
    if (nextValue_ == 0) return DeltaApplyResult::Malformed;  // a zero belongs to the run
    lastDifference_ = nextValue_;
  }
  return GO_ON;
}

DeltaApplyResult Decoder::Copy(uint64_t oldStart, uint64_t length) {
  if (Step step = NextDifference(0, length); step != GO_ON) return step;
  for (uint64_t done = 0; done < length;) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(DELTA_PREDICTION_CHUNK, length - done));
    uint8_t* chunk = chunk_.data();
    if (!base_.ReadAt(oldStart + done, chunk, size)) return DeltaApplyResult::ReadFailed;
    if (predictions_.kinds != 0) {
      const uint8_t choice = static_cast<uint8_t>(models_->chunkChoice[lastChoice_].Code(coder_, 0));
      lastChoice_ = choice;
      PredictChunk(predictions_, choice, chunk, size, oldStart + done, newPosition_);
    }
    const uint64_t chunkEnd = done + size;
    while (nextAt_ < chunkEnd) {
      chunk[nextAt_ - done] = static_cast<uint8_t>(chunk[nextAt_ - done] + nextValue_);
      if (Step step = NextDifference(nextAt_ + 1, length); step != GO_ON) return step;
    }
    if (Step step = InputVerdict(); step != GO_ON) return step;
    if (Step step = Emit(chunk, size); step != GO_ON) return step;
    done = chunkEnd;
  }
  return GO_ON;
}

DeltaApplyResult Decoder::AddNewBytes(uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    if (pendingSize_ == pending_.size()) {
      if (Step step = Flush(); step != GO_ON) return step;
      if (Step step = InputVerdict(); step != GO_ON) return step;
    }
    lastByte_ = static_cast<uint8_t>(models_->literal[lastByte_].Code(coder_, 0));
    pending_[pendingSize_++] = lastByte_;
  }
  newPosition_ += count;
  return GO_ON;
}

DeltaApplyResult Decoder::Emit(const uint8_t* data, size_t size) {
  if (size > 0) lastByte_ = data[size - 1];
  while (size > 0) {
    if (pendingSize_ == pending_.size()) {
      if (Step step = Flush(); step != GO_ON) return step;
    }
    const size_t piece = std::min(size, pending_.size() - pendingSize_);
    std::memcpy(pending_.data() + pendingSize_, data, piece);
    pendingSize_ += piece;
    data += piece;
    size -= piece;
    newPosition_ += piece;
  }
  return GO_ON;
}

DeltaApplyResult Decoder::Flush() {
  if (pendingSize_ == 0) return GO_ON;
  digest_.Update(pending_.data(), pendingSize_);
  if (!output_.Write(pending_.data(), pendingSize_)) return DeltaApplyResult::WriteFailed;
  pendingSize_ = 0;
  return GO_ON;
}

DeltaApplyResult Decoder::Finish() {
  if (Step step = InputVerdict(); step != GO_ON) return step;
  if (!coder_.AtEnd()) return coder_.ReadFailed() ? DeltaApplyResult::ReadFailed : DeltaApplyResult::Malformed;
  if (Step step = Flush(); step != GO_ON) return step;
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  if (!digest_.Finish(digest) || newPosition_ != header_.newSize ||
      std::memcmp(digest, header_.newSha256, sizeof digest) != 0) {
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
  // On the heap: the decoder holds its input buffer and models.
  auto decoder = std::make_unique<Decoder>(header, body, base, output);
  return decoder->Run();
}
