/*
 * The copy predictor: the tables of the plan behind the shared prediction
 * step, each chunk tried with every choice its kinds allow.
 */
#include "delta_copy_predictor.h"

#include <algorithm>
#include <cstring>

namespace {

// Loads one of the plan's shift tables in the order ShiftTable is driven here: Reset, Reserve, the
// entries by increasing target, Finish.
void Fill(ShiftTable& table, const std::vector<ShiftEntry>& entries, uint64_t largestTarget) {
  table.Reset(largestTarget);
  table.Reserve(entries.size());
  for (const ShiftEntry& entry : entries) table.Add(entry);
  table.Finish();
}

size_t CountDifferences(const uint8_t* predicted, const uint8_t* target, size_t size) {
  size_t count = 0;
  for (size_t k = 0; k < size; ++k) count += predicted[k] != target[k];
  return count;
}

}  // namespace

// Keeps the old and new pointers without copying the bytes, so both buffers must outlive the
// predictor.
CopyPredictor::CopyPredictor(const ReferencePlan& plan, const uint8_t* old, uint64_t oldSize, const uint8_t* neu)
    : kinds_(plan.kinds), old_(old), new_(neu) {
  predictions_.kinds = plan.kinds;
  predictions_.oldSize = oldSize;
  predictions_.oldOffsetBase = plan.oldOffsetBase;
  predictions_.newOffsetBase = plan.newOffsetBase;
  predictions_.addressBase = plan.addressBase;
  Fill(predictions_.code, plan.codeShifts, oldSize);
  Fill(predictions_.addresses, plan.addressShifts, ADDRESS_KEY_LIMIT);
  predictions_.slots.reserve(DELTA_PREDICTION_CHUNK / 5 + 1);
}

// Tries the choices in a circle that starts at `previous`; since only a strictly smaller count
// replaces the best, `previous` wins a tie if it is allowed. Choice 0 has no bits set and so
// passes every filter, which leaves at least one candidate whatever kinds_ holds.
uint8_t CopyPredictor::ChooseChunk(uint64_t oldAt, uint64_t newAt, size_t size, uint8_t previous) {
  size_t fewest = SIZE_MAX;
  uint8_t best = previous;
  for (uint8_t offset = 0; offset < PREDICT_CHOICES; ++offset) {
    const uint8_t choice = static_cast<uint8_t>((previous + offset) % PREDICT_CHOICES);
    if ((choice & PREDICT_CODE) && !(kinds_ & REFERENCE_CODE)) continue;
    if ((choice & PREDICT_ADDRESSES) && !(kinds_ & REFERENCE_ADDRESSES)) continue;
    if ((choice & PREDICT_SELF_RELATIVE) && !(kinds_ & REFERENCE_SELF_RELATIVE)) continue;
    if ((choice & PREDICT_BASE_RELATIVE) && !(kinds_ & REFERENCE_BASE_RELATIVE)) continue;
    // An offset is self-relative or base-relative, never both.
    if ((choice & PREDICT_SELF_RELATIVE) && (choice & PREDICT_BASE_RELATIVE)) continue;
    // PredictChunk works in place on chunk_, so each try needs the old bytes afresh.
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

// Overwrites `copy`, so a caller can reuse one object for many copies and keep its capacity.
void CopyPredictor::Plan(uint64_t oldStart, uint64_t newStart, uint64_t length, uint8_t previous,
                         CopyDifferences& copy) {
  copy.at.clear();
  copy.values.clear();
  copy.choices.clear();
  for (uint64_t done = 0; done < length; done += DELTA_PREDICTION_CHUNK) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(DELTA_PREDICTION_CHUNK, length - done));
    const uint64_t oldAt = oldStart + done;
    const uint64_t newAt = newStart + done;
    uint8_t choice = 0;
    // Without kinds the choices stay empty, and CodeDifferences must then be called with
    // `predicts` false, as it would index them by chunk.
    if (kinds_ != 0) {
      choice = ChooseChunk(oldAt, newAt, size, previous);
      copy.choices.push_back(choice);
      previous = choice;
    }
    // After ChooseChunk the buffer holds the choice tried last, which need not be the one
    // returned, so the prediction is made again.
    std::memcpy(chunk_.data(), old_ + oldAt, size);
    PredictChunk(predictions_, choice, chunk_.data(), size, oldAt, newAt);
    const uint8_t* target = new_ + newAt;
    for (size_t k = 0; k < size; ++k) {
      // The subtraction wraps modulo 256: target 0x02 against predicted 0xFF gives 3, and 0xFF + 3
      // is 0x02 again in a byte.
      const uint8_t difference = static_cast<uint8_t>(target[k] - chunk_[k]);
      if (difference != 0) {
        copy.at.push_back(static_cast<uint32_t>(done + k));
        copy.values.push_back(difference);
      }
    }
  }
}
