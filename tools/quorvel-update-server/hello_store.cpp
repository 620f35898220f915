/*
 * The SQLite record of received hellos (see hello_store.h).
 */
#include "hello_store.h"

#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <ctime>

#include "profile/machine_profile.h"

// Profiles are decoded by laying the bytes over the record: little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// An existing table is kept as it is, so rows add up across restarts. Changed columns here do not
// alter an old database; preparing the insert fails if it lacks a named column.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS hellos ("
    " id INTEGER PRIMARY KEY,"
    " received_at TEXT NOT NULL,"     // UTC, ISO 8601
    " peer_address TEXT NOT NULL,"
    " proc_count INTEGER, logical_count INTEGER, clock_mhz INTEGER, memory_mb INTEGER,"
    " public_address TEXT, cpu_vendor TEXT, tag INTEGER,"
    " os_major INTEGER, os_minor INTEGER, language INTEGER,"
    " profile BLOB NOT NULL)";  // the 164 bytes as received

// The numbers ?1 to ?13 are the indexes that Record binds, so the column list, the placeholders
// and the bind calls must change together.
constexpr char kInsert[] =
    "INSERT INTO hellos (received_at, peer_address, proc_count, logical_count, clock_mhz,"
    " memory_mb, public_address, cpu_vendor, tag, os_major, os_minor, language, profile)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// A text field of the profile: up to its first zero, never past its size.
void BindFixedText(sqlite3_stmt* statement, int index, const char* field, size_t size) {
  // A field filled to its last byte has no zero and is bound at its full size.
  size_t length = strnlen(field, size);
  sqlite3_bind_text(statement, index, field, static_cast<int>(length), SQLITE_TRANSIENT);
}

// The text has 20 characters and fits the buffer with its terminator. Its fixed width makes text
// order equal time order.
std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// Commits what is pending, then finalizes the statement before closing, because SQLite refuses to
// close a connection with live statements. After a failed or skipped Open the null handles are
// accepted by both calls.
HelloStore::~HelloStore() {
  std::string ignored;
  Flush(ignored);
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

bool HelloStore::Execute(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied into the error before being freed.
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool HelloStore::Open(const std::string& path, std::string& error) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    error = "cannot open database " + path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  // Waits up to two seconds for another connection's lock before reporting the database as busy.
  sqlite3_busy_timeout(db_, 2000);
  std::string detail;
  // The order matters: the insert can be prepared only once its table exists. If that last step
  // fails, detail is still empty and the text comes from the connection instead.
  if (!Execute("PRAGMA journal_mode=WAL", detail) || !Execute("PRAGMA synchronous=NORMAL", detail) ||
      !Execute(kCreateTable, detail) ||
      sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    error = "cannot use database " + path + ": " + (detail.empty() ? sqlite3_errmsg(db_) : detail);
    return false;
  }
  return true;
}

bool HelloStore::Record(const std::string& peerAddress, const uint8_t* profile,
                        std::string& error) {
  // The first hello after a flush opens the transaction and later ones join it. The flag is set
  // only after BEGIN succeeded, so a failed one is tried again with the next hello.
  if (!inTransaction_) {
    if (!Execute("BEGIN", error)) {
      return false;
    }
    inTransaction_ = true;
  }
  MachineProfile decoded;
  // Copying avoids reading the record through a pointer that may not be aligned for it.
  std::memcpy(&decoded, profile, sizeof decoded);
  std::string now = UtcNow();
  sqlite3_stmt* s = insert_;
  sqlite3_bind_text(s, 1, now.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, peerAddress.c_str(), -1, SQLITE_TRANSIENT);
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
  sqlite3_bind_blob(s, 13, profile, static_cast<int>(MACHINE_PROFILE_SIZE), SQLITE_TRANSIENT);
  int result = sqlite3_step(s);
  // The step's result is kept first, then the statement is reset even after a failure, since a
  // statement must be reset before it can be bound again.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (result != SQLITE_DONE) {
    error = std::string("cannot record a hello: ") + sqlite3_errmsg(db_);
    return false;
  }
  ++recorded_;
  return true;
}

bool HelloStore::Flush(std::string& error) {
  // With nothing recorded this costs nothing, so the server can call it on every pass of its loop.
  if (!inTransaction_) {
    return true;
  }
  inTransaction_ = false;
  return Execute("COMMIT", error);
}
