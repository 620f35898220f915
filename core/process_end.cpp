/*
 * The process's end gate (see process_end.h).
 */
#include "core/process_end.h"

#include <chrono>

// Counts holds and keeps the ending flag under one mutex, so a Hold is either counted before Close
// waits or refused.
EndGate processEnd;

bool EndGate::Hold() {
  std::lock_guard<std::mutex> hold(lock_);
  if (ending_) {
    return false;
  }
  ++holds_;
  return true;
}

void EndGate::Release() {
  std::lock_guard<std::mutex> hold(lock_);
  if (holds_ > 0) {
    --holds_;
  }
  if (holds_ == 0) {
    released_.notify_all();
  }
}

bool EndGate::Close(uint32_t limitMilliseconds) {
  std::unique_lock<std::mutex> hold(lock_);
  ending_ = true;
  // The count is tested before sleeping, so with no holds this returns true at once.
  return released_.wait_for(hold, std::chrono::milliseconds(limitMilliseconds),
                            [this] { return holds_ == 0; });
}
