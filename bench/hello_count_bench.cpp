/*
 * hello_count_bench: what the console's "Hellos recorded" figure costs on a
 * long table, on both storage engines, and what keeping it costs the
 * writes. The console asks for it every 2 s for each open page.
 *
 *   reading   on a table of N hellos (default 2,000,000, a day old, so that
 *             the console's window of the last 24 hours is empty), the
 *             running count the console reads against count(*) over the
 *             table, which it read before; then the console's whole
 *             question (LoadFleetView). Each time is the best of 5.
 *   writing   batches of 1,000 hellos through the engine, as the hello
 *             store writes them, into two fresh databases side by side,
 *             one with the count's triggers and one without (dropped);
 *             the batches alternate between the two, so both see the same
 *             machine.
 *
 * PostgreSQL is a throwaway 15 cluster with fsync on, as in production.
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
#include "storage/open_engine.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 5;
constexpr size_t BATCH = 1000;
constexpr long FILL_CHUNK = 500000;  // rows per filling statement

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
  std::string withCount;       // the two fresh databases of the writes
  std::string withoutCount;
  std::string fillSql;         // fills FILL_CHUNK rows of a day ago
  std::string afterFill;       // brings the planner's statistics up to date
  std::string dropTriggers;
  std::function<Statement(const std::string& location)> connect;
};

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

bool Measure(const EngineUnderTest& engine, long rows, int batches) {
  std::string error;
  auto store = OpenStorageEngine(engine.location, error);
  if (store == nullptr) {
    std::fprintf(stderr, "hello_count_bench: %s\n", error.c_str());
    return false;
  }
  Statement sql = engine.connect(engine.location);
  auto filling = Clock::now();
  for (long filled = 0; filled < rows; filled += FILL_CHUNK) {
    if (!sql(engine.fillSql)) {
      std::fprintf(stderr, "hello_count_bench: %s: the table could not be filled\n", engine.name);
      return false;
    }
  }
  // What autovacuum does for a table that grows: the window's questions
  // are planned from statistics of the table as it is.
  sql(engine.afterFill);
  std::printf("%-10s %ld hellos written in %.1f s\n", engine.name, rows, Seconds(filling));
  uint64_t counted = 0;
  double scan = BestOf([&] { sql("SELECT count(*) FROM hellos"); });
  double kept = BestOf([&] { store->CountHellos(counted, error); });
  FleetView view;
  double whole = BestOf([&] { store->LoadFleetView(std::time(nullptr), view, error); });
  std::printf("%-10s count(*) over the table %.1f ms; the running count %.3f ms (%llu): "
              "%.0f times less; the console's whole question %.1f ms\n",
              engine.name, scan * 1e3, kept * 1e3, static_cast<unsigned long long>(counted),
              scan / kept, whole * 1e3);

  auto with = OpenStorageEngine(engine.withCount, error);
  auto without = OpenStorageEngine(engine.withoutCount, error);
  if (with == nullptr || without == nullptr || !engine.connect(engine.withoutCount)(engine.dropTriggers)) {
    std::fprintf(stderr, "hello_count_bench: %s: %s\n", engine.name, error.c_str());
    return false;
  }
  double withSeconds = 0, withoutSeconds = 0;
  for (int round = 0; round < batches; ++round) {
    std::vector<HelloRecord> batch = Batch(static_cast<uint32_t>(round));
    auto start = Clock::now();
    with->WriteHellos(batch, error);
    withSeconds += Seconds(start);
    start = Clock::now();
    without->WriteHellos(batch, error);
    withoutSeconds += Seconds(start);
  }
  double hellos = static_cast<double>(batches) * BATCH;
  std::printf("%-10s writing in batches of %zu: %.2f us a hello with the count, %.2f us without: "
              "%.3f times\n",
              engine.name, BATCH, withSeconds / hellos * 1e6, withoutSeconds / hellos * 1e6,
              withSeconds / withoutSeconds);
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
  if (argc % 2 != 1 || rows <= 0 || rows % FILL_CHUNK != 0 || batches <= 0) {
    std::fprintf(stderr, "usage: hello_count_bench [--rows N (a multiple of %ld)] "
                         "[--batches B]\n", FILL_CHUNK);
    return 2;
  }
  test_support::TempDir folder;
  std::string chunk = std::to_string(FILL_CHUNK);
  EngineUnderTest sqlite{
      "SQLite",
      folder / "long.db",
      folder / "with.db",
      folder / "without.db",
      "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < " + chunk +
          ") INSERT INTO hellos (received_at, peer_address, proc_count, logical_count, clock_mhz,"
          " memory_mb, public_address, cpu_vendor, tag, os_major, os_minor, language, profile)"
          " SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 days', '-' || (x % 86400) ||"
          " ' seconds'), '198.51.100.' || (x % 250), 1, 8, 3000, 16384, '203.0.113.' || (x % 250),"
          " 'GenuineIntel', 81, 10, 0, 1033, zeroblob(164) FROM g",
      "ANALYZE",
      "DROP TRIGGER hellos_count_inserts; DROP TRIGGER hellos_count_deletes",
      SqliteStatement};
  if (!Measure(sqlite, rows, batches)) {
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
      cluster.CreateDatabase("with_count"),
      cluster.CreateDatabase("without_count"),
      "INSERT INTO hellos (received_at, peer_address, proc_count, logical_count, clock_mhz,"
      " memory_mb, public_address, cpu_vendor, tag, os_major, os_minor, language, profile)"
      " SELECT now() - interval '2 days' - (x % 86400) * interval '1 second',"
      " '198.51.100.' || (x % 250), 1, 8, 3000, 16384, '203.0.113.' || (x % 250), 'GenuineIntel',"
      " 81, 10, 0, 1033, decode(repeat('00', 164), 'hex') FROM generate_series(1, " + chunk +
          ") x",
      "ANALYZE hellos",
      "DROP TRIGGER hellos_count_inserts ON hellos; DROP TRIGGER hellos_count_deletes ON hellos;"
      " DROP TRIGGER hellos_count_truncates ON hellos",
      PostgresStatement};
  return Measure(postgres, rows, batches) ? 0 : 1;
}
