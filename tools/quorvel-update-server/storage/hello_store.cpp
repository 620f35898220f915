/*
 * The writer thread, its batches, retries and reports (see hello_store.h).
 */
#include "storage/hello_store.h"

HelloStore::HelloStore(std::unique_ptr<StorageEngine> engine, Reporter report)
    : engine_(std::move(engine)), report_(std::move(report)) {
  writer_ = std::thread([this] { WriterLoop(); });
}

HelloStore::~HelloStore() { Stop(); }

void HelloStore::Record(HelloRecord hello) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (pending_.size() + inFlight_ >= PENDING_MAX) {
      ++lost_;
      return;
    }
    pending_.push_back(std::move(hello));
  }
  wake_.notify_one();
}

void HelloStore::Publish(InstancePresence presence) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    presence_ = std::move(presence);
  }
  wake_.notify_one();
}

void HelloStore::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) {
    writer_.join();
  }
}

size_t HelloStore::waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.size() + inFlight_;
}

void HelloStore::WriterLoop() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // After a failure the next try waits out the retry interval, unless the
    // server is stopping (its last try comes at once).
    auto ready = [&] { return stopping_ || (!failing_ && (!pending_.empty() || presence_)); };
    if (failing_) {
      wake_.wait_until(hold, lastFailure_ + RETRY_INTERVAL, [&] { return stopping_; });
    } else {
      wake_.wait(hold, ready);
    }
    bool last = stopping_;
    std::vector<HelloRecord> batch;
    batch.swap(pending_);
    std::optional<InstancePresence> presence;
    presence.swap(presence_);
    inFlight_ = batch.size();
    hold.unlock();
    bool written = WriteBatch(batch, presence);
    hold.lock();
    inFlight_ = 0;
    if (!written) {
      // Kept ahead of what arrived meanwhile, so the store's order is the
      // order of arrival.
      batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.end()));
      pending_.swap(batch);
    }
    if (last) {
      return;
    }
  }
}

bool HelloStore::WriteBatch(std::vector<HelloRecord>& batch,
                            std::optional<InstancePresence>& presence) {
  std::string error;
  if (!batch.empty() && !engine_->WriteHellos(batch, error)) {
    OnWriteFailed(batch, error);
    return false;
  }
  written_ += batch.size();
  if (failing_) {
    report_("the store takes hellos again: " + std::to_string(batch.size()) +
            " written that had waited, " + std::to_string(lost_.load()) + " lost in all");
    failing_ = false;
  }
  if (presence.has_value()) {
    // Counts are refreshed every second; one that does not get through is
    // replaced by the next, and a failing database is reported by the
    // hellos' writes.
    presence->hellosRecorded = written_.load();
    engine_->PublishPresence(*presence, error);
  }
  return true;
}

void HelloStore::OnWriteFailed(std::vector<HelloRecord>& batch, const std::string& error) {
  Clock::time_point now = Clock::now();
  bool firstFailure = !failing_;
  failing_ = true;
  lastFailure_ = now;
  if (firstFailure || now - lastReport_ >= REPORT_INTERVAL) {
    report_(error + "; " + std::to_string(batch.size()) + " hellos wait in memory, " +
            std::to_string(lost_.load()) + " lost (more than " + std::to_string(PENDING_MAX) +
            " waiting); retrying every second");
    lastReport_ = now;
  }
}
