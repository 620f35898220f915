/*
 * Builds signed packages and deltas by running quorvel-pack on files in a temporary folder, and
 * puts the results in a test's object store. Each signature is stored under the object's key with
 * ".sig" added. An environment variable, read on each call, picks which Update.exe the suite
 * drives and whether it counts as checking signatures. A filter over the store's request log
 * separates package requests from those for signatures and deltas.
 */
#include "support/signed_packages.h"

#include <cstdlib>

#include "support/test_support.h"
#include "test_config.h"

namespace test_support {

namespace {

constexpr int SIGNING_TIMEOUT_MILLISECONDS = 60000;

bool UncheckedRunOfTheSuite() {
  // Just the value "1" selects the unchecked build; unset, empty, "0" or "true" leave the checking
  // one.
  const char* value = std::getenv(UNCHECKED_UPDATER_VARIABLE);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

std::string UpdaterUnderTest() {
  return UncheckedRunOfTheSuite() ? UncheckedUpdater()
                                  : std::string(test_config::kServicesBinDir) + "/Update.exe";
}

bool UpdaterUnderTestChecksSignatures() { return !UncheckedRunOfTheSuite(); }

std::string UncheckedUpdater() {
  return std::string(test_config::kServicesBinDir) + "/unchecked/Update.exe";
}

std::vector<uint8_t> SignPackage(const std::vector<uint8_t>& package, const std::string& version,
                                 const std::string& keyFile) {
  TempDir work;
  WriteFileBytes(work / "package", package);
  // Declared after work, so it is destroyed first: a tool still running after the timeout is
  // killed before its folder is removed.
  ChildProcess pack;
  int code = -1;
  const std::string key = keyFile.empty() ? test_config::kDevPackageSigningKeyFile : keyFile;
  if (!pack.Start(std::string(test_config::kServicesBinDir) + "/quorvel-pack",
                  {"sign", work / "package", version, key, work / "signature"}) ||
      !pack.WaitForExit(SIGNING_TIMEOUT_MILLISECONDS, code) || code != 0) {
    return {};
  }
  return ReadFileBytes(work / "signature");
}

void PublishPackage(LocalObjectStore& store, const std::string& bucket, const std::string& key,
                    const std::vector<uint8_t>& package, const std::string& version,
                    bool withSignature) {
  store.PutObject(bucket, key, package);
  if (withSignature) {
    // No key file is passed, so the dev key signs. The version signed is the caller's and is not
    // compared with the one in key.
    store.PutObject(bucket, key + ".sig", SignPackage(package, version));
  }
}

namespace {

// Runs quorvel-pack with `arguments`; true when it exits with 0.
bool RunPackTool(const std::vector<std::string>& arguments) {
  ChildProcess pack;
  int code = -1;
  return pack.Start(std::string(test_config::kServicesBinDir) + "/quorvel-pack", arguments) &&
         pack.WaitForExit(SIGNING_TIMEOUT_MILLISECONDS, code) && code == 0;
}

}  // namespace

std::vector<uint8_t> MakeDelta(const std::vector<uint8_t>& oldApplication, const std::string& oldVersion,
                               const std::vector<uint8_t>& newApplication, const std::string& newVersion) {
  TempDir work;
  WriteFileBytes(work / "old", oldApplication);
  WriteFileBytes(work / "new", newApplication);
  if (!RunPackTool({"delta", work / "old", oldVersion, work / "new", newVersion, work / "delta"})) {
    return {};
  }
  // The bytes are read into memory before work removes the folder on return.
  return ReadFileBytes(work / "delta");
}

std::vector<uint8_t> SignDelta(const std::vector<uint8_t>& delta, const std::string& keyFile) {
  TempDir work;
  WriteFileBytes(work / "delta", delta);
  const std::string key = keyFile.empty() ? test_config::kDevPackageSigningKeyFile : keyFile;
  // Unlike "sign", "sign-delta" is given no version argument.
  if (!RunPackTool({"sign-delta", work / "delta", key, work / "signature"})) return {};
  return ReadFileBytes(work / "signature");
}

void PublishDelta(LocalObjectStore& store, const std::string& bucket, const std::string& deltaKey,
                  const std::vector<uint8_t>& delta, bool withSignature) {
  store.PutObject(bucket, deltaKey, delta);
  if (withSignature) {
    store.PutObject(bucket, deltaKey + ".sig", SignDelta(delta));
  }
}

std::vector<std::string> PackageRequests(const std::vector<std::string>& requests) {
  std::vector<std::string> packages;
  for (const std::string& line : requests) {
    // In a log line the path is followed by a space, so ".sig " matches at the end of a path,
    // while ".from-" stands before a version: a path ending in "2.4.BIN.from-1.2.3" is dropped by
    // the second test.
    if (line.find(".sig ") == std::string::npos && line.find(".from-") == std::string::npos) {
      packages.push_back(line);
    }
  }
  return packages;
}

}  // namespace test_support
