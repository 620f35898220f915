/*
 * The SQLite engine (see sqlite_engine.h).
 */
#include "storage/sqlite_engine.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "profile/machine_profile.h"
#include "storage/fleet_queries.h"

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

constexpr char kCreateReleases[] =
    "CREATE TABLE IF NOT EXISTS releases ("
    " lane TEXT PRIMARY KEY,"          // en, zh
    " kind TEXT NOT NULL,"             // notice, push
    " major INTEGER NOT NULL, minor INTEGER NOT NULL, patch INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"          // notice: thousandths of a MiB
    " push BLOB,"                      // push: the executable
    " percent_hundredths INTEGER NOT NULL,"
    " halted INTEGER NOT NULL,"
    " revision INTEGER NOT NULL)";

constexpr char kSaveRelease[] =
    "INSERT OR REPLACE INTO releases (lane, kind, major, minor, patch, size, push,"
    " percent_hundredths, halted, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
    " (SELECT coalesce(max(revision), 0) + 1 FROM releases))";

constexpr char kEditRelease[] =
    "UPDATE releases SET halted = coalesce(?2, halted),"
    " percent_hundredths = coalesce(?3, percent_hundredths),"
    " revision = (SELECT coalesce(max(revision), 0) + 1 FROM releases) WHERE lane = ?1";

constexpr char kLoadReleases[] =
    "SELECT lane, kind, major, minor, patch, size, push, percent_hundredths, halted, revision"
    " FROM releases";

constexpr char kCreateInstances[] =
    "CREATE TABLE IF NOT EXISTS instances ("
    " name TEXT PRIMARY KEY,"
    " started_at INTEGER NOT NULL,"    // seconds since 1970, the instance's clock
    " seen_at INTEGER NOT NULL,"       // seconds since 1970, SQLite's clock
    " english INTEGER NOT NULL, chinese INTEGER NOT NULL, awaiting INTEGER NOT NULL,"
    " hellos INTEGER NOT NULL)";
// The console's window of hellos is found by time, not by a scan.
constexpr char kIndexReceivedAt[] =
    "CREATE INDEX IF NOT EXISTS hellos_received_at ON hellos (received_at)";

constexpr char kPublishPresence[] =
    "INSERT OR REPLACE INTO instances (name, started_at, seen_at, english, chinese, awaiting,"
    " hellos) VALUES (?1, ?2, CAST(strftime('%s', 'now') AS INTEGER), ?3, ?4, ?5, ?6)";
constexpr char kLoadInstances[] =
    "SELECT name, started_at, english, chinese, awaiting, hellos,"
    " CAST(strftime('%s', 'now') AS INTEGER) - seen_at FROM instances ORDER BY name";

constexpr char kRevision[] = "SELECT coalesce(max(revision), 0) FROM releases";

// The schema this release makes, in the file's user_version: a start on a
// file already at it only reads, so it never waits for a writer. Raise it
// with every change to the tables, and bring older files up in
// CreateMissingSchema.
constexpr int SCHEMA_VERSION = 1;
constexpr char kSchemaVersion[] = "PRAGMA user_version";
std::string SetSchemaVersion() {
  return "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
}

// The running count of `hellos` (storage_engine.h). One writer at a time
// holds an SQLite file, so one row serves; its triggers add or take one
// per row, inside the statement's transaction.
constexpr char kCountsExist[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'hello_counts'";
constexpr char kCreateCounts[] =
    "CREATE TABLE hello_counts (stripe INTEGER PRIMARY KEY, total INTEGER NOT NULL);"
    "INSERT INTO hello_counts SELECT 0, count(*) FROM hellos;"
    "DROP TRIGGER IF EXISTS hellos_count_inserts;"
    "CREATE TRIGGER hellos_count_inserts AFTER INSERT ON hellos"
    " BEGIN UPDATE hello_counts SET total = total + 1 WHERE stripe = 0; END;"
    "DROP TRIGGER IF EXISTS hellos_count_deletes;"
    "CREATE TRIGGER hellos_count_deletes AFTER DELETE ON hellos"
    " BEGIN UPDATE hello_counts SET total = total - 1 WHERE stripe = 0; END;";

// The hourly summary of hellos (storage/fleet_queries.h), kept by row
// triggers: each hello adds one to its hour's row of each field.
constexpr char kHoursExist[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'hello_hours'";
constexpr char kCreateHours[] =
    "CREATE TABLE hello_hours (hour INTEGER NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL,"
    " hellos INTEGER NOT NULL, PRIMARY KEY (hour, field, value)) WITHOUT ROWID";

// The hour of a hello's received_at text; 0 for a text that is no time.
std::string HourOfRow(const std::string& row) {
  return "coalesce(CAST(strftime('%s', " + row + ".received_at) AS INTEGER) / 3600, 0)";
}

// Adds one for each field of the hello `row` (NEW in a trigger).
std::string AddToHours(const std::string& row) {
  return "INSERT INTO hello_hours (hour, field, value, hellos) SELECT " + HourOfRow(row) +
         ", mix.field, " + SummaryValueOf(row) + ", 1 FROM " + kSummaryFields +
         " WHERE true ON CONFLICT (hour, field, value) DO UPDATE SET hellos = hellos + 1;";
}

// Takes one off for each field of the hello `row` (OLD), where its hour is
// still kept.
std::string TakeFromHours(const std::string& row) {
  return "UPDATE hello_hours SET hellos = hellos - 1 WHERE hour = " + HourOfRow(row) +
         " AND (field, value) IN (SELECT mix.field, " + SummaryValueOf(row) + " FROM " +
         kSummaryFields + ");";
}

// The summary's triggers, and the hours kept of the hellos already there.
std::string FillHours() {
  return "DROP TRIGGER IF EXISTS hellos_hours_inserts;"
         "CREATE TRIGGER hellos_hours_inserts AFTER INSERT ON hellos BEGIN " + AddToHours("NEW") +
         " END;"
         "DROP TRIGGER IF EXISTS hellos_hours_deletes;"
         "CREATE TRIGGER hellos_hours_deletes AFTER DELETE ON hellos BEGIN " +
         TakeFromHours("OLD") + " END;"
         "DROP TRIGGER IF EXISTS hellos_hours_updates;"
         "CREATE TRIGGER hellos_hours_updates AFTER UPDATE OF received_at, os_major, os_minor,"
         " cpu_vendor, memory_mb, logical_count ON hellos BEGIN " + TakeFromHours("OLD") +
         AddToHours("NEW") + " END;"
         "INSERT INTO hello_hours (hour, field, value, hellos) SELECT " + HourOfRow("hellos") +
         ", mix.field, " + SummaryValueOf("hellos") + ", count(*) FROM hellos, " + kSummaryFields +
         " WHERE received_at >= strftime('%Y-%m-%dT%H:00:00Z', 'now', '-" +
         std::to_string(SUMMARY_HOURS_KEPT) + " hours') GROUP BY 1, 2, 3;";
}

// Other instances on this machine change the table; looking this often
// keeps a change's way to every instance far below two seconds.
constexpr auto REVISION_LOOK_INTERVAL = std::chrono::milliseconds(250);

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
  bool Open(std::string& error, OpenFailure& failure);
  bool WriteHellos(const std::vector<HelloRecord>& hellos, std::string& error) override;
  bool CountHellos(uint64_t& count, std::string& error) override;
  bool LoadReleases(ReleaseTable& table, std::string& error) override;
  bool SaveRelease(Lane lane, const Release& release, std::string& error) override;
  bool EditRelease(Lane lane, std::optional<bool> halted, std::optional<uint32_t> percentHundredths,
                   bool& found, std::string& error) override;
  bool ReleasesChanged() override;
  bool PublishPresence(const InstancePresence& presence, std::string& error) override;
  bool LoadFleetView(std::time_t now, FleetView& view, std::string& error) override;
  std::string Describe() const override { return path_; }

private:
  // Runs `sql`; on failure keeps SQLite's result code in failedWith_.
  bool Execute(const char* sql, std::string& error);
  void RollBack();
  // The first column of `sql`'s one row, as a number.
  bool ReadNumber(const char* sql, int64_t& value, std::string& error);
  bool BringSchemaUpToDate(std::string& error);
  bool CreateMissingSchema(std::string& error);
  // Drops the summary's hours older than SUMMARY_HOURS_KEPT, once an hour.
  void PruneSummary(std::time_t now);
  // Runs `sql` with the window's first hour bound to $1, calling `row` for
  // each result row.
  template <typename Row>
  bool Query(const char* sql, int64_t firstHour, Row row);
  bool Insert(const HelloRecord& hello, std::string& error);
  bool ReadRevision(uint64_t& revision);

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  int failedWith_ = SQLITE_OK;
  uint64_t loadedRevision_ = 0;
  int64_t prunedBelowHour_ = 0;
  std::chrono::steady_clock::time_point lastLook_{};
};

bool SqliteEngine::Execute(const char* sql, std::string& error) {
  char* message = nullptr;
  int result = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (result != SQLITE_OK) {
    failedWith_ = result;
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Ends a transaction that failed; what failed it stays in failedWith_.
void SqliteEngine::RollBack() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

bool SqliteEngine::ReadNumber(const char* sql, int64_t& value, std::string& error) {
  sqlite3_stmt* query = nullptr;
  int result = sqlite3_prepare_v2(db_, sql, -1, &query, nullptr);
  if (result == SQLITE_OK) {
    result = sqlite3_step(query);
  }
  bool read = result == SQLITE_ROW;
  if (read) {
    value = sqlite3_column_int64(query, 0);
  } else {
    failedWith_ = result;
    error = sqlite3_errmsg(db_);
  }
  sqlite3_finalize(query);
  return read;
}

bool SqliteEngine::Open(std::string& error, OpenFailure& failure) {
  failure = OpenFailure::Unusable;
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
    error = "cannot open database " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_busy_timeout(db_, BUSY_WAIT_MILLISECONDS);
  std::string detail;
  if (!Execute("PRAGMA journal_mode=WAL", detail) ||
      !Execute("PRAGMA synchronous=NORMAL", detail) || !BringSchemaUpToDate(detail)) {
    // Busy: another process holds the file's lock (a vendor's sqlite3
    // session, an exclusive lock, a long write), which it gives back.
    int code = failedWith_ & 0xFF;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      failure = OpenFailure::Busy;
    }
    error = "cannot use database " + path_ + ": " + detail;
    return false;
  }
  if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    error = "cannot use database " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// A file at SCHEMA_VERSION is only read. An older one (or a new file) is
// brought up under the write lock, which also holds off every other writer
// (another instance, one of an older release) until the running count and
// the summary are made: they match the table exactly when the triggers
// start to keep them. The version is asked again under the lock, since
// another instance may have done the work meanwhile.
bool SqliteEngine::BringSchemaUpToDate(std::string& error) {
  int64_t version = 0;
  if (!ReadNumber(kSchemaVersion, version, error)) {
    return false;
  }
  if (version >= SCHEMA_VERSION) {
    return true;
  }
  if (!Execute("BEGIN IMMEDIATE", error)) {
    return false;
  }
  if (ReadNumber(kSchemaVersion, version, error) &&
      (version >= SCHEMA_VERSION || CreateMissingSchema(error)) && Execute("COMMIT", error)) {
    return true;
  }
  RollBack();
  return false;
}

// Inside the write transaction: what a file of an older release lacks.
bool SqliteEngine::CreateMissingSchema(std::string& error) {
  int64_t counts = 0, hours = 0;
  return Execute(kCreateTable, error) && Execute(kCreateReleases, error) &&
         Execute(kCreateInstances, error) && Execute(kIndexReceivedAt, error) &&
         ReadNumber(kCountsExist, counts, error) &&
         (counts != 0 || Execute(kCreateCounts, error)) &&
         ReadNumber(kHoursExist, hours, error) &&
         (hours != 0 || (Execute(kCreateHours, error) && Execute(FillHours().c_str(), error))) &&
         Execute(SetSchemaVersion().c_str(), error);
}

void SqliteEngine::PruneSummary(std::time_t now) {
  int64_t firstKept = HourOf(now) - SUMMARY_HOURS_KEPT;
  if (firstKept <= prunedBelowHour_) {
    return;
  }
  sqlite3_stmt* prune = nullptr;
  if (sqlite3_prepare_v2(db_, kPruneSummary, -1, &prune, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(prune, 1, firstKept);
    // A prune that fails (the file busy) is tried again with the next batch.
    if (sqlite3_step(prune) == SQLITE_DONE) {
      prunedBelowHour_ = firstKept;
    }
  }
  sqlite3_finalize(prune);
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
  PruneSummary(std::time(nullptr));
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
  RollBack();
  error = "cannot write to database " + path_ + ": " + detail;
  return false;
}

bool SqliteEngine::CountHellos(uint64_t& count, std::string& error) {
  sqlite3_stmt* query = nullptr;
  count = 0;
  if (sqlite3_prepare_v2(db_, kCountAllHellos, -1, &query, nullptr) != SQLITE_OK ||
      sqlite3_step(query) != SQLITE_ROW) {
    error = "cannot count hellos in " + path_ + ": " + sqlite3_errmsg(db_);
    sqlite3_finalize(query);
    return false;
  }
  count = static_cast<uint64_t>(sqlite3_column_int64(query, 0));
  sqlite3_finalize(query);
  return true;
}

bool SqliteEngine::ReadRevision(uint64_t& revision) {
  sqlite3_stmt* query = nullptr;
  bool read = sqlite3_prepare_v2(db_, kRevision, -1, &query, nullptr) == SQLITE_OK &&
              sqlite3_step(query) == SQLITE_ROW;
  if (read) {
    revision = static_cast<uint64_t>(sqlite3_column_int64(query, 0));
  }
  sqlite3_finalize(query);
  return read;
}

bool SqliteEngine::LoadReleases(ReleaseTable& table, std::string& error) {
  table = ReleaseTable{};
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db_, kLoadReleases, -1, &query, nullptr) != SQLITE_OK) {
    error = "cannot read the releases in " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  int step;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    Lane lane;
    const auto* laneText = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    if (laneText == nullptr || !ParseLane(laneText, lane)) {
      continue;  // a row of no lane this server knows
    }
    Release release;
    const auto* kind = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
    release.kind = kind != nullptr && std::strcmp(kind, "push") == 0 ? ReleaseKind::Push
                                                                     : ReleaseKind::Notice;
    release.major = static_cast<uint32_t>(sqlite3_column_int64(query, 2));
    release.minor = static_cast<uint32_t>(sqlite3_column_int64(query, 3));
    release.patch = static_cast<uint32_t>(sqlite3_column_int64(query, 4));
    release.sizeThousandthsMiB = static_cast<uint32_t>(sqlite3_column_int64(query, 5));
    const auto* push = static_cast<const uint8_t*>(sqlite3_column_blob(query, 6));
    release.pushFile.assign(push, push + sqlite3_column_bytes(query, 6));
    release.percentHundredths = static_cast<uint32_t>(sqlite3_column_int64(query, 7));
    release.halted = sqlite3_column_int(query, 8) != 0;
    table.revision = std::max(table.revision, static_cast<uint64_t>(sqlite3_column_int64(query, 9)));
    table.lanes[static_cast<int>(lane)] = std::move(release);
  }
  sqlite3_finalize(query);
  if (step != SQLITE_DONE) {
    error = "cannot read the releases in " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  loadedRevision_ = table.revision;
  return true;
}

bool SqliteEngine::SaveRelease(Lane lane, const Release& release, std::string& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, kSaveRelease, -1, &s, nullptr) != SQLITE_OK) {
    error = "cannot change the releases in " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_text(s, 1, LaneName(lane), -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, release.kind == ReleaseKind::Push ? "push" : "notice", -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 3, release.major);
  sqlite3_bind_int64(s, 4, release.minor);
  sqlite3_bind_int64(s, 5, release.patch);
  sqlite3_bind_int64(s, 6, release.sizeThousandthsMiB);
  sqlite3_bind_blob(s, 7, release.pushFile.data(), static_cast<int>(release.pushFile.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(s, 8, release.percentHundredths);
  sqlite3_bind_int(s, 9, release.halted ? 1 : 0);
  // One statement is one transaction: the row and the revision change together.
  bool saved = sqlite3_step(s) == SQLITE_DONE;
  if (!saved) {
    error = "cannot change the releases in " + path_ + ": " + sqlite3_errmsg(db_);
  }
  sqlite3_finalize(s);
  return saved;
}

bool SqliteEngine::EditRelease(Lane lane, std::optional<bool> halted,
                               std::optional<uint32_t> percentHundredths, bool& found,
                               std::string& error) {
  found = false;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, kEditRelease, -1, &s, nullptr) != SQLITE_OK) {
    error = "cannot change the releases in " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_text(s, 1, LaneName(lane), -1, SQLITE_STATIC);
  if (halted.has_value()) {
    sqlite3_bind_int(s, 2, *halted ? 1 : 0);
  }
  if (percentHundredths.has_value()) {
    sqlite3_bind_int64(s, 3, *percentHundredths);
  }
  // One statement is one transaction: the row and the revision change together.
  bool saved = sqlite3_step(s) == SQLITE_DONE;
  if (saved) {
    found = sqlite3_changes(db_) == 1;
  } else {
    error = "cannot change the releases in " + path_ + ": " + sqlite3_errmsg(db_);
  }
  sqlite3_finalize(s);
  return saved;
}

bool SqliteEngine::ReleasesChanged() {
  auto now = std::chrono::steady_clock::now();
  if (now - lastLook_ < REVISION_LOOK_INTERVAL) {
    return false;
  }
  lastLook_ = now;
  uint64_t revision = 0;
  return ReadRevision(revision) && revision != loadedRevision_;
}

bool SqliteEngine::PublishPresence(const InstancePresence& presence, std::string& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, kPublishPresence, -1, &s, nullptr) != SQLITE_OK) {
    error = "cannot publish this instance's counts in " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_text(s, 1, presence.name.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, presence.startedAt);
  sqlite3_bind_int64(s, 3, presence.connected[static_cast<int>(Lane::English)]);
  sqlite3_bind_int64(s, 4, presence.connected[static_cast<int>(Lane::Chinese)]);
  sqlite3_bind_int64(s, 5, presence.awaitingHello);
  sqlite3_bind_int64(s, 6, static_cast<int64_t>(presence.hellosRecorded));
  bool published = sqlite3_step(s) == SQLITE_DONE;
  if (!published) {
    error = "cannot publish this instance's counts in " + path_ + ": " + sqlite3_errmsg(db_);
  }
  sqlite3_finalize(s);
  return published;
}

template <typename Row>
bool SqliteEngine::Query(const char* sql, int64_t firstHour, Row row) {
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &query, nullptr) != SQLITE_OK) {
    return false;
  }
  // "$1" names a parameter here, as it numbers one in PostgreSQL.
  if (int hour = sqlite3_bind_parameter_index(query, "$1"); hour != 0) {
    sqlite3_bind_int64(query, hour, firstHour);
  }
  int step;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    row(query);
  }
  sqlite3_finalize(query);
  return step == SQLITE_DONE;
}

bool SqliteEngine::LoadFleetView(std::time_t now, FleetView& view, std::string& error) {
  view = FleetView{};
  view.database = path_;
  view.windowStart = FleetWindowStart(now);
  int64_t firstHour = HourOf(view.windowStart);
  auto text = [](sqlite3_stmt* q, int column) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(q, column));
    return std::string(value != nullptr ? value : "");
  };
  auto count = [](sqlite3_stmt* q, int column) {
    return static_cast<uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(q, column)));
  };
  auto values = [&](std::vector<ValueCount>& into) {
    return [&into, count](sqlite3_stmt* q) {
      into.push_back({sqlite3_column_int64(q, 0), count(q, 1)});
    };
  };
  bool read =
      Query(kLoadInstances, 0,
            [&](sqlite3_stmt* q) {
              InstanceRow instance;
              instance.presence.name = text(q, 0);
              instance.presence.startedAt = sqlite3_column_int64(q, 1);
              instance.presence.connected[0] = static_cast<uint32_t>(count(q, 2));
              instance.presence.connected[1] = static_cast<uint32_t>(count(q, 3));
              instance.presence.awaitingHello = static_cast<uint32_t>(count(q, 4));
              instance.presence.hellosRecorded = count(q, 5);
              instance.secondsSinceSeen = sqlite3_column_int64(q, 6);
              view.instances.push_back(std::move(instance));
            }) &&
      Query(kMixOsVersions, firstHour, values(view.osVersions)) &&
      Query(kMixCpuVendors, firstHour,
            [&](sqlite3_stmt* q) { view.cpuVendors.push_back({text(q, 0), count(q, 1)}); }) &&
      Query(kMixMemoryClasses, firstHour, values(view.memoryClasses)) &&
      Query(kMixLogicalProcessors, firstHour, values(view.logicalProcessors)) &&
      Query(kHourly, firstHour,
            [&](sqlite3_stmt* q) {
              sqlite3_int64 hour = sqlite3_column_int64(q, 0);
              if (hour >= 0 && hour < FLEET_WINDOW_HOURS) {
                view.hourly[static_cast<size_t>(hour)] += count(q, 1);
              }
            }) &&
      Query(kCountAllHellos, 0, [&](sqlite3_stmt* q) { view.hellosTotal = count(q, 0); });
  if (!read) {
    error = "cannot read the fleet in " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  return LoadReleases(view.releases, error);
}

}  // namespace

std::unique_ptr<StorageEngine> OpenSqliteEngine(const std::string& path, std::string& error,
                                                OpenFailure& failure) {
  auto engine = std::make_unique<SqliteEngine>(path);
  if (!engine->Open(error, failure)) {
    return nullptr;
  }
  return engine;
}
