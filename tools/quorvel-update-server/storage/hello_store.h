/*
 * The server's record of hellos, in front of a storage engine. Hellos wait
 * in memory until the next Flush writes them as one batch, so thousands of
 * hellos arriving together cost one transaction, not one each.
 *
 * A batch that the engine refuses (a full disk, a database that went away)
 * is kept and offered again, no sooner than RETRY_INTERVAL later, so nothing
 * is lost while the database recovers. Only when PENDING_MAX hellos already
 * wait are further ones dropped, and counted. Every such condition is
 * reported: the first failure at once, then a line every REPORT_INTERVAL
 * while it lasts, and one line when the engine takes hellos again.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/hello_record.h"
#include "storage/storage_engine.h"

class HelloStore {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t PENDING_MAX = 200000;  // about 40 MiB of waiting hellos
  static constexpr Clock::duration RETRY_INTERVAL = std::chrono::seconds(1);
  static constexpr Clock::duration REPORT_INTERVAL = std::chrono::seconds(10);

  explicit HelloStore(std::unique_ptr<StorageEngine> engine) : engine_(std::move(engine)) {}

  // Keeps the hello for the next write (or counts it lost when PENDING_MAX
  // wait already).
  void Record(HelloRecord hello);
  // Writes what waits, unless a failed write was less than RETRY_INTERVAL
  // ago. Returns the lines to report (none when nothing is worth saying).
  std::vector<std::string> Flush(Clock::time_point now);

  uint64_t written() const { return written_; }
  uint64_t lost() const { return lost_; }
  size_t waiting() const { return pending_.size(); }
  StorageEngine& engine() { return *engine_; }

private:
  std::unique_ptr<StorageEngine> engine_;
  std::vector<HelloRecord> pending_;
  uint64_t written_ = 0;
  uint64_t lost_ = 0;
  bool failing_ = false;
  Clock::time_point lastFailure_{};
  Clock::time_point lastReport_{};
};
