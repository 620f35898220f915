/*
 * hello_count_bench: what the console's questions cost as the hellos grow,
 * on both storage engines, and what keeping their answers costs the writes.
 * The console asks every 2 s for each open page.
 *
 *   the count  on a table of N hellos (default 2,000,000), the running
 *              count the console reads against count(*) over the table,
 *              which it read before.
 *   the day    the console's whole question (LoadFleetView: the profile
 *              mix and the hours of the last 24 hours, from the hourly
 *              summary) against the same answers scanned from the day's
 *              hellos, as the console asked before; first when a quarter
 *              of the N hellos fall in the last 24 hours, then all N.
 *   writing    batches of 1,000 hellos through the engine, as the hello
 *              store writes them, into three fresh databases side by
 *              side: with every trigger, without the summary's, and
 *              without the summary's and the count's; the batches take
 *              turns, so all three see the same machine.
 *
 * Each time is the best of 5. PostgreSQL is a throwaway 15 cluster with
 * fsync on, as in production.
 *
 *   hello_count_bench [--rows N] [--batches B (default 200)]
 */
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "postgres_cluster.h"
#include "profile/machine_profile.h"
#include "records/fleet_view.h"
#include "records/hello_record.h"
#include "storage/open_engine.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 5;
constexpr size_t BATCH = 1000;
constexpr long FILL_CHUNK = 100000;  // rows per filling statement

// Runs one statement on a connection of the engine's kind; false on failure.
using Statement = std::function<bool(const std::string& sql)>;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double BestOf(const std::function<void()>& run) {
  double best = 1e30;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    run();
    best = std::min(best, Seconds(start));
  }
  return best;
}

std::vector<HelloRecord> Batch(uint32_t seed) {
  std::vector<HelloRecord> batch(BATCH);
  for (size_t i = 0; i < BATCH; ++i) {
    MachineProfile machine{};
    machine.nLogicalCount = 2u << ((seed + i) % 4);
    machine.nMemoryMB = 4096u << ((seed + i) % 3);
    std::snprintf(machine.szCpuVendor, sizeof machine.szCpuVendor, "GenuineIntel");
    std::snprintf(machine.szPublicAddr, sizeof machine.szPublicAddr, "203.0.113.%zu", i % 250);
    machine.byTag = PROFILE_TAG;
    batch[i].receivedAt = std::time(nullptr);
    batch[i].peerAddress = "198.51.100.7";
    std::memcpy(batch[i].profile.data(), &machine, sizeof machine);
  }
  return batch;
}

struct EngineUnderTest {
  const char* name;
  std::string location;        // of the long table
  std::string everyTrigger;    // the three fresh databases of the writes
  std::string withoutSummary;
  std::string withoutEither;
  std::string fillSql;         // fills FILL_CHUNK hellos, spread over the last 24 hours
  std::string afterFill;       // what autovacuum does meanwhile
  std::string dropSummaryTriggers;
  std::string dropCountTriggers;
  // The console's questions before the summary: scans of the day's hellos
  // (WINDOW: the window's first time; HOUR0: the same in seconds).
  std::vector<std::string> dayScans;
  std::function<Statement(const std::string& location)> connect;
};

// The console's scans of the day's hellos, the same SQL on both engines,
// then `hourScan`, the hourly counts in the engine's own time functions.
std::vector<std::string> DayScans(const std::string& hourScan) {
  return {"SELECT os_major * 256 + os_minor, count(*) FROM hellos WHERE received_at >= 'WINDOW'"
          " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 12",
          "SELECT cpu_vendor, count(*) FROM hellos WHERE received_at >= 'WINDOW'"
          " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 12",
          "SELECT CASE WHEN memory_mb < 2048 THEN 0 WHEN memory_mb < 4096 THEN 1"
          " WHEN memory_mb < 8192 THEN 2 WHEN memory_mb < 16384 THEN 3"
          " WHEN memory_mb < 32768 THEN 4 WHEN memory_mb < 65536 THEN 5 ELSE 6 END, count(*)"
          " FROM hellos WHERE received_at >= 'WINDOW' GROUP BY 1 ORDER BY 1",
          "SELECT logical_count, count(*) FROM hellos WHERE received_at >= 'WINDOW'"
          " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 12",
          hourScan};
}

Statement SqliteStatement(const std::string& path) {
  auto db = std::shared_ptr<sqlite3>(
      [&] {
        sqlite3* opened = nullptr;
        sqlite3_open(path.c_str(), &opened);
        return opened;
      }(),
      sqlite3_close);
  return [db](const std::string& sql) {
    return sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
}

Statement PostgresStatement(const std::string& url) {
  auto db = std::shared_ptr<PGconn>(PQconnectdb(url.c_str()), PQfinish);
  return [db](const std::string& sql) {
    PGresult* result = PQexec(db.get(), sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
}

std::string Replace(std::string text, const std::string& name, const std::string& value) {
  for (size_t at; (at = text.find(name)) != std::string::npos;) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// The console's question on the day's hellos, as it was asked before.
bool ScanTheDay(const EngineUnderTest& engine, const Statement& sql) {
  std::time_t start = FleetWindowStart(std::time(nullptr));
  bool done = sql("SELECT count(*) FROM hellos");
  for (const std::string& scan : engine.dayScans) {
    done = sql(Replace(Replace(scan, "WINDOW", UtcText(start)), "HOUR0", std::to_string(start))) &&
           done;
  }
  return done;
}

struct DayFigures {
  double scanned = 0;  // seconds
  double summary = 0;
};

// Fills the table up to `rows` hellos of the last 24 hours and times the
// console's question both ways.
bool MeasureTheDay(const EngineUnderTest& engine, StorageEngine& store, const Statement& sql,
                   long& filled, long rows, DayFigures& figures) {
  auto filling = Clock::now();
  for (; filled < rows; filled += FILL_CHUNK) {
    if (!sql(engine.fillSql)) {
      std::fprintf(stderr, "hello_count_bench: %s: the table could not be filled\n", engine.name);
      return false;
    }
  }
  // What autovacuum does for tables that grow and change: the questions
  // are planned from statistics of the tables as they are, and the
  // summary's replaced row versions are cleared away.
  sql(engine.afterFill);
  std::string error;
  FleetView view;
  figures.scanned = BestOf([&] { ScanTheDay(engine, sql); });
  figures.summary = BestOf([&] { store.LoadFleetView(std::time(nullptr), view, error); });
  uint64_t day = 0;
  for (uint64_t hour : view.hourly) {
    day += hour;
  }
  if (!ScanTheDay(engine, sql) || !error.empty() || day != static_cast<uint64_t>(rows)) {
    std::fprintf(stderr, "hello_count_bench: %s: the day shows %llu of %ld hellos %s\n",
                 engine.name, static_cast<unsigned long long>(day), rows, error.c_str());
    return false;
  }
  std::printf("%-10s %ld hellos in the last 24 h (filled in %.1f s): the day scanned %.1f ms, "
              "the console's whole question from the summary %.2f ms\n",
              engine.name, rows, Seconds(filling), figures.scanned * 1e3, figures.summary * 1e3);
  return true;
}

bool MeasureReading(const EngineUnderTest& engine, long rows) {
  std::string error;
  auto store = OpenStorageEngine(engine.location, error);
  if (store == nullptr) {
    std::fprintf(stderr, "hello_count_bench: %s\n", error.c_str());
    return false;
  }
  Statement sql = engine.connect(engine.location);
  long filled = 0;
  DayFigures quarter, whole;
  if (!MeasureTheDay(engine, *store, sql, filled, rows / 4, quarter) ||
      !MeasureTheDay(engine, *store, sql, filled, rows, whole)) {
    return false;
  }
  std::printf("%-10s four times the day's hellos: the scan %.2f times as long, the summary "
              "%.2f times\n",
              engine.name, whole.scanned / quarter.scanned, whole.summary / quarter.summary);
  uint64_t counted = 0;
  double scan = BestOf([&] { sql("SELECT count(*) FROM hellos"); });
  double kept = BestOf([&] { store->CountHellos(counted, error); });
  std::printf("%-10s count(*) over the table %.1f ms; the running count %.3f ms (%llu): "
              "%.0f times less\n",
              engine.name, scan * 1e3, kept * 1e3, static_cast<unsigned long long>(counted),
              scan / kept);
  return true;
}

bool MeasureWriting(const EngineUnderTest& engine, int batches) {
  std::string error;
  auto every = OpenStorageEngine(engine.everyTrigger, error);
  auto noSummary = OpenStorageEngine(engine.withoutSummary, error);
  auto neither = OpenStorageEngine(engine.withoutEither, error);
  if (every == nullptr || noSummary == nullptr || neither == nullptr ||
      !engine.connect(engine.withoutSummary)(engine.dropSummaryTriggers) ||
      !engine.connect(engine.withoutEither)(engine.dropSummaryTriggers + ";" +
                                            engine.dropCountTriggers)) {
    std::fprintf(stderr, "hello_count_bench: %s: %s\n", engine.name, error.c_str());
    return false;
  }
  StorageEngine* stores[] = {every.get(), noSummary.get(), neither.get()};
  double seconds[3] = {0, 0, 0};
  for (int round = 0; round < batches; ++round) {
    std::vector<HelloRecord> batch = Batch(static_cast<uint32_t>(round));
    for (int kind = 0; kind < 3; ++kind) {
      auto start = Clock::now();
      if (!stores[kind]->WriteHellos(batch, error)) {
        std::fprintf(stderr, "hello_count_bench: %s: %s\n", engine.name, error.c_str());
        return false;
      }
      seconds[kind] += Seconds(start);
    }
  }
  double hellos = static_cast<double>(batches) * BATCH;
  auto micro = [&](int kind) { return seconds[kind] / hellos * 1e6; };
  std::printf("%-10s writing in batches of %zu: %.2f us a hello with the count and the summary, "
              "%.2f us with the count alone, %.2f us with neither: the summary costs %.2f times, "
              "both %.2f times\n",
              engine.name, BATCH, micro(0), micro(1), micro(2), seconds[0] / seconds[1],
              seconds[0] / seconds[2]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 2000000;
  int batches = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) {
      rows = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--batches") == 0) {
      batches = std::atoi(argv[i + 1]);
    } else {
      rows = -1;
    }
  }
  if (argc % 2 != 1 || rows <= 0 || rows % (4 * FILL_CHUNK) != 0 || batches <= 0) {
    std::fprintf(stderr, "usage: hello_count_bench [--rows N (a multiple of %ld)] "
                         "[--batches B]\n", 4 * FILL_CHUNK);
    return 2;
  }
  test_support::TempDir folder;
  std::string chunk = std::to_string(FILL_CHUNK);
  // The day's hellos, one a second from now back through 22.8 hours (all inside
  // the window, however far the current hour has gone), round after round.
  EngineUnderTest sqlite{
      "SQLite",
      folder / "long.db",
      folder / "every.db",
      folder / "without-summary.db",
      folder / "without-either.db",
      "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < " + chunk +
          ") INSERT INTO hellos (received_at, peer_address, proc_count, logical_count, clock_mhz,"
          " memory_mb, public_address, cpu_vendor, tag, os_major, os_minor, language, profile)"
          " SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-' || (x % 82000) || ' seconds'),"
          " '198.51.100.' || (x % 250), 1, 1 << (x % 5), 3000, 1024 << (x % 7),"
          " '203.0.113.' || (x % 250), CASE x % 3 WHEN 0 THEN 'AuthenticAMD' ELSE"
          " 'GenuineIntel' END, 81, 6 + x % 5, x % 2, 1033, zeroblob(164) FROM g",
      "ANALYZE",
      "DROP TRIGGER hellos_hours_inserts; DROP TRIGGER hellos_hours_deletes;"
      " DROP TRIGGER hellos_hours_updates",
      "DROP TRIGGER hellos_count_inserts; DROP TRIGGER hellos_count_deletes",
      DayScans("SELECT (CAST(strftime('%s', received_at) AS INTEGER) - HOUR0) / 3600, count(*)"
               " FROM hellos WHERE received_at >= 'WINDOW' GROUP BY 1"),
      SqliteStatement};
  if (!MeasureReading(sqlite, rows) || !MeasureWriting(sqlite, batches)) {
    return 1;
  }
  link_test::PostgresCluster cluster;
  std::string error;
  if (!cluster.Start(error, true)) {
    std::fprintf(stderr, "hello_count_bench: %s\n", error.c_str());
    return 2;
  }
  EngineUnderTest postgres{
      "PostgreSQL",
      cluster.CreateDatabase("long_table"),
      cluster.CreateDatabase("every_trigger"),
      cluster.CreateDatabase("without_summary"),
      cluster.CreateDatabase("without_either"),
      "INSERT INTO hellos (received_at, peer_address, proc_count, logical_count, clock_mhz,"
      " memory_mb, public_address, cpu_vendor, tag, os_major, os_minor, language, profile)"
      " SELECT now() - (x % 82000) * interval '1 second', '198.51.100.' || (x % 250), 1,"
      " 1 << (x % 5), 3000, 1024 << (x % 7), '203.0.113.' || (x % 250),"
      " CASE x % 3 WHEN 0 THEN 'AuthenticAMD' ELSE 'GenuineIntel' END, 81, 6 + x % 5, x % 2,"
      " 1033, decode(repeat('00', 164), 'hex') FROM generate_series(1, " + chunk + ") x",
      "VACUUM ANALYZE",
      "DROP TRIGGER hellos_hours_inserts ON hellos; DROP TRIGGER hellos_hours_deletes ON hellos;"
      " DROP TRIGGER hellos_hours_updates ON hellos; DROP TRIGGER hellos_hours_truncates ON hellos",
      "DROP TRIGGER hellos_count_inserts ON hellos; DROP TRIGGER hellos_count_deletes ON hellos;"
      " DROP TRIGGER hellos_count_truncates ON hellos",
      DayScans("SELECT floor((extract(epoch FROM received_at) - HOUR0) / 3600)::bigint, count(*)"
               " FROM hellos WHERE received_at >= 'WINDOW' GROUP BY 1"),
      PostgresStatement};
  return MeasureReading(postgres, rows) && MeasureWriting(postgres, batches) ? 0 : 1;
}
