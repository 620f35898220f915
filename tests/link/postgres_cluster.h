/*
 * A throwaway PostgreSQL 15 cluster for tests: initdb and pg_ctl in a fresh
 * temporary folder, run as the unprivileged user `nobody` when the tests run
 * as root (PostgreSQL refuses to run as root). It listens on a unix socket
 * in that folder only, never on a network port, with trust authentication
 * for its one role; fsync is off unless asked for, since the cluster dies
 * with the test.
 */
#pragma once

#include <string>

namespace link_test {

class PostgresCluster {
public:
  PostgresCluster() = default;
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // The folder of PostgreSQL 15's server programs, or empty when they are not
  // installed (scripts/setup installs postgresql-15).
  static std::string ServerPrograms();
  // Creates and starts the cluster. False with `error` when it could not.
  // `durable` keeps fsync on, as a production database has it (benchmarks);
  // tests leave it off.
  bool Start(std::string& error, bool durable = false);
  // Stops the server (fast: connections are ended) or starts it again on the
  // same data, to play a database that goes away and comes back.
  bool Stop();
  bool Restart();
  // Creates an empty database and returns its postgresql:// URL (empty when
  // it could not be created).
  std::string CreateDatabase(const std::string& name);

private:
  bool Run(const std::string& command);
  std::string folder_;
  std::string programs_;
  bool running_ = false;
  bool durable_ = false;
};

}  // namespace link_test
