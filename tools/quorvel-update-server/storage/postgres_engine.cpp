/*
 * The PostgreSQL engine (see postgres_engine.h).
 *
 * A batch goes out as multi-row INSERTs: one statement, which is its own
 * transaction, when it holds at most ROWS_PER_STATEMENT hellos, else several
 * inside one transaction. A storm of reconnecting updaters thus costs a few
 * round trips per second. The profile travels as a binary
 * parameter; every other value as text.
 */
#include "storage/postgres_engine.h"

#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "profile/machine_profile.h"
#include "storage/fleet_queries.h"

// Profiles are decoded by laying the bytes over the record: little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr int COLUMNS = 13;
// PostgreSQL takes at most 65535 parameters per statement.
constexpr int ROWS_PER_STATEMENT = 2000;
static_assert(ROWS_PER_STATEMENT * COLUMNS <= 65535);
constexpr char CONNECT_TIMEOUT_SECONDS[] = "2";  // unless the URL says otherwise
// Serialises schema creation between instances that start together
// (CREATE TABLE IF NOT EXISTS alone may collide on the table's type name).
constexpr char kLockSchema[] = "SELECT pg_advisory_xact_lock(7201946113)";

// The schema this release makes, in table schema_version: a start that
// finds it reads one row and creates nothing. Even on tables that exist,
// CREATE INDEX IF NOT EXISTS takes a SHARE lock on `hellos`, which waits
// for every running insert and holds up every later one, so each instance
// start would stall the fleet's writes. Raise it with every change to the
// tables, and bring older databases up in CreateMissingSchema.
constexpr int SCHEMA_VERSION = 1;
constexpr char kVersionTableExists[] = "SELECT to_regclass('schema_version') IS NOT NULL";
constexpr char kSchemaVersion[] = "SELECT coalesce(max(version), 0) FROM schema_version";
std::string SetSchemaVersion() {
  return "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
         "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
         std::to_string(SCHEMA_VERSION) + ")";
}

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS hellos ("
    " id BIGSERIAL PRIMARY KEY,"
    " received_at TIMESTAMPTZ NOT NULL,"
    " peer_address TEXT NOT NULL,"
    " proc_count BIGINT, logical_count BIGINT, clock_mhz BIGINT, memory_mb BIGINT,"
    " public_address TEXT, cpu_vendor TEXT, tag INTEGER,"
    " os_major INTEGER, os_minor INTEGER, language INTEGER,"
    " profile BYTEA NOT NULL)";

constexpr char kCreateReleases[] =
    "CREATE TABLE IF NOT EXISTS releases ("
    " lane TEXT PRIMARY KEY, kind TEXT NOT NULL,"
    " major BIGINT NOT NULL, minor BIGINT NOT NULL, patch BIGINT NOT NULL, size BIGINT NOT NULL,"
    " push BYTEA, percent_hundredths INTEGER NOT NULL, halted BOOLEAN NOT NULL,"
    " revision BIGINT NOT NULL)";

constexpr char kCreateInstances[] =
    "CREATE TABLE IF NOT EXISTS instances ("
    " name TEXT PRIMARY KEY, started_at BIGINT NOT NULL, seen_at TIMESTAMPTZ NOT NULL,"
    " english BIGINT NOT NULL, chinese BIGINT NOT NULL, awaiting BIGINT NOT NULL,"
    " hellos BIGINT NOT NULL)";
// The console's window of hellos is found by time, not by a scan.
constexpr char kIndexReceivedAt[] =
    "CREATE INDEX IF NOT EXISTS hellos_received_at ON hellos (received_at)";
constexpr char kPublishPresence[] =
    "INSERT INTO instances (name, started_at, seen_at, english, chinese, awaiting, hellos)"
    " VALUES ($1, $2, now(), $3, $4, $5, $6) ON CONFLICT (name) DO UPDATE SET"
    " started_at = EXCLUDED.started_at, seen_at = EXCLUDED.seen_at,"
    " english = EXCLUDED.english, chinese = EXCLUDED.chinese, awaiting = EXCLUDED.awaiting,"
    " hellos = EXCLUDED.hellos";
constexpr char kLoadInstances[] =
    "SELECT name, started_at, english, chinese, awaiting, hellos,"
    " floor(extract(epoch FROM now() - seen_at))::bigint FROM instances ORDER BY name";
// The running count of `hellos` (storage_engine.h). Each insert or delete
// statement adds its count in one step, to the row of its session's stripe
// (one of 16, by the server process that serves the session), so that
// instances writing at once seldom wait on one another's row lock until
// their commits; the count is the rows' sum. A TRUNCATE sets it to zero.
constexpr char kCountsExist[] = "SELECT to_regclass('hello_counts') IS NOT NULL";
// Holds off every writer (another instance, an older one that knows no
// count) until the count is made and its triggers keep it.
constexpr char kLockHellos[] = "LOCK TABLE hellos IN SHARE ROW EXCLUSIVE MODE";
constexpr char kCreateCounts[] =
    "CREATE TABLE hello_counts (stripe INTEGER PRIMARY KEY, total BIGINT NOT NULL)";
constexpr char kFillCounts[] = "INSERT INTO hello_counts SELECT 0, count(*) FROM hellos";
constexpr char kCountFunction[] =
    "CREATE OR REPLACE FUNCTION hello_counts_follow() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'TRUNCATE' THEN"
    "   UPDATE hello_counts SET total = 0;"
    "  ELSE"
    "   INSERT INTO hello_counts AS counts (stripe, total)"
    "    SELECT pg_backend_pid() % 16,"
    "           CASE TG_OP WHEN 'INSERT' THEN count(*) ELSE -count(*) END FROM changed"
    "    ON CONFLICT (stripe) DO UPDATE SET total = counts.total + EXCLUDED.total;"
    "  END IF;"
    "  RETURN NULL;"
    " END $$";
constexpr char kCountTriggers[] =
    "CREATE OR REPLACE TRIGGER hellos_count_inserts AFTER INSERT ON hellos"
    " REFERENCING NEW TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION hello_counts_follow();"
    "CREATE OR REPLACE TRIGGER hellos_count_deletes AFTER DELETE ON hellos"
    " REFERENCING OLD TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION hello_counts_follow();"
    "CREATE OR REPLACE TRIGGER hellos_count_truncates AFTER TRUNCATE ON hellos"
    " FOR EACH STATEMENT EXECUTE FUNCTION hello_counts_follow()";

// The hourly summary of hellos (storage/fleet_queries.h). As for the
// count, each statement adds its rows in one step to rows of its session's
// stripe, so that instances writing at once never wait on one another's
// rows; a value's count is the sum over the stripes. Rows are changed in
// the order of their key, so that two statements never wait on each other
// in a circle. A hello taken away counts against its hour only while the
// hour is kept (hours already pruned stay gone).
constexpr char kHoursExist[] = "SELECT to_regclass('hello_hours') IS NOT NULL";
constexpr char kCreateHours[] =
    "CREATE TABLE hello_hours (hour BIGINT NOT NULL, field TEXT NOT NULL, value TEXT NOT NULL,"
    " stripe INTEGER NOT NULL, hellos BIGINT NOT NULL, PRIMARY KEY (hour, field, value, stripe))";

// The hour of a hello's received_at.
std::string HourOfRow(const std::string& row) {
  return "floor(extract(epoch FROM " + row + ".received_at) / 3600)::bigint";
}

// The summary rows of the hellos of `table`, counted: hour, field, value,
// hellos.
std::string SummaryRowsOf(const std::string& table, const std::string& condition) {
  return "SELECT " + HourOfRow(table) + " AS hour, mix.field AS field, " +
         SummaryValueOf(table) + " AS value, count(*) AS hellos FROM " + table + " CROSS JOIN " +
         kSummaryFields + condition + " GROUP BY 1, 2, 3";
}

constexpr char kAddToStripe[] =
    " ON CONFLICT (hour, field, value, stripe)"
    " DO UPDATE SET hellos = kept.hellos + EXCLUDED.hellos";

std::string HoursFunction() {
  return "CREATE OR REPLACE FUNCTION hello_hours_follow() RETURNS trigger LANGUAGE plpgsql AS $$"
         " BEGIN"
         "  IF TG_OP = 'TRUNCATE' THEN"
         "   DELETE FROM hello_hours;"
         "   RETURN NULL;"
         "  END IF;"
         "  IF TG_OP IN ('DELETE', 'UPDATE') THEN"
         "   INSERT INTO hello_hours AS kept (hour, field, value, stripe, hellos)"
         "    SELECT taken.hour, taken.field, taken.value, pg_backend_pid() % 16, -taken.hellos"
         "    FROM (" + SummaryRowsOf("removed", "") + ") AS taken"
         "    WHERE EXISTS (SELECT 1 FROM hello_hours AS h WHERE h.hour = taken.hour"
         "     AND h.field = taken.field AND h.value = taken.value)"
         "    ORDER BY 1, 2, 3" + kAddToStripe + ";"
         "  END IF;"
         "  IF TG_OP IN ('INSERT', 'UPDATE') THEN"
         "   INSERT INTO hello_hours AS kept (hour, field, value, stripe, hellos)"
         "    SELECT given.hour, given.field, given.value, pg_backend_pid() % 16, given.hellos"
         "    FROM (" + SummaryRowsOf("added", "") + ") AS given"
         "    ORDER BY 1, 2, 3" + kAddToStripe + ";"
         "  END IF;"
         "  RETURN NULL;"
         " END $$";
}

constexpr char kHoursTriggers[] =
    "CREATE OR REPLACE TRIGGER hellos_hours_inserts AFTER INSERT ON hellos"
    " REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION hello_hours_follow();"
    "CREATE OR REPLACE TRIGGER hellos_hours_deletes AFTER DELETE ON hellos"
    " REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION hello_hours_follow();"
    "CREATE OR REPLACE TRIGGER hellos_hours_updates AFTER UPDATE ON hellos"
    " REFERENCING OLD TABLE AS removed NEW TABLE AS added"
    " FOR EACH STATEMENT EXECUTE FUNCTION hello_hours_follow();"
    "CREATE OR REPLACE TRIGGER hellos_hours_truncates AFTER TRUNCATE ON hellos"
    " FOR EACH STATEMENT EXECUTE FUNCTION hello_hours_follow()";

// The hours kept of the hellos already there, in stripe 0.
std::string FillHours() {
  return "INSERT INTO hello_hours (hour, field, value, stripe, hellos)"
         " SELECT hour, field, value, 0, hellos FROM (" +
         SummaryRowsOf("hellos", " WHERE hellos.received_at >= date_trunc('hour', now()) -"
                                 " interval '" + std::to_string(SUMMARY_HOURS_KEPT) + " hours'") +
         ") AS filled";
}

// Every instance listens on this channel; a change notifies it in the
// transaction that makes it, so the news arrives exactly when it is true.
constexpr char kListen[] = "LISTEN quorvel_release";
constexpr char kNotify[] = "NOTIFY quorvel_release";
// Serialises changes so that revisions never repeat.
constexpr char kLockReleases[] = "SELECT pg_advisory_xact_lock(7201946114)";

constexpr char kSaveRelease[] =
    "INSERT INTO releases (lane, kind, major, minor, patch, size, push, percent_hundredths,"
    " halted, revision) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9,"
    " (SELECT coalesce(max(revision), 0) + 1 FROM releases))"
    " ON CONFLICT (lane) DO UPDATE SET kind = EXCLUDED.kind, major = EXCLUDED.major,"
    " minor = EXCLUDED.minor, patch = EXCLUDED.patch, size = EXCLUDED.size,"
    " push = EXCLUDED.push, percent_hundredths = EXCLUDED.percent_hundredths,"
    " halted = EXCLUDED.halted, revision = EXCLUDED.revision";

constexpr char kEditRelease[] =
    "UPDATE releases SET halted = coalesce($2::boolean, halted),"
    " percent_hundredths = coalesce($3::integer, percent_hundredths),"
    " revision = (SELECT coalesce(max(revision), 0) + 1 FROM releases) WHERE lane = $1";

constexpr char kLoadReleases[] =
    "SELECT lane, kind, major, minor, patch, size, push, percent_hundredths, halted, revision"
    " FROM releases";

// A lost connection is made again no more often than this while the
// database stays away.
constexpr auto RECONNECT_INTERVAL = std::chrono::seconds(1);

constexpr char kInsertHead[] =
    "INSERT INTO hellos (received_at, peer_address, proc_count, logical_count, clock_mhz,"
    " memory_mb, public_address, cpu_vendor, tag, os_major, os_minor, language, profile) VALUES ";

// A text field of the profile up to its first zero, as printable ASCII.
std::string PrintableText(const char* field, size_t size) {
  std::string text(field, strnlen(field, size));
  for (char& c : text) {
    if (c < 0x20 || c > 0x7E) {
      c = '?';
    }
  }
  return text;
}

// The parameters of one row, kept alive until the statement has run.
struct RowValues {
  std::string text[COLUMNS - 1];
};

RowValues ValuesOf(const HelloRecord& hello) {
  MachineProfile decoded;
  std::memcpy(&decoded, hello.profile.data(), sizeof decoded);
  return {{UtcText(hello.receivedAt), hello.peerAddress, std::to_string(decoded.nProcCount),
           std::to_string(decoded.nLogicalCount), std::to_string(decoded.nClockMHz),
           std::to_string(decoded.nMemoryMB),
           PrintableText(decoded.szPublicAddr, sizeof decoded.szPublicAddr),
           PrintableText(decoded.szCpuVendor, sizeof decoded.szCpuVendor),
           std::to_string(decoded.byTag), std::to_string(decoded.byOsMajor),
           std::to_string(decoded.byOsMinor), std::to_string(decoded.wLanguage)}};
}

// "INSERT ... VALUES ($1,...,$13),($14,...)" for `rows` rows.
std::string InsertStatement(size_t rows) {
  std::string sql = kInsertHead;
  int parameter = 1;
  for (size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ",(";
    for (int column = 0; column < COLUMNS; ++column) {
      sql += (column == 0 ? "$" : ",$") + std::to_string(parameter++);
    }
    sql += ')';
  }
  return sql;
}

// Notices ("relation already exists, skipping") are expected, not news.
void IgnoreNotice(void*, const char*) {}

// The first line of libpq's message, which may span several lines.
std::string FirstLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

class PostgresEngine final : public StorageEngine {
public:
  explicit PostgresEngine(std::string url) : url_(std::move(url)) {}
  ~PostgresEngine() override { PQfinish(db_); }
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
  std::string Describe() const override { return described_; }

private:
  // Runs `sql` with the window's first hour bound to $1 when `parameters`
  // is 1, calling `row` for each result row.
  template <typename Row>
  bool Query(const char* sql, int64_t firstHour, int parameters, Row row);
  bool Connect(std::string& error);
  // After a failed connect: whether the server did not answer (or answered
  // that it takes no connections now) rather than refusing this login.
  bool ServerUnreachable() const;
  bool Execute(const char* sql, std::string& error);
  // "t" or "f" of `sql`'s one row and column, as `value`.
  bool ReadFlag(const char* sql, bool& value, std::string& error);
  bool ReadSchemaVersion(int64_t& version, std::string& error);
  bool BringSchemaUpToDate(std::string& error);
  bool CreateMissingSchema(std::string& error);
  // Drops the summary's hours older than SUMMARY_HOURS_KEPT, once an hour.
  void PruneSummary(std::time_t now);
  bool InsertRows(const HelloRecord* hellos, size_t count, std::string& error);

  std::string url_;
  std::string described_ = "a PostgreSQL database";
  PGconn* db_ = nullptr;
  int64_t prunedBelowHour_ = 0;
  std::chrono::steady_clock::time_point lastConnect_{};
};

// The URL is expanded from "dbname"; its own settings win over the time-out
// given before it.
const char* const CONNECT_KEYWORDS[] = {"connect_timeout", "dbname", nullptr};

bool PostgresEngine::Connect(std::string& error) {
  PQfinish(db_);
  const char* values[] = {CONNECT_TIMEOUT_SECONDS, url_.c_str(), nullptr};
  db_ = PQconnectdbParams(CONNECT_KEYWORDS, values, 1);
  if (db_ == nullptr || PQstatus(db_) != CONNECTION_OK) {
    // libpq's messages name the host and user, never the password.
    error = "cannot connect to " + described_ + ": " +
            FirstLine(db_ != nullptr ? PQerrorMessage(db_) : "out of memory");
    return false;
  }
  PQsetNoticeProcessor(db_, IgnoreNotice, nullptr);
  described_ = std::string("postgresql://") + PQuser(db_) + "@" + PQhost(db_) + ":" +
               PQport(db_) + "/" + PQdb(db_);
  std::string detail;
  if (!Execute(kListen, detail)) {
    error = "cannot listen for release changes on " + described_ + ": " + detail;
    return false;
  }
  return true;
}

// A server that answers a ping but refused the connection refused this
// login or database: a mistake in the setup.
bool PostgresEngine::ServerUnreachable() const {
  const char* values[] = {CONNECT_TIMEOUT_SECONDS, url_.c_str(), nullptr};
  PGPing ping = PQpingParams(CONNECT_KEYWORDS, values, 1);
  return ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT;
}

bool PostgresEngine::Execute(const char* sql, std::string& error) {
  PGresult* result = PQexec(db_, sql);
  ExecStatusType status = PQresultStatus(result);
  bool done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!done) {
    error = FirstLine(PQerrorMessage(db_));
  }
  PQclear(result);
  return done;
}

bool PostgresEngine::ReadFlag(const char* sql, bool& value, std::string& error) {
  PGresult* result = PQexec(db_, sql);
  bool read = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
  if (read) {
    value = PQgetvalue(result, 0, 0)[0] == 't';
  } else {
    error = FirstLine(PQerrorMessage(db_));
  }
  PQclear(result);
  return read;
}

bool PostgresEngine::ReadSchemaVersion(int64_t& version, std::string& error) {
  bool exists = false;
  version = 0;
  if (!ReadFlag(kVersionTableExists, exists, error)) {
    return false;
  }
  if (!exists) {
    return true;  // a database of an older release, or a new one
  }
  PGresult* result = PQexec(db_, kSchemaVersion);
  bool read = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
  if (read) {
    version = std::strtoll(PQgetvalue(result, 0, 0), nullptr, 10);
  } else {
    error = FirstLine(PQerrorMessage(db_));
  }
  PQclear(result);
  return read;
}

bool PostgresEngine::Open(std::string& error, OpenFailure& failure) {
  failure = OpenFailure::Unusable;
  if (!Connect(error)) {
    if (ServerUnreachable()) {
      failure = OpenFailure::Busy;
    }
    return false;
  }
  std::string detail;
  if (!BringSchemaUpToDate(detail)) {
    if (PQstatus(db_) != CONNECTION_OK) {
      failure = OpenFailure::Busy;  // the server went away meanwhile
    }
    error = "cannot use " + described_ + ": " + detail;
    return false;
  }
  return true;
}

// A database at SCHEMA_VERSION is only read. An older one is brought up in
// one transaction under the schema lock, so that one instance does it while
// the others wait; the version is asked again under the lock, since another
// may have done it meanwhile.
bool PostgresEngine::BringSchemaUpToDate(std::string& error) {
  int64_t version = 0;
  if (!ReadSchemaVersion(version, error)) {
    return false;
  }
  if (version >= SCHEMA_VERSION) {
    return true;
  }
  bool done = Execute("BEGIN", error) && Execute(kLockSchema, error) &&
              ReadSchemaVersion(version, error) &&
              (version >= SCHEMA_VERSION || CreateMissingSchema(error)) &&
              Execute("COMMIT", error);
  if (!done && PQstatus(db_) == CONNECTION_OK) {
    std::string ignored;
    Execute("ROLLBACK", ignored);
  }
  return done;
}

// Inside the schema's transaction, so that what it adds (the running count
// and the summary with their tables and triggers, counted from the hellos
// already there) appears together or not at all. Filling them holds off
// every writer (another instance, an older one that knows neither) until
// the triggers keep them.
bool PostgresEngine::CreateMissingSchema(std::string& error) {
  bool counts = false, hours = false;
  return Execute(kCreateTable, error) && Execute(kCreateReleases, error) &&
         Execute(kCreateInstances, error) && Execute(kIndexReceivedAt, error) &&
         ReadFlag(kCountsExist, counts, error) && ReadFlag(kHoursExist, hours, error) &&
         ((counts && hours) || Execute(kLockHellos, error)) &&
         (counts || (Execute(kCreateCounts, error) && Execute(kFillCounts, error) &&
                     Execute(kCountFunction, error) && Execute(kCountTriggers, error))) &&
         (hours || (Execute(kCreateHours, error) && Execute(FillHours().c_str(), error) &&
                    Execute(HoursFunction().c_str(), error) && Execute(kHoursTriggers, error))) &&
         Execute(SetSchemaVersion().c_str(), error);
}

void PostgresEngine::PruneSummary(std::time_t now) {
  int64_t firstKept = HourOf(now) - SUMMARY_HOURS_KEPT;
  if (firstKept <= prunedBelowHour_) {
    return;
  }
  std::string hour = std::to_string(firstKept);
  const char* values[] = {hour.c_str()};
  PGresult* result = PQexecParams(db_, kPruneSummary, 1, nullptr, values, nullptr, nullptr, 0);
  // A prune that fails is tried again before the next batch.
  if (PQresultStatus(result) == PGRES_COMMAND_OK) {
    prunedBelowHour_ = firstKept;
  }
  PQclear(result);
}

bool PostgresEngine::InsertRows(const HelloRecord* hellos, size_t count, std::string& error) {
  std::vector<RowValues> rows;
  rows.reserve(count);
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (size_t i = 0; i < count; ++i) {
    rows.push_back(ValuesOf(hellos[i]));
  }
  for (size_t i = 0; i < count; ++i) {
    for (const std::string& text : rows[i].text) {
      values.push_back(text.c_str());
      lengths.push_back(0);
      formats.push_back(0);
    }
    values.push_back(reinterpret_cast<const char*>(hellos[i].profile.data()));
    lengths.push_back(static_cast<int>(hellos[i].profile.size()));
    formats.push_back(1);  // binary: the bytes as they are
  }
  std::string sql = InsertStatement(count);
  PGresult* result = PQexecParams(db_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), lengths.data(), formats.data(), 0);
  bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!done) {
    error = FirstLine(PQerrorMessage(db_));
  }
  PQclear(result);
  return done;
}

bool PostgresEngine::WriteHellos(const std::vector<HelloRecord>& hellos, std::string& error) {
  std::string detail;
  if (PQstatus(db_) != CONNECTION_OK && !Connect(error)) {
    return false;
  }
  PruneSummary(std::time(nullptr));
  // One statement is a transaction of its own: a batch that fits one costs
  // one round trip, not three.
  if (hellos.size() <= ROWS_PER_STATEMENT) {
    if (InsertRows(hellos.data(), hellos.size(), detail)) {
      return true;
    }
    error = "cannot write to " + described_ + ": " + detail;
    return false;
  }
  bool written = Execute("BEGIN", detail);
  for (size_t from = 0; written && from < hellos.size(); from += ROWS_PER_STATEMENT) {
    size_t rows = std::min<size_t>(ROWS_PER_STATEMENT, hellos.size() - from);
    written = InsertRows(hellos.data() + from, rows, detail);
  }
  if (written && Execute("COMMIT", detail)) {
    return true;
  }
  // Whatever failed (a lost server, a full disk), the transaction is undone
  // by the server; a ROLLBACK makes that explicit on a live connection.
  std::string ignored;
  if (PQstatus(db_) == CONNECTION_OK) {
    Execute("ROLLBACK", ignored);
  }
  error = "cannot write to " + described_ + ": " + detail;
  return false;
}

bool PostgresEngine::CountHellos(uint64_t& count, std::string& error) {
  count = 0;
  if (PQstatus(db_) != CONNECTION_OK && !Connect(error)) {
    return false;
  }
  PGresult* result = PQexec(db_, kCountAllHellos);
  bool done = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
  if (done) {
    count = std::strtoull(PQgetvalue(result, 0, 0), nullptr, 10);
  } else {
    error = "cannot count hellos in " + described_ + ": " + FirstLine(PQerrorMessage(db_));
  }
  PQclear(result);
  return done;
}

bool PostgresEngine::LoadReleases(ReleaseTable& table, std::string& error) {
  table = ReleaseTable{};
  if (PQstatus(db_) != CONNECTION_OK && !Connect(error)) {
    return false;
  }
  // Text results: numbers as digits, the pushed file hex-escaped.
  PGresult* result = PQexec(db_, kLoadReleases);
  bool done = PQresultStatus(result) == PGRES_TUPLES_OK;
  if (!done) {
    error = "cannot read the releases in " + described_ + ": " + FirstLine(PQerrorMessage(db_));
  }
  for (int row = 0; done && row < PQntuples(result); ++row) {
    Lane lane;
    if (!ParseLane(PQgetvalue(result, row, 0), lane)) {
      continue;  // a row of no lane this server knows
    }
    auto number = [&](int column) {
      return std::strtoull(PQgetvalue(result, row, column), nullptr, 10);
    };
    Release release;
    release.kind = std::strcmp(PQgetvalue(result, row, 1), "push") == 0 ? ReleaseKind::Push
                                                                        : ReleaseKind::Notice;
    release.major = static_cast<uint32_t>(number(2));
    release.minor = static_cast<uint32_t>(number(3));
    release.patch = static_cast<uint32_t>(number(4));
    release.sizeThousandthsMiB = static_cast<uint32_t>(number(5));
    if (!PQgetisnull(result, row, 6)) {
      size_t length = 0;
      unsigned char* bytes = PQunescapeBytea(
          reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, 6)), &length);
      if (bytes != nullptr) {
        release.pushFile.assign(bytes, bytes + length);
        PQfreemem(bytes);
      }
    }
    release.percentHundredths = static_cast<uint32_t>(number(7));
    release.halted = PQgetvalue(result, row, 8)[0] == 't';
    table.revision = std::max<uint64_t>(table.revision, number(9));
    table.lanes[static_cast<int>(lane)] = std::move(release);
  }
  PQclear(result);
  return done;
}

bool PostgresEngine::SaveRelease(Lane lane, const Release& release, std::string& error) {
  if (PQstatus(db_) != CONNECTION_OK && !Connect(error)) {
    return false;
  }
  std::string numbers[] = {std::to_string(release.major), std::to_string(release.minor),
                           std::to_string(release.patch),
                           std::to_string(release.sizeThousandthsMiB),
                           std::to_string(release.percentHundredths)};
  const char* values[] = {LaneName(lane),
                          release.kind == ReleaseKind::Push ? "push" : "notice",
                          numbers[0].c_str(),
                          numbers[1].c_str(),
                          numbers[2].c_str(),
                          numbers[3].c_str(),
                          reinterpret_cast<const char*>(release.pushFile.data()),
                          numbers[4].c_str(),
                          release.halted ? "true" : "false"};
  int lengths[9] = {0, 0, 0, 0, 0, 0, static_cast<int>(release.pushFile.size()), 0, 0};
  int formats[9] = {0, 0, 0, 0, 0, 0, 1, 0, 0};
  std::string detail;
  bool saved = Execute("BEGIN", detail) && Execute(kLockReleases, detail);
  if (saved) {
    PGresult* result = PQexecParams(db_, kSaveRelease, 9, nullptr, values, lengths, formats, 0);
    saved = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!saved) {
      detail = FirstLine(PQerrorMessage(db_));
    }
    PQclear(result);
  }
  if (saved && Execute(kNotify, detail) && Execute("COMMIT", detail)) {
    return true;
  }
  std::string ignored;
  if (PQstatus(db_) == CONNECTION_OK) {
    Execute("ROLLBACK", ignored);
  }
  error = "cannot change the releases in " + described_ + ": " + detail;
  return false;
}

bool PostgresEngine::EditRelease(Lane lane, std::optional<bool> halted,
                                 std::optional<uint32_t> percentHundredths, bool& found,
                                 std::string& error) {
  found = false;
  if (PQstatus(db_) != CONNECTION_OK && !Connect(error)) {
    return false;
  }
  std::string share = percentHundredths.has_value() ? std::to_string(*percentHundredths) : "";
  const char* values[] = {LaneName(lane),
                          halted.has_value() ? (*halted ? "true" : "false") : nullptr,
                          percentHundredths.has_value() ? share.c_str() : nullptr};
  std::string detail;
  bool saved = Execute("BEGIN", detail) && Execute(kLockReleases, detail);
  if (saved) {
    PGresult* result = PQexecParams(db_, kEditRelease, 3, nullptr, values, nullptr, nullptr, 0);
    saved = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (saved) {
      found = std::strcmp(PQcmdTuples(result), "1") == 0;
    } else {
      detail = FirstLine(PQerrorMessage(db_));
    }
    PQclear(result);
  }
  if (saved && Execute(kNotify, detail) && Execute("COMMIT", detail)) {
    return true;
  }
  std::string ignored;
  if (PQstatus(db_) == CONNECTION_OK) {
    Execute("ROLLBACK", ignored);
  }
  found = false;
  error = "cannot change the releases in " + described_ + ": " + detail;
  return false;
}

// Reads what the server has sent without waiting; a notification, or a
// connection made again (which may have missed some), means "look again".
bool PostgresEngine::ReleasesChanged() {
  if (PQstatus(db_) != CONNECTION_OK) {
    auto now = std::chrono::steady_clock::now();
    std::string ignored;
    if (now - lastConnect_ < RECONNECT_INTERVAL) {
      return false;
    }
    lastConnect_ = now;
    return Connect(ignored);
  }
  bool changed = false;
  if (PQconsumeInput(db_) == 0) {
    return false;  // the connection broke; the next turn makes it again
  }
  while (PGnotify* notice = PQnotifies(db_)) {
    changed = true;
    PQfreemem(notice);
  }
  return changed;
}

bool PostgresEngine::PublishPresence(const InstancePresence& presence, std::string& error) {
  if (PQstatus(db_) != CONNECTION_OK && !Connect(error)) {
    return false;
  }
  std::string numbers[] = {
      std::to_string(presence.startedAt),
      std::to_string(presence.connected[static_cast<int>(Lane::English)]),
      std::to_string(presence.connected[static_cast<int>(Lane::Chinese)]),
      std::to_string(presence.awaitingHello), std::to_string(presence.hellosRecorded)};
  const char* values[] = {presence.name.c_str(), numbers[0].c_str(), numbers[1].c_str(),
                          numbers[2].c_str(),    numbers[3].c_str(), numbers[4].c_str()};
  PGresult* result = PQexecParams(db_, kPublishPresence, 6, nullptr, values, nullptr, nullptr, 0);
  bool published = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!published) {
    error = "cannot publish this instance's counts in " + described_ + ": " +
            FirstLine(PQerrorMessage(db_));
  }
  PQclear(result);
  return published;
}

template <typename Row>
bool PostgresEngine::Query(const char* sql, int64_t firstHour, int parameters, Row row) {
  std::string hour = std::to_string(firstHour);
  const char* values[] = {hour.c_str()};
  PGresult* result = PQexecParams(db_, sql, parameters, nullptr, values, nullptr, nullptr, 0);
  bool done = PQresultStatus(result) == PGRES_TUPLES_OK;
  for (int index = 0; done && index < PQntuples(result); ++index) {
    row(result, index);
  }
  PQclear(result);
  return done;
}

bool PostgresEngine::LoadFleetView(std::time_t now, FleetView& view, std::string& error) {
  view = FleetView{};
  if (PQstatus(db_) != CONNECTION_OK && !Connect(error)) {
    return false;
  }
  view.database = described_;
  view.windowStart = FleetWindowStart(now);
  int64_t firstHour = HourOf(view.windowStart);
  auto number = [](PGresult* r, int row, int column) {
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
  };
  auto count = [&](PGresult* r, int row, int column) {
    return static_cast<uint64_t>(std::max<long long>(0, number(r, row, column)));
  };
  auto values = [&](std::vector<ValueCount>& into) {
    return [&into, &number, &count](PGresult* r, int row) {
      into.push_back({number(r, row, 0), count(r, row, 1)});
    };
  };
  bool read =
      Query(kLoadInstances, 0, 0,
            [&](PGresult* r, int row) {
              InstanceRow instance;
              instance.presence.name = PQgetvalue(r, row, 0);
              instance.presence.startedAt = number(r, row, 1);
              instance.presence.connected[0] = static_cast<uint32_t>(count(r, row, 2));
              instance.presence.connected[1] = static_cast<uint32_t>(count(r, row, 3));
              instance.presence.awaitingHello = static_cast<uint32_t>(count(r, row, 4));
              instance.presence.hellosRecorded = count(r, row, 5);
              instance.secondsSinceSeen = number(r, row, 6);
              view.instances.push_back(std::move(instance));
            }) &&
      Query(kMixOsVersions, firstHour, 1, values(view.osVersions)) &&
      Query(kMixCpuVendors, firstHour, 1,
            [&](PGresult* r, int row) {
              view.cpuVendors.push_back({PQgetvalue(r, row, 0), count(r, row, 1)});
            }) &&
      Query(kMixMemoryClasses, firstHour, 1, values(view.memoryClasses)) &&
      Query(kMixLogicalProcessors, firstHour, 1, values(view.logicalProcessors)) &&
      Query(kHourly, firstHour, 1,
            [&](PGresult* r, int row) {
              long long hour = number(r, row, 0);
              if (hour >= 0 && hour < FLEET_WINDOW_HOURS) {
                view.hourly[static_cast<size_t>(hour)] += count(r, row, 1);
              }
            }) &&
      Query(kCountAllHellos, 0, 0,
            [&](PGresult* r, int row) { view.hellosTotal = count(r, row, 0); });
  if (!read) {
    error = "cannot read the fleet in " + described_ + ": " + FirstLine(PQerrorMessage(db_));
    return false;
  }
  return LoadReleases(view.releases, error);
}

}  // namespace

std::unique_ptr<StorageEngine> OpenPostgresEngine(const std::string& url, std::string& error,
                                                  OpenFailure& failure) {
  auto engine = std::make_unique<PostgresEngine>(url);
  if (!engine->Open(error, failure)) {
    return nullptr;
  }
  return engine;
}
