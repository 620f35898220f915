/*
 * The record of every hello the server received, in an SQLite database: the
 * time, the caller's address, each profile field decoded, and the 164 bytes
 * as they arrived. Client bytes reach SQLite only as bound parameters.
 *
 * Inserts go into one open transaction that Flush commits, so that thousands
 * of hellos arriving together cost one commit, not one each.
 */
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class HelloStore {
public:
  HelloStore() = default;
  ~HelloStore();
  HelloStore(const HelloStore&) = delete;
  HelloStore& operator=(const HelloStore&) = delete;

  // Opens or creates the database and its table. False with a one-line `error`.
  bool Open(const std::string& path, std::string& error);
  // Records one hello; `profile` holds exactly MACHINE_PROFILE_SIZE bytes.
  // False with `error` when SQLite refused it.
  bool Record(const std::string& peerAddress, const uint8_t* profile, std::string& error);
  // Commits what was recorded since the last flush.
  bool Flush(std::string& error);
  uint64_t recorded() const { return recorded_; }

private:
  bool Execute(const char* sql, std::string& error);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool inTransaction_ = false;
  uint64_t recorded_ = 0;
};
