/*
 * The choice of storage engine, and the wait for a busy database (see
 * open_engine.h).
 */
#include "storage/open_engine.h"

#include <thread>

#include "storage/postgres_engine.h"
#include "storage/sqlite_engine.h"

bool IsPostgresLocation(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<StorageEngine> OpenStorageEngine(const std::string& location, std::string& error,
                                                 OpenFailure& failure) {
  if (IsPostgresLocation(location)) {
    return OpenPostgresEngine(location, error, failure);
  }
  return OpenSqliteEngine(location, error, failure);
}

std::unique_ptr<StorageEngine> OpenStorageEngine(const std::string& location, std::string& error) {
  OpenFailure ignored;
  return OpenStorageEngine(location, error, ignored);
}

std::unique_ptr<StorageEngine> OpenStorageEngineWaiting(
    const std::string& location, std::chrono::steady_clock::time_point deadline,
    const OpenReporter& report, std::string& error, OpenFailure& failure) {
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  bool waiting = false;
  for (;;) {
    std::unique_ptr<StorageEngine> engine = OpenStorageEngine(location, error, failure);
    auto now = Clock::now();
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    if (engine != nullptr) {
      if (waiting) {
        report("the database is usable after " + std::to_string(waited) + " s of waiting");
      }
      return engine;
    }
    if (failure != OpenFailure::Busy || now + BUSY_RETRY_INTERVAL > deadline) {
      if (waiting) {
        report("gave up after " + std::to_string(waited) + " s of waiting: " + error);
      }
      return nullptr;
    }
    if (!waiting) {
      auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
      report(error + "; trying again every second for up to " + std::to_string(left) + " s");
      waiting = true;
    }
    std::this_thread::sleep_for(BUSY_RETRY_INTERVAL);
  }
}
