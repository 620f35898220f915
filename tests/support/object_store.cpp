/*
 * The local object store for one test (see object_store.h). Under Wine the
 * store is the Linux program still, started through the service broker; the
 * paths it is given are the Linux side's names of this test's files.
 */
#include "support/object_store.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_config.h"

namespace test_support {

void LocalObjectStore::PutObject(const std::string& bucket, const std::string& key,
                                 const std::vector<uint8_t>& bytes) {
  // The key may hold slashes: bucket "update-en-1" and key "2/5.17.BIN" give
  // objects/update-en-1/2/5.17.BIN, so the folders in between are made first. It must be relative,
  // since joining an absolute path would drop the object folder.
  std::filesystem::path path = std::filesystem::path(ObjectFolder()) / bucket / key;
  std::filesystem::create_directories(path.parent_path());
  WriteFileBytes(path.string(), bytes);
}

bool LocalObjectStore::Start(const ObjectStoreOptions& options) {
  std::filesystem::create_directories(ObjectFolder());
  std::string ready = folder_ / "ready";
  // The wait below takes two readable numbers in this file as the sign of readiness, so one left
  // from an earlier run would end it at once with the old ports.
  std::filesystem::remove(ready);  // a restarted store reports its ports afresh
  std::string portOther = options.fixedPorts ? std::to_string(test_config::kOssPortOther) : "0";
  std::string portChinese =
      options.fixedPorts ? std::to_string(test_config::kOssPortChinese) : "0";
  auto service = ServiceProcess::ServicePath;
  // Paths of this test's files go through ServicePath; those from test_config, and a pkiDir the
  // caller gives, are passed as they are.
  std::vector<std::string> arguments = {
      "--root", service(ObjectFolder()),
      "--port", portOther + ":" + BUCKET_OTHER,
      "--port", portChinese + ":" + BUCKET_CHINESE,
      "--pki", options.pkiDir.empty() ? test_config::kTestPkiDir : options.pkiDir,
      "--secret-file", options.secretFile.empty() ? test_config::kDevSecretsFile
                                                  : service(options.secretFile),
      "--ready-file", service(ready),
      "--request-log", service(folder_ / "requests.log"),
  };
  arguments.insert(arguments.end(), options.extraArguments.begin(),
                   options.extraArguments.end());
  if (!server_.Start(std::string(test_config::kServicesBinDir) + "/quorvel-oss-server", arguments)) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && server_.IsRunning()) {
    // Opened anew each round: while the file is absent or holds fewer than two numbers, the
    // extraction fails. The order matches the --port arguments above.
    std::ifstream ports(ready);
    if (ports >> portOther_ >> portChinese_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached on the timeout, when the server may still be running, or after it ended early.
  Stop();
  return false;
}

void LocalObjectStore::Stop() { server_.Stop(); }

std::vector<std::string> LocalObjectStore::RequestLog() const {
  std::vector<std::string> lines;
  std::ifstream log(folder_ / "requests.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// Fields are split at white space, so "9443 GET localhost /a 206 range=bytes=100- sent=50
// start=7.5" gives port 9443, range "bytes=100-", sent 50 and start 7.5. On false, request may
// already hold the fields read before the mismatch.
bool ParseLoggedRequest(const std::string& line, LoggedRequest& request) {
  std::istringstream fields(line);
  std::string method, range, sent, start;
  if (!(fields >> request.port >> method >> request.host >> request.path >> request.status >>
        range >> sent >> start) ||
      method != "GET" || range.rfind("range=", 0) != 0 || sent.rfind("sent=", 0) != 0 ||
      start.rfind("start=", 0) != 0) {
    return false;
  }
  request.range = range.substr(6);
  request.sent = std::stoull(sent.substr(5));
  request.start = std::stod(start.substr(6));
  return true;
}

std::vector<LoggedRequest> LocalObjectStore::Requests() const {
  std::vector<LoggedRequest> requests;
  for (const std::string& line : RequestLog()) {
    LoggedRequest request;
    if (ParseLoggedRequest(line, request)) {
      requests.push_back(request);
    } else {
      // This does not end the test at once, so the lines after it are still parsed.
      ADD_FAILURE() << "not a request log line: " << line;
    }
  }
  return requests;
}

}  // namespace test_support
