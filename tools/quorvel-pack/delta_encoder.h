/*
 * The generator's body encoder: the exact mirror of package/
 * delta_decoder.cpp, field for field and model for model.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "delta_matcher.h"
#include "package/delta_references.h"

struct DeltaBodyPlan {
  uint8_t kinds = 0;                      // the reference kinds chunks may predict
  std::vector<ShiftEntry> codeShifts;     // increasing first targets
  std::vector<ShiftEntry> addressShifts;  // increasing keys above addressBase
  uint64_t addressBase = 0;
  int32_t oldOffsetBase = 0;              // of base-relative offsets, in each file
  int32_t newOffsetBase = 0;
  std::vector<DeltaCommand> commands;     // in new-file order, covering it
};

// Appends the coded body that makes `neu` from `old` by `plan` (whose
// commands cover `neu`) to `out`.
void EncodeDeltaBody(const uint8_t* old, uint64_t oldSize, const uint8_t* neu, const DeltaBodyPlan& plan,
                     std::vector<uint8_t>& out);
