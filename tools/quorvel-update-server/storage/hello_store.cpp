/*
 * Batching, retries and reports in front of a storage engine (see
 * hello_store.h).
 */
#include "storage/hello_store.h"

void HelloStore::Record(HelloRecord hello) {
  if (pending_.size() >= PENDING_MAX) {
    ++lost_;
    return;
  }
  pending_.push_back(std::move(hello));
}

std::vector<std::string> HelloStore::Flush(Clock::time_point now) {
  std::vector<std::string> report;
  if (pending_.empty() || (failing_ && now - lastFailure_ < RETRY_INTERVAL)) {
    return report;
  }
  std::string error;
  if (engine_->WriteHellos(pending_, error)) {
    written_ += pending_.size();
    if (failing_) {
      report.push_back("the store takes hellos again: " + std::to_string(pending_.size()) +
                       " written that had waited, " + std::to_string(lost_) + " lost in all");
      failing_ = false;
    }
    pending_.clear();
    return report;
  }
  bool firstFailure = !failing_;
  failing_ = true;
  lastFailure_ = now;
  if (firstFailure || now - lastReport_ >= REPORT_INTERVAL) {
    report.push_back(error + "; " + std::to_string(pending_.size()) + " hellos wait in memory, " +
                     std::to_string(lost_) + " lost (more than " + std::to_string(PENDING_MAX) +
                     " waiting); retrying every second");
    lastReport_ = now;
  }
  return report;
}
