/*
 * Per-address caps and hello deadlines (see admission.h).
 */
#include "connections/admission.h"

bool AddressCounts::Admit(uint32_t address) {
  if (limit_ == 0) {
    return true;  // nothing counted, so Release finds nothing either
  }
  uint32_t& open = open_[address];
  if (open >= limit_) {
    return false;
  }
  ++open;
  return true;
}

void AddressCounts::Release(uint32_t address) {
  auto found = open_.find(address);
  if (found != open_.end() && --found->second == 0) {
    open_.erase(found);
  }
}

void HelloDeadlines::Add(int fd, uint64_t serial, Clock::time_point acceptedAt) {
  queue_.push_back({{fd, serial}, acceptedAt + timeout_});
}

bool HelloDeadlines::TakeDue(Clock::time_point now, Due& due) {
  if (queue_.empty() || queue_.front().at > now) {
    return false;
  }
  due = queue_.front().who;
  queue_.pop_front();
  return true;
}
