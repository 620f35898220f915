/*
 * What applying a delta can come to, for the caller and for people.
 */
#pragma once

enum class DeltaApplyResult {
  Applied,      // outPath holds the new executable, flushed
  Malformed,    // the delta is truncated, corrupt, or not a delta
  WrongBase,    // the old file is not the one the header names (its size)
  WrongResult,  // decoding ended, but not with the header's size and SHA-256
  ReadFailed,   // the old file or the delta could not be read
  WriteFailed,  // outPath could not be created or written (a full disk)
};

// A short English phrase for logs and tools ("applied", "malformed delta"...).
const char* DescribeDeltaApplyResult(DeltaApplyResult result);
