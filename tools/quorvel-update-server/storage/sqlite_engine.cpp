/*
 * The SQLite engine (see sqlite_engine.h).
 */
#include "storage/sqlite_engine.h"

#include <sqlite3.h>

#include <bit>
#include <cstring>

#include "profile/machine_profile.h"

// Profiles are decoded by laying the bytes over the record: little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr int BUSY_WAIT_MILLISECONDS = 2000;  // another writer on the same file

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS hellos ("
    " id INTEGER PRIMARY KEY,"
    " received_at TEXT NOT NULL,"     // UTC, ISO 8601
    " peer_address TEXT NOT NULL,"
    " proc_count INTEGER, logical_count INTEGER, clock_mhz INTEGER, memory_mb INTEGER,"
    " public_address TEXT, cpu_vendor TEXT, tag INTEGER,"
    " os_major INTEGER, os_minor INTEGER, language INTEGER,"
    " profile BLOB NOT NULL)";  // the 164 bytes as received

constexpr char kInsert[] =
    "INSERT INTO hellos (received_at, peer_address, proc_count, logical_count, clock_mhz,"
    " memory_mb, public_address, cpu_vendor, tag, os_major, os_minor, language, profile)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// A text field of the profile: up to its first zero, never past its size.
void BindFixedText(sqlite3_stmt* statement, int index, const char* field, size_t size) {
  size_t length = strnlen(field, size);
  sqlite3_bind_text(statement, index, field, static_cast<int>(length), SQLITE_TRANSIENT);
}

class SqliteEngine final : public StorageEngine {
public:
  explicit SqliteEngine(std::string path) : path_(std::move(path)) {}
  ~SqliteEngine() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  bool Open(std::string& error);
  bool WriteHellos(const std::vector<HelloRecord>& hellos, std::string& error) override;
  bool CountHellos(uint64_t& count, std::string& error) override;
  std::string Describe() const override { return path_; }

private:
  bool Execute(const char* sql, std::string& error);
  bool Insert(const HelloRecord& hello, std::string& error);

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

bool SqliteEngine::Execute(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool SqliteEngine::Open(std::string& error) {
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
    error = "cannot open database " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_busy_timeout(db_, BUSY_WAIT_MILLISECONDS);
  std::string detail;
  if (!Execute("PRAGMA journal_mode=WAL", detail) || !Execute("PRAGMA synchronous=NORMAL", detail) ||
      !Execute(kCreateTable, detail) ||
      sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    error = "cannot use database " + path_ + ": " + (detail.empty() ? sqlite3_errmsg(db_) : detail);
    return false;
  }
  return true;
}

bool SqliteEngine::Insert(const HelloRecord& hello, std::string& error) {
  MachineProfile decoded;
  std::memcpy(&decoded, hello.profile.data(), sizeof decoded);
  std::string receivedAt = UtcText(hello.receivedAt);
  sqlite3_stmt* s = insert_;
  sqlite3_bind_text(s, 1, receivedAt.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, hello.peerAddress.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 3, decoded.nProcCount);
  sqlite3_bind_int64(s, 4, decoded.nLogicalCount);
  sqlite3_bind_int64(s, 5, decoded.nClockMHz);
  sqlite3_bind_int64(s, 6, decoded.nMemoryMB);
  BindFixedText(s, 7, decoded.szPublicAddr, sizeof decoded.szPublicAddr);
  BindFixedText(s, 8, decoded.szCpuVendor, sizeof decoded.szCpuVendor);
  sqlite3_bind_int(s, 9, decoded.byTag);
  sqlite3_bind_int(s, 10, decoded.byOsMajor);
  sqlite3_bind_int(s, 11, decoded.byOsMinor);
  sqlite3_bind_int(s, 12, decoded.wLanguage);
  sqlite3_bind_blob(s, 13, hello.profile.data(), static_cast<int>(hello.profile.size()),
                    SQLITE_TRANSIENT);
  int result = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (result != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool SqliteEngine::WriteHellos(const std::vector<HelloRecord>& hellos, std::string& error) {
  std::string detail;
  if (!Execute("BEGIN", detail)) {
    error = "cannot write to database " + path_ + ": " + detail;
    return false;
  }
  bool written = true;
  for (const HelloRecord& hello : hellos) {
    if (!Insert(hello, detail)) {
      written = false;
      break;
    }
  }
  if (written && Execute("COMMIT", detail)) {
    return true;
  }
  // A failed statement or commit (a full disk, a file size limit) leaves the
  // transaction open or half done; end it so that the batch is all or none
  // and the next write starts clean.
  std::string ignored;
  Execute("ROLLBACK", ignored);
  error = "cannot write to database " + path_ + ": " + detail;
  return false;
}

bool SqliteEngine::CountHellos(uint64_t& count, std::string& error) {
  sqlite3_stmt* query = nullptr;
  count = 0;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM hellos", -1, &query, nullptr) != SQLITE_OK ||
      sqlite3_step(query) != SQLITE_ROW) {
    error = "cannot count hellos in " + path_ + ": " + sqlite3_errmsg(db_);
    sqlite3_finalize(query);
    return false;
  }
  count = static_cast<uint64_t>(sqlite3_column_int64(query, 0));
  sqlite3_finalize(query);
  return true;
}

}  // namespace

std::unique_ptr<StorageEngine> OpenSqliteEngine(const std::string& path, std::string& error) {
  auto engine = std::make_unique<SqliteEngine>(path);
  if (!engine->Open(error)) {
    return nullptr;
  }
  return engine;
}
