/*
 * The body encoder: the reference kinds, the shift table, then each
 * command's copy (with the differences against its predicted old bytes, as
 * runs of zeros and the non-zero bytes between them) and its new bytes.
 */
#include "delta_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "package/delta_models.h"
#include "range_encoder.h"

namespace {

// A copy's non-zero differences against its predicted old bytes, and the
// predictions each of its chunks took.
struct CopyPlan {
  std::vector<uint32_t> at;
  std::vector<uint8_t> values;
  std::vector<uint8_t> choices;
};

class Encoder {
public:
  Encoder(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, const DeltaBodyPlan& plan,
          std::vector<uint8_t>& out)
      : old_(old), oldSize_(oldSize), new_(neu), plan_(plan), coder_(out) {}

  void Run();

private:
  void WritePredictions();
  void WriteShiftTable(ShiftTableModels& models, const std::vector<ShiftEntry>& entries,
                       ShiftTable& table, uint64_t largestTarget);
  CopyPlan PlanCopy(uint64_t oldStart, uint64_t length);
  uint8_t ChooseChunk(uint64_t oldAt, uint64_t newAt, size_t size, uint8_t previous);
  void Copy(uint64_t oldStart, uint64_t length);
  void AddNewBytes(uint64_t count);

  const uint8_t* old_;
  uint64_t oldSize_;
  const uint8_t* new_;
  const DeltaBodyPlan& plan_;
  RangeEncoder coder_;
  std::unique_ptr<DeltaModels> models_ = std::make_unique<DeltaModels>();
  Predictions predictions_;
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(DELTA_PREDICTION_CHUNK);
  uint64_t newPosition_ = 0;
  uint8_t lastDifference_ = 0;
  uint8_t lastChoice_ = 0;
  uint32_t lastRunLength_ = 0;
};

void Encoder::Run() {
  WritePredictions();
  uint64_t oldCursor = 0;
  for (const DeltaCommand& command : plan_.commands) {
    if (command.copyLength == 0 && command.extraLength == 0) continue;
    models_->copyLength.Code(coder_, command.copyLength);
    if (command.copyLength > 0) {
      const int64_t adjust = static_cast<int64_t>(command.oldStart) - static_cast<int64_t>(oldCursor);
      models_->oldAdjust.Code(coder_, ZigZag(adjust));
      Copy(command.oldStart, command.copyLength);
      oldCursor = command.oldStart + command.copyLength;
    }
    models_->extraLength.Code(coder_, command.extraLength);
    AddNewBytes(command.extraLength);
  }
  coder_.Finish();
}

void Encoder::WritePredictions() {
  predictions_.kinds = plan_.kinds;
  predictions_.oldSize = oldSize_;
  coder_.DirectBits(plan_.kinds, 8);
  if (plan_.kinds & REFERENCE_BASE_RELATIVE) {
    predictions_.oldOffsetBase = plan_.oldOffsetBase;
    predictions_.newOffsetBase = plan_.newOffsetBase;
    coder_.DirectBits(static_cast<uint32_t>(plan_.oldOffsetBase), 32);
    coder_.DirectBits(static_cast<uint32_t>(plan_.newOffsetBase), 32);
  }
  if (plan_.kinds & (REFERENCE_CODE | REFERENCE_SELF_RELATIVE | REFERENCE_BASE_RELATIVE)) {
    WriteShiftTable(models_->codeTable, plan_.codeShifts, predictions_.code, oldSize_);
  }
  if (plan_.kinds & REFERENCE_ADDRESSES) {
    predictions_.addressBase = plan_.addressBase;
    coder_.DirectBits(static_cast<uint32_t>(plan_.addressBase >> 32), 32);
    coder_.DirectBits(static_cast<uint32_t>(plan_.addressBase), 32);
    WriteShiftTable(models_->addressTable, plan_.addressShifts, predictions_.addresses, ADDRESS_KEY_LIMIT);
  }
}

void Encoder::WriteShiftTable(ShiftTableModels& models, const std::vector<ShiftEntry>& entries,
                              ShiftTable& table, uint64_t largestTarget) {
  table.Reset(largestTarget);
  models.count.Code(coder_, entries.size());
  uint64_t target = 0;
  int64_t shift = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const ShiftEntry& entry = entries[k];
    models.gap.Code(coder_, k == 0 ? entry.firstTarget : entry.firstTarget - target - 1);
    target = entry.firstTarget;
    const bool predicts = entry.shift != NO_PREDICTION;
    coder_.Bit(models.predicts, predicts ? 1 : 0);
    if (predicts) {
      models.shift.Code(coder_, ZigZag(int64_t{entry.shift} - shift));
      shift = entry.shift;
    }
    table.Add(entry);
  }
  table.Finish();
}

size_t CountDifferences(const uint8_t* predicted, const uint8_t* target, size_t size) {
  size_t count = 0;
  for (size_t k = 0; k < size; ++k) count += predicted[k] != target[k];
  return count;
}

// The predictions that leave a chunk the fewest differences; the previous
// chunk's choice on a tie, as it costs least to code.
uint8_t Encoder::ChooseChunk(uint64_t oldAt, uint64_t newAt, size_t size, uint8_t previous) {
  size_t fewest = SIZE_MAX;
  uint8_t best = previous;
  for (uint8_t offset = 0; offset < PREDICT_CHOICES; ++offset) {
    const uint8_t choice = static_cast<uint8_t>((previous + offset) % PREDICT_CHOICES);
    if ((choice & PREDICT_CODE) && !(plan_.kinds & REFERENCE_CODE)) continue;
    if ((choice & PREDICT_ADDRESSES) && !(plan_.kinds & REFERENCE_ADDRESSES)) continue;
    if ((choice & PREDICT_SELF_RELATIVE) && !(plan_.kinds & REFERENCE_SELF_RELATIVE)) continue;
    if ((choice & PREDICT_BASE_RELATIVE) && !(plan_.kinds & REFERENCE_BASE_RELATIVE)) continue;
    // An offset is self-relative or base-relative, never both.
    if ((choice & PREDICT_SELF_RELATIVE) && (choice & PREDICT_BASE_RELATIVE)) continue;
    std::memcpy(chunk_.data(), old_ + oldAt, size);
    PredictChunk(predictions_, choice, chunk_.data(), size, oldAt, newAt);
    const size_t count = CountDifferences(chunk_.data(), new_ + newAt, size);
    if (count < fewest) {
      fewest = count;
      best = choice;
    }
  }
  return best;
}

CopyPlan Encoder::PlanCopy(uint64_t oldStart, uint64_t length) {
  CopyPlan copy;
  uint8_t previous = lastChoice_;
  for (uint64_t done = 0; done < length; done += DELTA_PREDICTION_CHUNK) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(DELTA_PREDICTION_CHUNK, length - done));
    const uint64_t oldAt = oldStart + done;
    const uint64_t newAt = newPosition_ + done;
    uint8_t choice = 0;
    if (plan_.kinds != 0) {
      choice = ChooseChunk(oldAt, newAt, size, previous);
      copy.choices.push_back(choice);
      previous = choice;
    }
    std::memcpy(chunk_.data(), old_ + oldAt, size);
    PredictChunk(predictions_, choice, chunk_.data(), size, oldAt, newAt);
    const uint8_t* target = new_ + newAt;
    for (size_t k = 0; k < size; ++k) {
      const uint8_t difference = static_cast<uint8_t>(target[k] - chunk_[k]);
      if (difference != 0) {
        copy.at.push_back(static_cast<uint32_t>(done + k));
        copy.values.push_back(difference);
      }
    }
  }
  return copy;
}

// Codes a copy in the decoder's order: the first difference, then for each
// chunk its choice and the difference after each one that falls inside it.
void Encoder::Copy(uint64_t oldStart, uint64_t length) {
  const CopyPlan copy = PlanCopy(oldStart, length);
  size_t next = 0;              // the next difference to code
  uint64_t current = length;    // where the difference coded last lies
  auto codeNext = [&](uint64_t from) {
    if (length - from == 0) {
      current = length;
      return;
    }
    if (next < copy.at.size()) {
      const uint64_t run = copy.at[next] - from;
      models_->zeroRun[lastRunLength_].Code(coder_, run);
      lastRunLength_ = BitLength(run);
      models_->difference[run == 0][lastDifference_].Code(coder_, copy.values[next]);
      lastDifference_ = copy.values[next];
      current = copy.at[next];
      ++next;
    } else {
      models_->zeroRun[lastRunLength_].Code(coder_, length - from);
      lastRunLength_ = BitLength(length - from);
      current = length;
    }
  };
  codeNext(0);
  size_t chunk = 0;
  for (uint64_t done = 0; done < length; done += DELTA_PREDICTION_CHUNK, ++chunk) {
    const uint64_t chunkEnd = std::min<uint64_t>(length, done + DELTA_PREDICTION_CHUNK);
    if (plan_.kinds != 0) {
      models_->chunkChoice[lastChoice_].Code(coder_, copy.choices[chunk]);
      lastChoice_ = copy.choices[chunk];
    }
    while (current < chunkEnd) codeNext(current + 1);
  }
  newPosition_ += length;
}

void Encoder::AddNewBytes(uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t context = newPosition_ == 0 ? 0 : new_[newPosition_ - 1];
    models_->literal[context].Code(coder_, new_[newPosition_]);
    ++newPosition_;
  }
}

}  // namespace

void EncodeDeltaBody(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, const DeltaBodyPlan& plan,
                     std::vector<uint8_t>& out) {
  Encoder encoder(old, oldSize, neu, plan, out);
  encoder.Run();
}
