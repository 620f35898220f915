/*
 * The phrases of DeltaApplyResult.
 */
#include "package/delta_result.h"

const char* DescribeDeltaApplyResult(DeltaApplyResult result) {
  switch (result) {
  case DeltaApplyResult::Applied: return "applied";
  case DeltaApplyResult::Malformed: return "the delta is truncated, corrupt or not a delta";
  case DeltaApplyResult::WrongBase: return "the old file is not the delta's base";
  case DeltaApplyResult::WrongResult: return "the rebuilt file is not the one the delta names";
  case DeltaApplyResult::ReadFailed: return "the old file or the delta could not be read";
  case DeltaApplyResult::WriteFailed: return "the new file could not be written";
  }
  return "unknown result";
}
