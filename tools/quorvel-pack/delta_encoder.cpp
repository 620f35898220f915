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

class Encoder {
public:
  Encoder(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, uint64_t newSize,
          const DeltaBodyPlan& plan, std::vector<uint8_t>& out)
      : old_(old), oldSize_(oldSize), new_(neu), plan_(plan), coder_(out) {
    (void)newSize;  // the plan's commands cover it
  }

  void Run();

private:
  void WriteShiftTable();
  void Copy(uint64_t oldStart, uint64_t length);
  void AddNewBytes(uint64_t count);
  void CodeDifferences(const std::vector<uint32_t>& at, const std::vector<uint8_t>& values, uint64_t length);

  const uint8_t* old_;
  uint64_t oldSize_;
  const uint8_t* new_;
  const DeltaBodyPlan& plan_;
  RangeEncoder coder_;
  std::unique_ptr<DeltaModels> models_ = std::make_unique<DeltaModels>();
  ShiftTable shifts_;
  std::vector<ReferenceSlot> slots_;
  uint64_t newPosition_ = 0;
  uint8_t lastDifference_ = 0;
};

void Encoder::Run() {
  coder_.DirectBits(plan_.kinds, 8);
  WriteShiftTable();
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

void Encoder::WriteShiftTable() {
  shifts_.Reset(oldSize_);
  models_->tableCount.Code(coder_, plan_.shifts.size());
  uint64_t target = 0;
  int64_t shift = 0;
  for (size_t k = 0; k < plan_.shifts.size(); ++k) {
    const ShiftEntry& entry = plan_.shifts[k];
    models_->tableGap.Code(coder_, k == 0 ? entry.firstTarget : entry.firstTarget - target - 1);
    target = entry.firstTarget;
    const bool predicts = entry.shift != NO_PREDICTION;
    coder_.Bit(models_->tablePredicts, predicts ? 1 : 0);
    if (predicts) {
      models_->tableShift.Code(coder_, ZigZag(int64_t{entry.shift} - shift));
      shift = entry.shift;
    }
    shifts_.Add(entry);
  }
  shifts_.Finish();
}

void Encoder::Copy(uint64_t oldStart, uint64_t length) {
  std::vector<uint32_t> at;
  std::vector<uint8_t> values;
  std::vector<uint8_t> chunk(DELTA_PREDICTION_CHUNK);
  for (uint64_t done = 0; done < length; done += DELTA_PREDICTION_CHUNK) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(DELTA_PREDICTION_CHUNK, length - done));
    std::memcpy(chunk.data(), old_ + oldStart + done, size);
    if (plan_.kinds != 0 && !shifts_.Entries().empty()) {
      FindReferenceSlots(chunk.data(), size, plan_.kinds, slots_);
      PredictReferences(shifts_, slots_, chunk.data(), oldStart + done, newPosition_ + done, oldSize_);
    }
    const uint8_t* target = new_ + newPosition_ + done;
    for (size_t k = 0; k < size; ++k) {
      const uint8_t difference = static_cast<uint8_t>(target[k] - chunk[k]);
      if (difference != 0) {
        at.push_back(static_cast<uint32_t>(done + k));
        values.push_back(difference);
      }
    }
  }
  CodeDifferences(at, values, length);
  newPosition_ += length;
}

// Zero runs and the non-zero differences between them, as the decoder's
// NextDifference reads them.
void Encoder::CodeDifferences(const std::vector<uint32_t>& at, const std::vector<uint8_t>& values,
                              uint64_t length) {
  uint64_t from = 0;
  for (size_t k = 0; k < at.size(); ++k) {
    models_->zeroRun.Code(coder_, at[k] - from);
    models_->difference[lastDifference_].Code(coder_, values[k]);
    lastDifference_ = values[k];
    from = uint64_t{at[k]} + 1;
  }
  if (length - from > 0) models_->zeroRun.Code(coder_, length - from);
}

void Encoder::AddNewBytes(uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t context = newPosition_ == 0 ? 0 : new_[newPosition_ - 1];
    models_->literal[context].Code(coder_, new_[newPosition_]);
    ++newPosition_;
  }
}

}  // namespace

void EncodeDeltaBody(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, uint64_t newSize,
                     const DeltaBodyPlan& plan, std::vector<uint8_t>& out) {
  Encoder encoder(old, oldSize, neu, newSize, plan, out);
  encoder.Run();
}
