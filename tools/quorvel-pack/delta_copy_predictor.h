/*
 * A copy's differences as the body codes them: for each chunk of
 * DELTA_PREDICTION_CHUNK bytes the predictions that leave the fewest
 * differences (package/delta_references.h), and the non-zero differences
 * of the new bytes against the predicted old ones. The encoder codes them;
 * the choice of copies weighs them first.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "package/delta_references.h"

// The reference predictions a body carries.
struct ReferencePlan {
  uint8_t kinds = 0;                      // the reference kinds chunks may predict
  std::vector<ShiftEntry> codeShifts;     // increasing first targets
  std::vector<ShiftEntry> addressShifts;  // increasing keys above addressBase
  uint64_t addressBase = 0;
  int32_t oldOffsetBase = 0;              // of base-relative offsets, in each file
  int32_t newOffsetBase = 0;
};

struct CopyDifferences {
  std::vector<uint32_t> at;       // offsets in the copy, increasing
  std::vector<uint8_t> values;    // new byte - predicted old byte, never 0
  std::vector<uint8_t> choices;   // per chunk, when the plan has kinds
};

class CopyPredictor {
public:
  CopyPredictor(const ReferencePlan& plan, const uint8_t* old, uint64_t oldSize, const uint8_t* neu);

  // The differences of a copy of `length` bytes from old `oldStart` to new
  // `newStart`; `previous` is the choice of the chunk before it (a tie goes
  // to it, as it costs least to code).
  void Plan(uint64_t oldStart, uint64_t newStart, uint64_t length, uint8_t previous, CopyDifferences& copy);

private:
  uint8_t ChooseChunk(uint64_t oldAt, uint64_t newAt, size_t size, uint8_t previous);

  uint8_t kinds_;
  const uint8_t* old_;
  const uint8_t* new_;
  Predictions predictions_;
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(DELTA_PREDICTION_CHUNK);
};
