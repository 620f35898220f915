/*
 * A throwaway PostgreSQL cluster (see postgres_cluster.h).
 */
#include "postgres_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace link_test {

namespace {

constexpr char ROLE[] = "quorvel";
constexpr char PROGRAMS[] = "/usr/lib/postgresql/15/bin";

}  // namespace

std::string PostgresCluster::ServerPrograms() {
  std::string folder = PROGRAMS;
  // All three are needed: Run calls initdb and pg_ctl, and pg_ctl in turn launches postgres.
  bool present = access((folder + "/initdb").c_str(), X_OK) == 0 &&
                 access((folder + "/pg_ctl").c_str(), X_OK) == 0 &&
                 access((folder + "/postgres").c_str(), X_OK) == 0;
  return present ? folder : "";
}

// Runs a shell command as the cluster's owner. The folder comes from mkdtemp
// and the programs' folder is fixed, so nothing in it needs quoting.
bool PostgresCluster::Run(const std::string& command) {
  // As root, runuser covers just the one command after it, so `command` must be a single program
  // call. The redirection belongs to the outer shell, so the log is opened by the calling user.
  std::string line = geteuid() == 0 ? "runuser -u nobody -- " + command : command;
  return std::system((line + " >>" + folder_ + "/log 2>&1").c_str()) == 0;
}

bool PostgresCluster::Start(std::string& error, bool durable) {
  durable_ = durable;
  programs_ = ServerPrograms();
  if (programs_.empty()) {
    error = std::string("PostgreSQL 15 is not installed (no ") + PROGRAMS + "/initdb)";
    return false;
  }
  std::string folder = (std::filesystem::temp_directory_path() / "quorvel-pg-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    error = "mkdtemp failed";
    return false;
  }
  // Set only once mkdtemp has made the folder, so the destructor never removes a path that this
  // object did not create.
  folder_ = folder;
  // mkdtemp makes the folder accessible to its owner alone, so without the chown initdb, run as
  // nobody, could not enter it.
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      error = "cannot give " + folder_ + " to the user nobody";
      return false;
    }
  }
  if (!Run(programs_ + "/initdb -D " + folder_ + "/data -U " + ROLE +
           " --auth=trust -E UTF8 --no-sync --no-instructions")) {
    // The log lies in the cluster's folder, so it can be read only until this object is destroyed.
    error = "initdb failed; see " + folder_ + "/log";
    return false;
  }
  if (!Restart()) {
    error = "pg_ctl start failed; see " + folder_ + "/log";
    return false;
  }
  return true;
}

bool PostgresCluster::Restart() {
  // -w waits until the server accepts connections, so callers may connect at once. The escaped
  // quotes pass all server options to pg_ctl as one argument. durable_ is remembered from Start,
  // so a restart keeps the same fsync setting.
  running_ = Run(programs_ + "/pg_ctl -D " + folder_ + "/data -l " + folder_ +
                 "/server.log -w -o \"-k " + folder_ +
                 " -c listen_addresses='' -c max_connections=40" +
                 (durable_ ? "" : " -c fsync=off") + "\" start");
  return running_;
}

bool PostgresCluster::Stop() {
  bool stopped = Run(programs_ + "/pg_ctl -D " + folder_ + "/data -w -m fast stop");
  // A failed stop leaves running_ as it was, so the destructor still tries to stop the server.
  running_ = running_ && !stopped;
  return stopped;
}

std::string PostgresCluster::CreateDatabase(const std::string& name) {
  std::string url = std::string("postgresql://") + ROLE + "@/";
  PGconn* admin = PQconnectdb((url + "postgres?host=" + folder_).c_str());
  bool created = false;
  if (PQstatus(admin) == CONNECTION_OK) {
    PGresult* result = PQexec(admin, ("CREATE DATABASE " + name).c_str());
    created = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
  }
  PQfinish(admin);
  return created ? url + name + "?host=" + folder_ : "";
}

PostgresCluster::~PostgresCluster() {
  if (running_) {
    // The server must be down before its files are removed. An immediate stop skips the final
    // checkpoint, which is pointless for data about to be deleted.
    Run(programs_ + "/pg_ctl -D " + folder_ + "/data -w -m immediate stop");
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

}  // namespace link_test
