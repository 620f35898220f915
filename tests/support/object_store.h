/*
 * LocalObjectStore: quorvel-oss-server (build/bin/) run for one test, with
 * its own object folder. Two endpoints, as in production: the first serves
 * only "update-en-1", the second only "tandrel-update-1". With fixed ports
 * they are the dev endpoints that Update.exe of the dev build talks to
 * (9443 and 9444: declare the test ISOLATED); otherwise the
 * server picks free ports and tests can run side by side.
 *
 *   LocalObjectStore store;
 *   store.PutObject("update-en-1", "2/5.17.BIN", packageBytes);
 *   ASSERT_TRUE(store.Start({.fixedPorts = true}));
 *   ... run Update.exe ...
 *   EXPECT_EQ(store.RequestLog().size(), 1u);
 *
 * The server is stopped (SIGTERM, then SIGKILL) when the object goes away.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/service_process.h"
#include "support/test_support.h"

namespace test_support {

inline constexpr char BUCKET_OTHER[] = "update-en-1";
inline constexpr char BUCKET_CHINESE[] = "tandrel-update-1";

struct ObjectStoreOptions {
  bool fixedPorts = false;  // the dev endpoints 9443 / 9444
  // Extra server arguments: {"--stall"}, {"--stall-after", "4096"},
  // {"--drip", "200"}, {"--drip-interval", "0.05"}, {"--close-after", "4096"},
  // {"--misbehave", "shift-range"}, {"--canned", "500:/path/body"},
  // {"--clock-offset", "3600"}.
  std::vector<std::string> extraArguments = {};
  // The secret the store checks; the dev build's own by default.
  std::string secretFile = "";
  // The certificate the store presents: the test CA's by default,
  // test_config::kUntrustedPkiDir for one that must be refused.
  std::string pkiDir = "";
};

// One line of the store's request log.
struct LoggedRequest {
  int port = 0;
  std::string host;
  std::string path;
  std::string status;   // "200", "206", "412", ... or "dropped", "stalled"
  std::string range;    // the Range asked for ("bytes=100-"), "-" when none
  uint64_t sent = 0;    // body bytes handed to the connection
  double start = 0;     // when the request arrived, seconds since 1970
};

// Parses one log line; false when it is not in the store's format.
bool ParseLoggedRequest(const std::string& line, LoggedRequest& request);

class LocalObjectStore {
public:
  LocalObjectStore() = default;
  ~LocalObjectStore() { Stop(); }
  LocalObjectStore(const LocalObjectStore&) = delete;
  LocalObjectStore& operator=(const LocalObjectStore&) = delete;

  // Writes an object; may be called before or after Start.
  void PutObject(const std::string& bucket, const std::string& key,
                 const std::vector<uint8_t>& bytes);
  // Starts the server and waits (up to 10 s) until it listens. A stopped
  // store may be started again, with other options, on the same objects.
  bool Start(const ObjectStoreOptions& options = {});
  // Stops the server; nothing happens when it does not run.
  void Stop();

  int PortOther() const { return portOther_; }
  int PortChinese() const { return portChinese_; }
  // "localhost:PORT" of either endpoint.
  std::string EndpointOther() const { return "localhost:" + std::to_string(portOther_); }
  std::string EndpointChinese() const { return "localhost:" + std::to_string(portChinese_); }
  // One line per request, written when its answer has ended:
  // "PORT GET HOST PATH STATUS range=RANGE sent=BYTES start=SECONDS".
  std::vector<std::string> RequestLog() const;
  // The same lines, parsed (a line that does not parse is left out and
  // fails the test).
  std::vector<LoggedRequest> Requests() const;
  // The folder holding BUCKET/KEY files.
  std::string ObjectFolder() const { return folder_ / "objects"; }

private:
  TempDir folder_;
  ServiceProcess server_;
  int portOther_ = 0;
  int portChinese_ = 0;
};

}  // namespace test_support
