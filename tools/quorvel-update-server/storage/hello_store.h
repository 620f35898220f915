/*
 * The server's record of hellos, in front of a storage engine, written by a
 * thread of its own: the event loop hands hellos over and never waits on
 * the database. While one batch is being written (a multi-row INSERT and
 * its commit, which waits for the disk), the next gathers, so thousands of
 * hellos arriving together cost a few transactions, and a slow commit
 * never holds up accepting and answering updaters.
 *
 * A batch that the engine refuses (a full disk, a database that went away)
 * is kept, ahead of newer hellos, and offered again no sooner than
 * RETRY_INTERVAL later, so nothing is lost while the database recovers.
 * Only when PENDING_MAX hellos already wait are further ones dropped, and
 * counted. Every such condition is reported: the first failure at once,
 * then a line every REPORT_INTERVAL while it lasts, and one line when the
 * engine takes hellos again.
 *
 * The instance's live counts (InstancePresence) go through the same thread
 * and engine: the latest one handed over is written after each batch.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/fleet_view.h"
#include "records/hello_record.h"
#include "storage/storage_engine.h"

class HelloStore {
public:
  using Clock = std::chrono::steady_clock;
  using Reporter = std::function<void(const std::string& line)>;
  static constexpr size_t PENDING_MAX = 200000;  // about 40 MiB of waiting hellos
  static constexpr Clock::duration RETRY_INTERVAL = std::chrono::seconds(1);
  static constexpr Clock::duration REPORT_INTERVAL = std::chrono::seconds(10);

  // Starts the writer; `report` is called from it with each line to report.
  HelloStore(std::unique_ptr<StorageEngine> engine, Reporter report);
  ~HelloStore();  // Stop()
  HelloStore(const HelloStore&) = delete;
  HelloStore& operator=(const HelloStore&) = delete;

  // Keeps the hello for the next write (or counts it lost when PENDING_MAX
  // wait already). Never waits for the database.
  void Record(HelloRecord hello);
  // The counts to publish next; a newer one replaces one not yet written.
  void Publish(InstancePresence presence);
  // Gives what waits one more try, then ends the writer. What the engine
  // still refused is left in waiting().
  void Stop();

  uint64_t written() const { return written_.load(); }
  uint64_t lost() const { return lost_.load(); }
  size_t waiting() const;

private:
  void WriterLoop();
  // Writes one batch (and the counts), outside the lock; true when the
  // batch went in.
  bool WriteBatch(std::vector<HelloRecord>& batch, std::optional<InstancePresence>& presence);
  void OnWriteFailed(std::vector<HelloRecord>& batch, const std::string& error);

  std::unique_ptr<StorageEngine> engine_;
  Reporter report_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<HelloRecord> pending_;           // under lock_
  size_t inFlight_ = 0;                        // under lock_: being written now
  std::optional<InstancePresence> presence_;   // under lock_
  bool stopping_ = false;                      // under lock_
  bool failing_ = false;                       // writer thread only
  Clock::time_point lastFailure_{};            // writer thread only
  Clock::time_point lastReport_{};             // writer thread only
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> lost_{0};
  std::thread writer_;
};
