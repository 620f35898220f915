/*
 * The update server on each storage engine, SQLite and PostgreSQL (a real
 * throwaway cluster), through one suite: every hello recorded exactly once
 * and byte for byte, the schema reused by a restart and shared by two
 * instances, a start that waits for a database away for a moment and tells
 * a moment (exit 75) from a mistake (exit 2), a start on a current schema
 * that holds up no other instance's insert, the limits a hostile host meets
 * (hello time-out, per-address cap, one hello per connection), a store that
 * fails for a while and loses nothing, and the running count and the
 * hourly summary of hellos, which stay equal to what a scan of the table
 * counts through batches, restarts, inserts, deletes and updates by anyone,
 * the upgrade of an older database and several writers at once. Last,
 * running out of descriptors pauses accepting instead of spinning.
 */
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "link/connection.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "postgres_cluster.h"
#include "profile/machine_profile.h"
#include "records/fleet_view.h"
#include "records/release_state.h"
#include "storage/fleet_queries.h"
#include "storage/open_engine.h"
#include "test_config.h"

using link_test::ByteScript;
using link_test::ConnectLoopback;
using link_test::PatternBytes;
using link_test::PostgresCluster;
using link_test::ReferenceServer;
using link_test::WaitFor;

namespace {

enum class Engine { Sqlite, Postgres };

constexpr size_t NOTICE_SIZE = 18;  // type word and four u32

std::vector<uint8_t> Hello(uint8_t seed) {
  return ByteScript().U16(MSG_HELLO).Raw(PatternBytes(MACHINE_PROFILE_SIZE, seed)).bytes();
}

bool SendBytes(int fd, const std::vector<uint8_t>& bytes) {
  return SendAll(fd, bytes.data(), static_cast<int32_t>(bytes.size())) == 0;
}

// What the peer did within `timeoutMs`: "closed", "data" or "quiet".
std::string PeerAction(int fd, int timeoutMs) {
  pollfd watch{fd, POLLIN, 0};
  if (poll(&watch, 1, timeoutMs) <= 0) {
    return "quiet";
  }
  uint8_t block[64];
  ssize_t count = recv(fd, block, sizeof block, MSG_DONTWAIT);
  return count > 0 ? "data" : "closed";
}

std::set<std::vector<uint8_t>> SqliteProfiles(const std::string& path) {
  std::set<std::vector<uint8_t>> profiles;
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT profile FROM hellos", -1, &query, nullptr) == SQLITE_OK) {
    while (sqlite3_step(query) == SQLITE_ROW) {
      auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(query, 0));
      profiles.emplace(bytes, bytes + sqlite3_column_bytes(query, 0));
    }
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return profiles;
}

std::set<std::vector<uint8_t>> PostgresProfiles(const std::string& url) {
  std::set<std::vector<uint8_t>> profiles;
  PGconn* db = PQconnectdb(url.c_str());
  PGresult* result = PQexecParams(db, "SELECT profile FROM hellos", 0, nullptr, nullptr, nullptr,
                                  nullptr, 1 /* binary */);
  if (PQresultStatus(result) == PGRES_TUPLES_OK) {
    for (int row = 0; row < PQntuples(result); ++row) {
      auto* bytes = reinterpret_cast<const uint8_t*>(PQgetvalue(result, row, 0));
      profiles.emplace(bytes, bytes + PQgetlength(result, row, 0));
    }
  }
  PQclear(result);
  PQfinish(db);
  return profiles;
}

class ServerOnEngine : public ::testing::TestWithParam<Engine> {
protected:
  void SetUp() override {
    if (GetParam() == Engine::Sqlite) {
      location_ = folder_ / "hellos.db";
      return;
    }
    if (PostgresCluster::ServerPrograms().empty()) {
      GTEST_SKIP() << "PostgreSQL 15's server programs are missing; scripts/setup installs "
                      "postgresql-15";
    }
    std::string error;
    ASSERT_TRUE(cluster_.Start(error)) << error;
    location_ = cluster_.CreateDatabase("hellos");
    ASSERT_FALSE(location_.empty());
  }

  bool StartServer(ReferenceServer& server, std::vector<std::string> arguments = {},
                   bool fixedAnswer = true) {
    arguments.insert(arguments.end(), {"--database", location_});
    if (fixedAnswer) {
      arguments.insert(arguments.end(), {"--version", "1.0.0"});
    }
    return server.Start(arguments, 0, 0, true);
  }

  // Runs a release command on the database; its exit code.
  int Command(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--database", location_});
    test_support::ChildProcess command;
    int exitCode = -1;
    if (!command.Start(std::string(test_config::kBinDir) + "/quorvel-update-server", arguments,
                       folder_.path(), {}, folder_ / "command.out") ||
        !command.WaitForExit(10000, exitCode)) {
      return -1;
    }
    return exitCode;
  }

  // The answer a machine with `language` gets: "M.m.p", or "none" when the
  // server says nothing within 300 ms.
  std::string AnswerTo(uint16_t port, uint8_t seed, uint16_t language) {
    std::vector<uint8_t> hello = Hello(seed);
    hello[2 + 106] = static_cast<uint8_t>(language);  // wLanguage
    hello[2 + 107] = static_cast<uint8_t>(language >> 8);
    int fd = ConnectLoopback(port);
    if (fd < 0 || !SendBytes(fd, hello)) {
      return "no connection";
    }
    std::string answer = "none";
    uint8_t notice[NOTICE_SIZE];
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, 300) == 1 && RecvAll(fd, notice, sizeof notice) == 0) {
      auto u32 = [&](int at) {
        return std::to_string(notice[at] | notice[at + 1] << 8 | notice[at + 2] << 16 |
                              static_cast<uint32_t>(notice[at + 3]) << 24);
      };
      answer = u32(2) + "." + u32(6) + "." + u32(10);
    }
    close(fd);
    return answer;
  }

  uint64_t Recorded() {
    std::string error;
    auto engine = OpenStorageEngine(location_, error);
    uint64_t count = 0;
    if (engine == nullptr || !engine->CountHellos(count, error)) {
      ADD_FAILURE() << error;
    }
    return count;
  }

  std::set<std::vector<uint8_t>> Profiles() {
    return GetParam() == Engine::Sqlite ? SqliteProfiles(location_) : PostgresProfiles(location_);
  }

  // Runs `sql` on a connection of its own; the first column of its first
  // row as a number (0 without rows), or -1 when it failed.
  int64_t Sql(const std::string& sql) {
    int64_t value = -1;
    if (GetParam() == Engine::Sqlite) {
      sqlite3* db = nullptr;
      sqlite3_stmt* query = nullptr;
      if (sqlite3_open(location_.c_str(), &db) == SQLITE_OK &&
          sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
          sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK) {
        int step = sqlite3_step(query);
        value = step == SQLITE_ROW ? sqlite3_column_int64(query, 0) : step == SQLITE_DONE ? 0 : -1;
      }
      sqlite3_finalize(query);
      sqlite3_close(db);
      return value;
    }
    PGconn* db = PQconnectdb(location_.c_str());
    PGresult* result = PQexec(db, sql.c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
      value = PQntuples(result) == 0 ? 0 : std::strtoll(PQgetvalue(result, 0, 0), nullptr, 10);
    } else if (PQresultStatus(result) == PGRES_COMMAND_OK) {
      value = 0;
    }
    PQclear(result);
    PQfinish(db);
    return value;
  }

  // Every row of `sql`'s answer, each column as text ("" for NULL); empty
  // when it failed.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (GetParam() == Engine::Sqlite) {
      sqlite3* db = nullptr;
      sqlite3_stmt* query = nullptr;
      if (sqlite3_open(location_.c_str(), &db) == SQLITE_OK &&
          sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
          sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK) {
        while (sqlite3_step(query) == SQLITE_ROW) {
          std::vector<std::string>& row = rows.emplace_back();
          for (int column = 0; column < sqlite3_column_count(query); ++column) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, column));
            row.emplace_back(text != nullptr ? text : "");
          }
        }
      }
      sqlite3_finalize(query);
      sqlite3_close(db);
      return rows;
    }
    PGconn* db = PQconnectdb(location_.c_str());
    PGresult* result = PQexec(db, sql.c_str());
    for (int row = 0; PQresultStatus(result) == PGRES_TUPLES_OK && row < PQntuples(result); ++row) {
      std::vector<std::string>& columns = rows.emplace_back();
      for (int column = 0; column < PQnfields(result); ++column) {
        columns.emplace_back(PQgetvalue(result, row, column));
      }
    }
    PQclear(result);
    PQfinish(db);
    return rows;
  }

  // The rows of `hellos`, counted.
  int64_t TableRows() { return Sql("SELECT count(*) FROM hellos"); }
  // The running count as it stands in the database (-1: there is none).
  int64_t RunningCount() { return Sql("SELECT sum(total) FROM hello_counts"); }

  // (hour since 1970, field, value) -> hellos, of the hours still kept.
  using HourCounts = std::map<std::tuple<int64_t, std::string, std::string>, int64_t>;
  static int64_t FirstKeptHour() { return std::time(nullptr) / 3600 - SUMMARY_HOURS_KEPT; }

  // What the hourly summary holds, summed over the rows of each value, and
  // what a scan of `hellos` counts, worked out here from each row's fields:
  // both of the hours kept, by one reading of the clock.
  std::pair<HourCounts, HourCounts> SummaryAndTable() {
    int64_t firstKept = FirstKeptHour();
    return {Summary(firstKept), SummaryOfTheTable(firstKept)};
  }

  HourCounts Summary(int64_t firstKept) {
    HourCounts summary;
    for (const auto& row : Rows("SELECT hour, field, value, sum(hellos) FROM hello_hours"
                                " GROUP BY 1, 2, 3")) {
      int64_t hour = std::stoll(row[0]);
      int64_t hellos = std::stoll(row[3]);
      if (hour >= firstKept && hellos != 0) {
        summary[{hour, row[1], row[2]}] = hellos;
      }
    }
    return summary;
  }

  HourCounts SummaryOfTheTable(int64_t firstKept) {
    const char* epoch = GetParam() == Engine::Sqlite
                            ? "CAST(strftime('%s', received_at) AS INTEGER)"
                            : "floor(extract(epoch FROM received_at))";
    HourCounts expected;
    for (const auto& row : Rows(std::string("SELECT ") + epoch +
                                ", coalesce(os_major, 0), coalesce(os_minor, 0),"
                                " coalesce(cpu_vendor, ''), coalesce(memory_mb, 0),"
                                " coalesce(logical_count, 0) FROM hellos")) {
      int64_t hour = std::stoll(row[0]) / 3600;
      if (hour < firstKept) {
        continue;
      }
      int64_t memory = std::stoll(row[4]);
      int memoryClass = 0;
      while (memoryClass < MEMORY_CLASSES - 1 && memory >= MEMORY_CLASS_LIMITS_MIB[memoryClass]) {
        ++memoryClass;
      }
      int64_t osVersion = std::stoll(row[1]) * 256 + std::stoll(row[2]);
      ++expected[{hour, "os_version", std::to_string(osVersion)}];
      ++expected[{hour, "cpu_vendor", row[3]}];
      ++expected[{hour, "memory_class", std::to_string(memoryClass)}];
      ++expected[{hour, "logical_processors", row[5]}];
    }
    return expected;
  }

  // A hello as an instance of an older release writes it, outside any
  // engine of this one: `hoursAgo` old, of a machine made from `seed`.
  std::string OlderInstancesInsert(int hoursAgo = 0, int seed = 0) const {
    std::string when =
        GetParam() == Engine::Sqlite
            ? "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-" + std::to_string(hoursAgo) + " hours')"
            : "now() - interval '" + std::to_string(hoursAgo) + " hours'";
    const char* vendors[] = {"GenuineIntel", "AuthenticAMD", "CentaurHauls"};
    return "INSERT INTO hellos (received_at, peer_address, os_major, os_minor, cpu_vendor,"
           " memory_mb, logical_count, profile) VALUES (" + when + ", '192.0.2.1', " +
           std::to_string(6 + seed % 5) + ", " + std::to_string(seed % 2) + ", '" +
           vendors[seed % 3] + "', " + std::to_string(1024 << (seed % 7)) + ", " +
           std::to_string(1 << (seed % 4)) +
           (GetParam() == Engine::Sqlite ? ", x'00')" : ", '\\x00')");
  }

  // An instance of the older release writing hellos one by one, as fast as
  // its connection goes, until `stop`, counting them in `written`.
  void WriteAsAnOlderInstance(const std::atomic<bool>& stop, std::atomic<int64_t>& written) {
    std::string insert = OlderInstancesInsert();
    if (GetParam() == Engine::Sqlite) {
      sqlite3* db = nullptr;
      sqlite3_open(location_.c_str(), &db);
      sqlite3_busy_timeout(db, 10000);
      while (!stop.load()) {
        written += sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        // A writer that never rests takes the file's lock again at once,
        // while the others' busy handlers sleep, and starves them past their
        // time-out; an instance rests between batches, waiting for updaters.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sqlite3_close(db);
      return;
    }
    PGconn* db = PQconnectdb(location_.c_str());
    while (!stop.load()) {
      PGresult* result = PQexec(db, insert.c_str());
      written += PQresultStatus(result) == PGRES_COMMAND_OK;
      PQclear(result);
    }
    PQfinish(db);
  }

  // The database as the release before the running count left it: the
  // same tables, no count, no summary, no schema version and none of
  // their triggers, and `rows` hellos in it from the last ten days.
  void MakeAnOlderDatabase(int rows) {
    std::string error;
    ASSERT_NE(OpenStorageEngine(location_, error), nullptr) << error;
    const char* undo =
        GetParam() == Engine::Sqlite
            ? "DROP TRIGGER hellos_count_inserts; DROP TRIGGER hellos_count_deletes;"
              " DROP TABLE hello_counts; DROP TRIGGER hellos_hours_inserts;"
              " DROP TRIGGER hellos_hours_deletes; DROP TRIGGER hellos_hours_updates;"
              " DROP TABLE hello_hours; PRAGMA user_version = 0"
            : "DROP FUNCTION hello_counts_follow CASCADE; DROP TABLE hello_counts;"
              " DROP FUNCTION hello_hours_follow CASCADE; DROP TABLE hello_hours;"
              " DROP TABLE schema_version";
    if (GetParam() == Engine::Sqlite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, undo, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    } else {
      ASSERT_EQ(Sql(undo), 0);
    }
    ASSERT_EQ(RunningCount(), -1) << "no count is left";
    for (int row = 0; row < rows; ++row) {
      ASSERT_EQ(Sql(OlderInstancesInsert(row * 2, row)), 0);
    }
  }

  // Opens the database once, which makes its schema.
  bool CreateSchema() {
    std::string error;
    bool opened = OpenStorageEngine(location_, error) != nullptr;
    EXPECT_TRUE(opened) << error;
    return opened;
  }

  // Connects, says hello and waits for the version notice; -1 on failure.
  int Greet(uint16_t port, uint8_t seed) {
    int fd = ConnectLoopback(port);
    uint8_t notice[NOTICE_SIZE];
    if (fd < 0 || !SendBytes(fd, Hello(seed)) || RecvAll(fd, notice, sizeof notice) != 0) {
      if (fd >= 0) {
        close(fd);
      }
      return -1;
    }
    return fd;
  }

  test_support::TempDir folder_;
  PostgresCluster cluster_;
  std::string location_;
};

TEST_P(ServerOnEngine, EachConnectionsHelloIsRecordedOnceByteForByte) {
  ReferenceServer server;
  ASSERT_TRUE(StartServer(server));
  std::set<std::vector<uint8_t>> sent;
  std::vector<int> open;
  for (uint8_t seed = 1; seed <= 40; ++seed) {
    int fd = Greet(server.linkPort(), seed);
    ASSERT_GE(fd, 0) << "updater " << int{seed};
    SendBytes(fd, ByteScript().U16(MSG_HEARTBEAT).U16(MSG_HEARTBEAT).bytes());
    sent.insert(PatternBytes(MACHINE_PROFILE_SIZE, seed));
    open.push_back(fd);
  }
  // A second hello on one connection ends it, and is not recorded.
  ASSERT_TRUE(SendBytes(open[0], Hello(200)));
  EXPECT_EQ(PeerAction(open[0], 3000), "closed");
  ASSERT_TRUE(WaitFor([&] { return Recorded() >= sent.size(); }, 5000));
  EXPECT_EQ(Recorded(), sent.size());
  EXPECT_EQ(Profiles(), sent);
  for (int fd : open) {
    close(fd);
  }
}

TEST_P(ServerOnEngine, TwoInstancesShareTheSchemaAndARestartKeepsIt) {
  ReferenceServer first, second;
  ASSERT_TRUE(StartServer(first));
  ASSERT_TRUE(StartServer(second));
  for (uint8_t seed = 1; seed <= 6; ++seed) {
    int fd = Greet(seed % 2 ? first.linkPort() : second.linkPort(), seed);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return Recorded() == 6; }, 5000)) << Recorded();
  first.process().Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(first.process().WaitForExit(5000, exitCode));
  EXPECT_EQ(exitCode, 0);
  ReferenceServer again;
  ASSERT_TRUE(StartServer(again)) << test_support::ReadFileText(again.errorsPath());
  int fd = Greet(again.linkPort(), 7);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return Recorded() == 7; }, 5000)) << Recorded();
}

// Holds the database away from every other process until Release: SQLite's
// file lock (a connection in exclusive locking mode, as a vendor's sqlite3
// session can hold it), or PostgreSQL stopped.
class DatabaseHeldAway {
public:
  DatabaseHeldAway(Engine engine, const std::string& location, PostgresCluster& cluster)
      : engine_(engine), cluster_(cluster) {
    if (engine_ == Engine::Postgres) {
      held_ = cluster_.Stop();
      return;
    }
    held_ = sqlite3_open(location.c_str(), &db_) == SQLITE_OK &&
            sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT", nullptr,
                         nullptr, nullptr) == SQLITE_OK;
  }
  ~DatabaseHeldAway() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (held_ && engine_ == Engine::Postgres) {
      cluster_.Restart();
    }
    sqlite3_close(db_);
    db_ = nullptr;
    held_ = false;
  }

private:
  Engine engine_;
  PostgresCluster& cluster_;
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// A database that cannot be had at start is waited for, saying so, and the
// instance starts once it is back: a busy SQLite file or a PostgreSQL
// server away is a moment, not a mistake in the setup.
TEST_P(ServerOnEngine, AStartWaitsForADatabaseThatIsAwayForAMoment) {
  ASSERT_TRUE(CreateSchema());
  DatabaseHeldAway away(GetParam(), location_, cluster_);
  ASSERT_TRUE(away.held());
  test_support::ChildProcess server;
  std::string output = folder_ / "server.out";
  ASSERT_TRUE(server.Start("/bin/sh",
                           {"-c", "exec \"$0\" \"$@\" 2>&1",
                            std::string(test_config::kBinDir) + "/quorvel-update-server",
                            "--bind", "127.0.0.1", "--port", "0", "--address-port", "0",
                            "--database", location_, "--database-wait", "60", "--version",
                            "1.0.0"},
                           folder_.path(), {}, output));
  ASSERT_TRUE(WaitFor([&] { return test_support::ReadFileText(output).find("trying again every second for up to") !=
                                   std::string::npos; },
                      15000))
      << test_support::ReadFileText(output);
  away.Release();
  unsigned linkPort = 0;
  ASSERT_TRUE(WaitFor([&] {
    std::string text = test_support::ReadFileText(output);
    size_t at = text.find("link port ");
    return at != std::string::npos &&
           std::sscanf(text.c_str() + at, "link port %u", &linkPort) == 1;
  }, 15000)) << test_support::ReadFileText(output);
  EXPECT_NE(test_support::ReadFileText(output).find("the database is usable after"), std::string::npos)
      << test_support::ReadFileText(output);
  int fd = Greet(static_cast<uint16_t>(linkPort), 1);
  EXPECT_GE(fd, 0) << "the instance serves once the database is back";
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return Recorded() == 1; }, 5000));
  server.Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(server.WaitForExit(10000, exitCode));
  EXPECT_EQ(exitCode, 0);
}

// The exit status tells a service manager what to do: a database still away
// when the wait ends is 75, worth a restart; a mistake in the setup is 2, at
// once and without a wait, since no restart can mend it.
TEST_P(ServerOnEngine, AStartThatFailsSaysWhetherTryingAgainCanHelp) {
  ASSERT_TRUE(CreateSchema());
  auto start = [&](const std::string& database, const std::string& wait) {
    test_support::ChildProcess server;
    int exitCode = -1;
    auto began = std::chrono::steady_clock::now();
    bool ended =
        server.Start(std::string(test_config::kBinDir) + "/quorvel-update-server",
                     {"--bind", "127.0.0.1", "--port", "0", "--address-port", "0", "--database",
                      database, "--database-wait", wait},
                     folder_.path()) &&
        server.WaitForExit(30000, exitCode);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return std::make_pair(ended ? exitCode : -1, seconds);
  };
  std::string mistake = GetParam() == Engine::Sqlite
                            ? folder_ / "no-such-folder/hellos.db"
                            : location_.substr(0, location_.rfind('/')) + "/no_such_database" +
                                  location_.substr(location_.find('?'));
  auto [mistakeStatus, mistakeSeconds] = start(mistake, "60");
  EXPECT_EQ(mistakeStatus, 2);
  EXPECT_LT(mistakeSeconds, 20) << "a mistake is not waited for";

  DatabaseHeldAway away(GetParam(), location_, cluster_);
  ASSERT_TRUE(away.held());
  EXPECT_EQ(start(location_, "1").first, 75);
}

// Starting an instance on a database whose schema is current takes no lock
// that holds up the others' writes: it finishes while another instance's
// insert is still open, and on PostgreSQL a third instance's insert goes
// through meanwhile (a lock the start waited for would queue it).
TEST_P(ServerOnEngine, AStartOnACurrentSchemaHoldsUpNoWrites) {
  ASSERT_TRUE(CreateSchema());
  std::string insert = OlderInstancesInsert();
  sqlite3* sqliteWriter = nullptr;
  PGconn* postgresWriter = nullptr;
  if (GetParam() == Engine::Sqlite) {
    ASSERT_EQ(sqlite3_open(location_.c_str(), &sqliteWriter), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(sqliteWriter, ("BEGIN IMMEDIATE; " + insert).c_str(), nullptr, nullptr,
                           nullptr), SQLITE_OK);
  } else {
    postgresWriter = PQconnectdb(location_.c_str());
    PGresult* result = PQexec(postgresWriter, ("BEGIN; " + insert).c_str());
    ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(postgresWriter);
    PQclear(result);
  }
  std::atomic<bool> opened{false};
  std::thread start([&] {
    std::string error;
    opened = OpenStorageEngine(location_, error) != nullptr;
  });
  // The start is done, or waits on a lock (which only PostgreSQL shows).
  auto waitsOnALock = [&] {
    return GetParam() == Engine::Postgres &&
           Sql("SELECT count(*) FROM pg_locks WHERE NOT granted") > 0;
  };
  WaitFor([&] { return opened.load() || waitsOnALock(); }, 10000);
  if (GetParam() == Engine::Postgres) {
    EXPECT_EQ(Sql("SET lock_timeout = '3s'; " + insert), 0)
        << "another instance's insert waited behind the start";
  }
  EXPECT_TRUE(WaitFor([&] { return opened.load(); }, 5000))
      << "the start waited for an insert that is still open";
  if (GetParam() == Engine::Sqlite) {
    EXPECT_EQ(sqlite3_exec(sqliteWriter, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(sqliteWriter);
  } else {
    PQclear(PQexec(postgresWriter, "COMMIT"));
    PQfinish(postgresWriter);
  }
  start.join();
  EXPECT_TRUE(opened.load());
}

TEST_P(ServerOnEngine, ConnectionsWithoutAHelloAreClosedInTime) {
  ReferenceServer server;
  ASSERT_TRUE(StartServer(server, {"--hello-timeout", "1"}));
  int greeted = Greet(server.linkPort(), 1);
  ASSERT_GE(greeted, 0);
  int silent = ConnectLoopback(server.linkPort());
  int halfHello = ConnectLoopback(server.linkPort());
  int page = ConnectLoopback(server.pagePort());
  SendBytes(halfHello, ByteScript().U16(MSG_HELLO).Raw(PatternBytes(100, 2)).bytes());
  SendBytes(page, {'G', 'E', 'T', ' '});
  for (int fd : {silent, halfHello, page}) {
    EXPECT_EQ(PeerAction(fd, 4000), "closed");
    close(fd);
  }
  // The greeted updater keeps its connection: heartbeats go on.
  EXPECT_EQ(PeerAction(greeted, 300), "quiet");
  EXPECT_TRUE(SendBytes(greeted, ByteScript().U16(MSG_HEARTBEAT).bytes()));
  EXPECT_EQ(PeerAction(greeted, 300), "quiet");
  close(greeted);
}

TEST_P(ServerOnEngine, ConnectionsFromOneAddressAreCapped) {
  ReferenceServer server;
  ASSERT_TRUE(StartServer(server, {"--per-address-limit", "3"}));
  std::vector<int> admitted;
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    admitted.push_back(Greet(server.linkPort(), seed));
    ASSERT_GE(admitted.back(), 0);
  }
  int over = ConnectLoopback(server.linkPort());
  SendBytes(over, Hello(4));
  EXPECT_EQ(PeerAction(over, 3000), "closed");
  close(over);
  close(admitted[0]);
  int fd = -1;
  EXPECT_TRUE(WaitFor([&] { return (fd = Greet(server.linkPort(), 5)) >= 0; }, 3000))
      << "a place freed is taken again";
  ASSERT_TRUE(WaitFor([&] { return Recorded() >= 4; }, 5000));
  EXPECT_EQ(Profiles().count(PatternBytes(MACHINE_PROFILE_SIZE, 4)), 0u);
  EXPECT_EQ(Recorded(), 4u);
  for (int open : {fd, admitted[1], admitted[2]}) {
    close(open);
  }
}

// The store refuses writes for a while: SQLite meets a file size limit (as on
// a full disk), PostgreSQL is stopped. Hellos wait, the failure is reported,
// and once the store works again every hello is in it, once.
TEST_P(ServerOnEngine, AStoreThatFailsForAWhileLosesNoHello) {
  ReferenceServer server;
  ASSERT_TRUE(StartServer(server));
  int first = Greet(server.linkPort(), 1);
  ASSERT_GE(first, 0);
  close(first);
  ASSERT_TRUE(WaitFor([&] { return Recorded() == 1; }, 5000));

  rlimit noGrowth{0, RLIM_INFINITY};
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (GetParam() == Engine::Sqlite) {
    ASSERT_EQ(prlimit(server.process().pid(), RLIMIT_FSIZE, &noGrowth, nullptr), 0);
  } else {
    ASSERT_TRUE(cluster_.Stop());
  }
  std::set<std::vector<uint8_t>> sent = {PatternBytes(MACHINE_PROFILE_SIZE, 1)};
  for (int seed = 2; seed <= 200; ++seed) {
    int fd = Greet(server.linkPort(), static_cast<uint8_t>(seed));
    ASSERT_GE(fd, 0) << "the server answers while its store fails";
    close(fd);
    sent.insert(PatternBytes(MACHINE_PROFILE_SIZE, static_cast<uint8_t>(seed)));
  }
  EXPECT_TRUE(WaitFor(
      [&] { return test_support::ReadFileText(server.errorsPath()).find("hellos wait in memory") != std::string::npos; },
      5000))
      << test_support::ReadFileText(server.errorsPath());

  if (GetParam() == Engine::Sqlite) {
    ASSERT_EQ(prlimit(server.process().pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  } else {
    ASSERT_TRUE(cluster_.Restart());
  }
  ASSERT_TRUE(WaitFor([&] { return Recorded() >= sent.size(); }, 8000)) << Recorded();
  EXPECT_EQ(Recorded(), sent.size());
  EXPECT_EQ(Profiles(), sent);
  // The server reports the recovery after the write that commits the hellos,
  // so the line may come a moment after the records are seen.
  EXPECT_TRUE(WaitFor(
      [&] { return test_support::ReadFileText(server.errorsPath()).find("the store takes hellos again") != std::string::npos; },
      5000))
      << test_support::ReadFileText(server.errorsPath());
}

// The release state lives in the database: commands change it while two
// instances run, and both apply each change to their next hellos.
TEST_P(ServerOnEngine, ReleaseCommandsReachEveryRunningInstance) {
  ReferenceServer first, second;
  ASSERT_TRUE(StartServer(first, {}, false));
  ASSERT_TRUE(StartServer(second, {}, false));
  EXPECT_EQ(AnswerTo(first.linkPort(), 1, 1033), "none") << "no release: record only";

  // Every check asks both instances, each time with a fresh connection.
  auto bothAnswer = [&](uint8_t seed, uint16_t language, const std::string& expected) {
    return WaitFor([&] { return AnswerTo(first.linkPort(), seed, language) == expected &&
                                AnswerTo(second.linkPort(), seed, language) == expected; },
                   5000);
  };
  ASSERT_EQ(Command({"announce", "--version", "1.2.5", "--size", "900", "--language", "zh"}), 0);
  EXPECT_TRUE(bothAnswer(2, CHINESE_LANGUAGE, "1.2.5"));
  EXPECT_EQ(AnswerTo(first.linkPort(), 2, 1033), "none") << "the English lane has no release";

  ASSERT_EQ(Command({"halt", "--language", "zh"}), 0);
  EXPECT_TRUE(bothAnswer(3, CHINESE_LANGUAGE, "0.0.0")) << "halted: no new version";
  ASSERT_EQ(Command({"resume"}), 2) << "the English lane has nothing to resume";
  ASSERT_EQ(Command({"resume", "--language", "zh"}), 0);
  EXPECT_TRUE(bothAnswer(4, CHINESE_LANGUAGE, "1.2.5"));

  // At 0 % everyone is told no; at 100 % everyone gets it.
  ASSERT_EQ(Command({"announce", "--version", "2.0.0", "--percent", "0"}), 0);
  EXPECT_TRUE(bothAnswer(5, 1033, "0.0.0"));
  EXPECT_TRUE(bothAnswer(5, CHINESE_LANGUAGE, "0.0.0"));
  ASSERT_EQ(Command({"announce", "--version", "2.0.0", "--percent", "100"}), 0);
  EXPECT_TRUE(bothAnswer(6, 1033, "2.0.0"));
  EXPECT_EQ(Command({"announce", "--version", "2.0.1", "--percent", "101"}), 2);
  EXPECT_EQ(AnswerTo(second.linkPort(), 6, 1033), "2.0.0") << "a refused command changes nothing";
  ASSERT_EQ(Command({"percent", "0", "--language", "en"}), 0);
  EXPECT_TRUE(bothAnswer(6, 1033, "0.0.0")) << "the share alone changed";
  EXPECT_TRUE(bothAnswer(6, CHINESE_LANGUAGE, "2.0.0"));
  EXPECT_EQ(Command({"percent", "12.345"}), 2);
  ASSERT_EQ(Command({"percent", "100", "--language", "en"}), 0);

  ASSERT_EQ(Command({"status"}), 0);
  std::string status = test_support::ReadFileText(folder_ / "command.out");
  EXPECT_NE(status.find("en: 2.0.0, size 0, 100 %"), std::string::npos) << status;
  EXPECT_NE(status.find("zh: 2.0.0, size 0, 100 %"), std::string::npos) << status;
}

// Two vendors at once: a share set from an older reading must not undo a
// halt made meanwhile, nor a halt the share.
TEST_P(ServerOnEngine, TheSwitchAndTheShareAreChangedAloneAndKeepEachOther) {
  std::string error;
  auto engine = OpenStorageEngine(location_, error);
  ASSERT_NE(engine, nullptr) << error;
  bool found = true;
  ASSERT_TRUE(engine->EditRelease(Lane::English, true, std::nullopt, found, error)) << error;
  EXPECT_FALSE(found) << "no release in the lane: nothing to halt";
  Release release;
  release.major = 1;
  release.minor = 2;
  release.patch = 5;
  release.percentHundredths = 1000;
  ASSERT_TRUE(engine->SaveRelease(Lane::English, release, error)) << error;
  ASSERT_TRUE(engine->EditRelease(Lane::English, true, std::nullopt, found, error)) << error;
  EXPECT_TRUE(found);
  ASSERT_TRUE(engine->EditRelease(Lane::English, std::nullopt, 5000, found, error)) << error;
  ReleaseTable table;
  ASSERT_TRUE(engine->LoadReleases(table, error)) << error;
  ASSERT_TRUE(table.lanes[0].has_value());
  EXPECT_TRUE(table.lanes[0]->halted) << "the share kept the halt";
  EXPECT_EQ(table.lanes[0]->percentHundredths, 5000u);
  EXPECT_EQ(table.lanes[0]->patch, 5u);
  EXPECT_EQ(table.revision, 3u) << "each change raises the revision";
  EXPECT_FALSE(table.lanes[1].has_value()) << "the other lane is untouched";
}

// A machine of the field, as its hello carries it.
std::vector<uint8_t> FieldHello(const char* vendor, uint8_t osMajor, uint8_t osMinor,
                                uint32_t memoryMiB, uint32_t logical, uint16_t language) {
  MachineProfile machine{};
  machine.nProcCount = 1;
  machine.nLogicalCount = logical;
  machine.nMemoryMB = memoryMiB;
  std::snprintf(machine.szCpuVendor, sizeof machine.szCpuVendor, "%s", vendor);
  machine.byTag = PROFILE_TAG;
  machine.byOsMajor = osMajor;
  machine.byOsMinor = osMinor;
  machine.wLanguage = language;
  std::vector<uint8_t> profile(MACHINE_PROFILE_SIZE);
  std::memcpy(profile.data(), &machine, profile.size());
  return ByteScript().U16(MSG_HELLO).Raw(profile).bytes();
}

// What the console shows comes from the database: each instance's own live
// counts per lane, the mix and the hours of the window's hellos (older ones
// stay out of both), every hello in the total.
TEST_P(ServerOnEngine, TheFleetViewHasEveryInstancesCountsAndTheRecentMix) {
  ReferenceServer one, two;
  ASSERT_TRUE(StartServer(one, {"--instance-name", "one"}));
  ASSERT_TRUE(StartServer(two, {"--instance-name", "two"}));
  std::vector<int> open;
  auto greet = [&](uint16_t port, const std::vector<uint8_t>& hello) {
    int fd = ConnectLoopback(port);
    uint8_t notice[NOTICE_SIZE];
    ASSERT_TRUE(fd >= 0 && SendBytes(fd, hello) && RecvAll(fd, notice, sizeof notice) == 0);
    open.push_back(fd);
  };
  greet(one.linkPort(), FieldHello("GenuineIntel", 6, 1, 8192, 4, 1033));
  greet(one.linkPort(), FieldHello("GenuineIntel", 10, 0, 16384, 8, 1033));
  greet(one.linkPort(), FieldHello("AuthenticAMD", 10, 0, 16000, 8, 1033));
  greet(one.linkPort(), FieldHello("GenuineIntel", 10, 0, 4096, 2, CHINESE_LANGUAGE));
  greet(two.linkPort(), FieldHello("AuthenticAMD", 6, 1, 1024, 2, 1033));

  std::string error;
  auto engine = OpenStorageEngine(location_, error);
  ASSERT_NE(engine, nullptr) << error;
  std::time_t now = std::time(nullptr);
  std::vector<HelloRecord> earlier;
  for (std::time_t age : {2 * 3600, 2 * 3600, 30 * 3600}) {
    HelloRecord hello;
    hello.receivedAt = now - age;
    hello.peerAddress = "192.0.2.7";
    std::vector<uint8_t> bytes = FieldHello("GenuineIntel", 6, 1, 70000, 16, 1033);
    std::copy(bytes.begin() + 2, bytes.end(), hello.profile.begin());
    earlier.push_back(hello);
  }
  ASSERT_TRUE(engine->WriteHellos(earlier, error)) << error;

  FleetView view;
  auto counts = [&](const char* name) {
    for (const InstanceRow& row : view.instances) {
      if (row.presence.name == name && row.live()) {
        return std::to_string(row.presence.connected[0]) + "/" +
               std::to_string(row.presence.connected[1]);
      }
    }
    return std::string("none");
  };
  ASSERT_TRUE(WaitFor([&] {
    return engine->LoadFleetView(std::time(nullptr), view, error) && counts("one") == "3/1" &&
           counts("two") == "1/0" && view.hellosTotal == 8;
  }, 5000)) << error << " one " << counts("one") << ", two " << counts("two") << ", "
            << view.hellosTotal << " hellos";

  uint64_t inWindow = 0;
  for (uint64_t hour : view.hourly) {
    inWindow += hour;
  }
  EXPECT_EQ(inWindow, 7u) << "the hello of 30 hours ago is outside the window";
  EXPECT_EQ(view.hourly[static_cast<size_t>((now - 2 * 3600 - view.windowStart) / 3600)], 2u);
  auto values = [](const std::vector<ValueCount>& rows) {
    std::map<int64_t, uint64_t> out;
    for (const ValueCount& row : rows) {
      out[row.value] = row.count;
    }
    return out;
  };
  EXPECT_EQ(values(view.osVersions), (std::map<int64_t, uint64_t>{{6 * 256 + 1, 4}, {10 * 256, 3}}));
  EXPECT_EQ(values(view.memoryClasses),
            (std::map<int64_t, uint64_t>{{0, 1}, {2, 1}, {3, 2}, {4, 1}, {6, 2}}));
  EXPECT_EQ(values(view.logicalProcessors),
            (std::map<int64_t, uint64_t>{{2, 2}, {4, 1}, {8, 2}, {16, 2}}));
  ASSERT_EQ(view.cpuVendors.size(), 2u);
  EXPECT_EQ(view.cpuVendors[0].text, "GenuineIntel");
  EXPECT_EQ(view.cpuVendors[0].count, 5u);

  // A connection that ends leaves the next count it publishes.
  close(open[0]);
  open.erase(open.begin());
  EXPECT_TRUE(WaitFor([&] {
    return engine->LoadFleetView(std::time(nullptr), view, error) && counts("one") == "2/1";
  }, 5000)) << counts("one");
  for (int fd : open) {
    close(fd);
  }
}

std::vector<HelloRecord> Batch(size_t size) {
  std::vector<HelloRecord> batch(size);
  for (size_t i = 0; i < size; ++i) {
    batch[i].receivedAt = std::time(nullptr);
    batch[i].peerAddress = "198.51.100.4";
    std::vector<uint8_t> profile = PatternBytes(MACHINE_PROFILE_SIZE, static_cast<uint8_t>(i));
    std::copy(profile.begin(), profile.end(), batch[i].profile.begin());
  }
  return batch;
}

// The count the console shows is kept, not counted: it follows every batch
// (one larger than a PostgreSQL statement takes), a restart, a vendor
// pruning old hellos by hand and an emptied table, and always equals the
// table's rows.
TEST_P(ServerOnEngine, TheRunningCountFollowsBatchesRestartsAndDeletes) {
  std::string error;
  uint64_t counted = 0;
  {
    auto engine = OpenStorageEngine(location_, error);
    ASSERT_NE(engine, nullptr) << error;
    EXPECT_EQ(RunningCount(), 0) << "a new database starts its count at zero";
    for (size_t size : {1, 2500, 40}) {
      ASSERT_TRUE(engine->WriteHellos(Batch(size), error)) << error;
    }
    ASSERT_TRUE(engine->CountHellos(counted, error)) << error;
    EXPECT_EQ(counted, 2541u);
    EXPECT_EQ(RunningCount(), TableRows());
  }
  auto restarted = OpenStorageEngine(location_, error);
  ASSERT_NE(restarted, nullptr) << error;
  EXPECT_EQ(RunningCount(), 2541) << "a second open neither counts the table again nor adds";
  ASSERT_TRUE(restarted->WriteHellos(Batch(9), error)) << error;
  EXPECT_EQ(RunningCount(), 2550);

  ASSERT_EQ(Sql("DELETE FROM hellos WHERE id % 10 = 0"), 0);
  EXPECT_EQ(RunningCount(), TableRows()) << "pruning takes its rows off the count";
  EXPECT_EQ(TableRows(), 2295);
  ASSERT_EQ(Sql(GetParam() == Engine::Sqlite ? "DELETE FROM hellos" : "TRUNCATE hellos"), 0);
  ASSERT_TRUE(restarted->WriteHellos(Batch(3), error)) << error;
  ASSERT_TRUE(restarted->CountHellos(counted, error)) << error;
  EXPECT_EQ(counted, 3u) << "an emptied table starts again from zero";
  EXPECT_EQ(RunningCount(), 3);
}

// A database from before the running count and the summary is counted
// once, by the first open of this release: the count from every hello, the
// summary from those of the hours it keeps. Later opens leave both as they
// are.
TEST_P(ServerOnEngine, AnOlderDatabaseIsCountedOnceOnItsFirstOpen) {
  MakeAnOlderDatabase(120);
  std::string error;
  for (int open = 0; open < 2; ++open) {
    auto engine = OpenStorageEngine(location_, error);
    ASSERT_NE(engine, nullptr) << error;
    EXPECT_EQ(RunningCount(), 120 + open) << "open " << open;
    auto [summary, table] = SummaryAndTable();
    EXPECT_FALSE(table.empty());
    EXPECT_EQ(summary, table) << "open " << open;
    ASSERT_TRUE(engine->WriteHellos(Batch(1), error)) << error;
  }
  EXPECT_EQ(RunningCount(), TableRows());
  EXPECT_LT(Sql("SELECT min(hour) FROM hello_hours"), FirstKeptHour() + 1)
      << "the oldest hour kept is filled";
  EXPECT_EQ(Sql("SELECT count(*) FROM hello_hours WHERE hour < " +
                std::to_string(FirstKeptHour())), 0)
      << "hellos older than the hours kept stay out of the summary";
}

// The summary the console reads equals what a scan of the table counts,
// through every kind of change anyone makes to the table: the engine's
// batches, an older instance's inserts (without every field), a vendor's
// deletes and updates, and an emptied table.
TEST_P(ServerOnEngine, TheHourlySummaryFollowsEveryChangeToTheTable) {
  std::string error;
  auto engine = OpenStorageEngine(location_, error);
  ASSERT_NE(engine, nullptr) << error;
  std::time_t now = std::time(nullptr);
  std::vector<HelloRecord> batch;
  for (int i = 0; i < 300; ++i) {
    HelloRecord& hello = batch.emplace_back();
    hello.receivedAt = now - 3600 * (i % 30);
    hello.peerAddress = "198.51.100.9";
    std::vector<uint8_t> bytes = FieldHello(i % 3 ? "GenuineIntel" : "AuthenticAMD",
                                            static_cast<uint8_t>(6 + i % 5),
                                            static_cast<uint8_t>(i % 2), 1000u << (i % 8),
                                            1u << (i % 6), 1033);
    std::copy(bytes.begin() + 2, bytes.end(), hello.profile.begin());
  }
  ASSERT_TRUE(engine->WriteHellos(batch, error)) << error;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Sql(OlderInstancesInsert(i, i)), 0);
  }
  ASSERT_EQ(Sql("INSERT INTO hellos (received_at, peer_address, profile) SELECT received_at,"
                " peer_address, profile FROM hellos WHERE id % 13 = 0"), 0)
      << "rows without the profile's fields";
  auto [summary, written] = SummaryAndTable();
  EXPECT_EQ(summary, written);

  const std::string hourLater = GetParam() == Engine::Sqlite
                                    ? "strftime('%Y-%m-%dT%H:%M:%SZ', received_at, '+1 hour')"
                                    : "received_at + interval '1 hour'";
  ASSERT_EQ(Sql("DELETE FROM hellos WHERE id % 7 = 0"), 0);
  ASSERT_EQ(Sql("UPDATE hellos SET received_at = " + hourLater + " WHERE id % 5 = 0"), 0);
  ASSERT_EQ(Sql("UPDATE hellos SET cpu_vendor = 'HygonGenuine', memory_mb = 70000"
                " WHERE id % 11 = 0"), 0);
  auto [summaryChanged, changed] = SummaryAndTable();
  EXPECT_NE(changed, written);
  EXPECT_EQ(summaryChanged, changed);

  ASSERT_EQ(Sql(GetParam() == Engine::Sqlite ? "DELETE FROM hellos" : "TRUNCATE hellos"), 0);
  EXPECT_EQ(SummaryAndTable().first, HourCounts{}) << "an emptied table leaves nothing";
}

// Hours older than the summary keeps are pruned at a write, and a hello
// taken away from an hour already pruned leaves no row behind.
TEST_P(ServerOnEngine, TheSummaryDropsItsOldHours) {
  std::string error;
  HelloRecord old, recent;
  old.receivedAt = std::time(nullptr) - 3600 * (SUMMARY_HOURS_KEPT + 5);
  recent.receivedAt = std::time(nullptr);
  {
    auto engine = OpenStorageEngine(location_, error);
    ASSERT_NE(engine, nullptr) << error;
    ASSERT_TRUE(engine->WriteHellos({old, recent}, error)) << error;
  }
  const std::string oldRows = "SELECT count(*) FROM hello_hours WHERE hour < " +
                              std::to_string(FirstKeptHour());
  EXPECT_GT(Sql(oldRows), 0)
      << "a hello of a pruned hour, written late, counts until the next prune";
  auto restarted = OpenStorageEngine(location_, error);
  ASSERT_NE(restarted, nullptr) << error;
  ASSERT_TRUE(restarted->WriteHellos({recent}, error)) << error;
  EXPECT_EQ(Sql(oldRows), 0);
  ASSERT_EQ(Sql("DELETE FROM hellos WHERE received_at < " +
                std::string(GetParam() == Engine::Sqlite
                                ? "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day')"
                                : "now() - interval '1 day'")), 0);
  EXPECT_EQ(Sql(oldRows), 0);
  auto [summary, table] = SummaryAndTable();
  EXPECT_EQ(summary, table);
  EXPECT_EQ(Sql("SELECT count(*) FROM hello_hours WHERE hellos < 0"), 0);
}

// Several instances write at once, and while the first of them opens the
// database an instance of the older release goes on writing hellos it does
// not count itself: the count still equals the rows, on either engine.
TEST_P(ServerOnEngine, TheRunningCountIsExactWithSeveralWritersAtOnce) {
  MakeAnOlderDatabase(50);
  std::atomic<bool> instancesDone{false};
  std::atomic<int64_t> olderWrites{0};
  std::thread older([&] { WriteAsAnOlderInstance(instancesDone, olderWrites); });
  if (!WaitFor([&] { return olderWrites.load() > 0; }, 5000)) {
    instancesDone = true;
    older.join();
    FAIL() << "the older instance wrote nothing";
  }
  constexpr int INSTANCES = 4;
  constexpr int BATCHES = 25;
  std::atomic<int64_t> written{0};
  std::vector<std::thread> instances;
  for (int i = 0; i < INSTANCES; ++i) {
    instances.emplace_back([&, i] {
      std::string error;
      auto engine = OpenStorageEngine(location_, error);
      ASSERT_NE(engine, nullptr) << error;
      for (int batch = 0; batch < BATCHES; ++batch) {
        std::vector<HelloRecord> hellos = Batch(1 + (i * 97 + batch * 31) % 300);
        // A refused batch is offered again, as the hello store does.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!engine->WriteHellos(hellos, error)) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error;
        }
        written += static_cast<int64_t>(hellos.size());
      }
    });
  }
  for (std::thread& instance : instances) {
    instance.join();
  }
  instancesDone = true;
  older.join();
  EXPECT_EQ(TableRows(), 50 + olderWrites.load() + written.load());
  EXPECT_EQ(RunningCount(), TableRows());
  auto [summary, table] = SummaryAndTable();
  EXPECT_EQ(summary, table);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerOnEngine,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) {
                           return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
                         });

long CpuTicks(pid_t pid) {
  std::string stat = test_support::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  unsigned long long user = 0, system = 0;
  if (end == std::string::npos ||
      std::sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &user, &system) != 2) {
    return -1;
  }
  return static_cast<long>(user + system);
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// Out of descriptors, the listener stays ready while connections wait in its
// backlog; the server must rest instead of spinning, say so, and take the
// waiting updaters once descriptors are free again.
TEST(UpdateServerLimits, OutOfDescriptorsAcceptingPausesAndResumes) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({"--version", "1.0.0"}, 0, 0, true));
  pid_t pid = server.process().pid();
  // One updater answered before the limit: the answer's first copy is where
  // UndefinedBehaviorSanitizer checks its type, which needs a pipe of its
  // own, and out of descriptors it would wrongly report a bad object and end
  // the server. Later checks hit the sanitizer's cache.
  int first = ConnectLoopback(server.linkPort());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendBytes(first, Hello(0xFF)));
  EXPECT_EQ(PeerAction(first, 5000), "data");
  close(first);
  // A few descriptors of room: the sanitizers' runtime takes some of its
  // own now and then, and four were too few for it.
  rlim_t room = OpenDescriptors(pid) + 8;
  rlimit tight{room, room};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  constexpr int UPDATERS = 24;
  std::vector<int> updaters;
  for (int i = 0; i < UPDATERS; ++i) {
    updaters.push_back(ConnectLoopback(server.linkPort()));
    ASSERT_GE(updaters.back(), 0);
    ASSERT_TRUE(SendBytes(updaters.back(), Hello(static_cast<uint8_t>(i))));
  }
  ASSERT_TRUE(WaitFor(
      [&] { return test_support::ReadFileText(server.errorsPath()).find("cannot accept (Too many open files)") !=
                   std::string::npos; },
      3000))
      << test_support::ReadFileText(server.errorsPath());
  long before = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long used = CpuTicks(pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "processor ticks in one second while saturated";

  // Each answered updater leaves, which frees a descriptor for the next.
  int answered = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered < UPDATERS && std::chrono::steady_clock::now() < deadline) {
    for (int& fd : updaters) {
      if (fd >= 0 && PeerAction(fd, 10) == "data") {
        close(fd);
        fd = -1;
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, UPDATERS);
  for (int fd : updaters) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

}  // namespace
