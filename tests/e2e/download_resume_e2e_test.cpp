/*
 * Downloads that outlive their run, end to end: the real Update.exe against
 * the reference update server and the local object store on the fixed ports,
 * in a fresh install folder (no config.cfg: installed version 0.0.0).
 *
 *   - killed (SIGKILL) at random moments of a large, slow download, again and
 *     again, then run to the end: the application is installed whole, and
 *     the store served little more than the package;
 *   - the object changed between two runs: the kept bytes are dropped and the
 *     new object fetched whole;
 *   - a kept download of a version the next run is not told about is removed.
 *
 * The window runs on SDL's offscreen driver (what the window shows is the
 * other e2e suite's): the outcome is read from the folder and from the
 * store's request log. A run is over when config.cfg has been written a
 * second time (once at start-up, once at the end).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link_test_support.h"
#include "settings_saves.h"
#include "support/object_store.h"
#include "support/signed_packages.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using test_support::ChildProcess;
using test_support::LocalObjectStore;
using test_support::LoggedRequest;
using test_support::ReadFileBytes;
using test_support::TempDir;

constexpr uint16_t UPDATE_SERVER_PORT = 9910;  // fixed in Update.exe
constexpr uint16_t ADDRESS_PAGE_PORT = test_config::kAddressPagePort;
constexpr char KEY[] = "1/2.4.BIN";
constexpr char PARTIAL[] = "1.2.4.BIN.part";
constexpr char IDENTITY[] = "1.2.4.BIN.part.id";
constexpr int RUN_TIMEOUT_MS = 60000;

std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }

// Bytes that hardly compress, so the package is as large as the application.
std::vector<uint8_t> ApplicationBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t word = random();
    for (size_t k = 0; k < 4 && i + k < size; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return bytes;
}

int64_t LengthOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

class ResumeRunTest : public ::testing::Test {
protected:
  void SetUp() override { test_support::WriteFileBytes(Installed("Quorvel.exe"), oldApplication); }
  void TearDown() override { updater.Signal(SIGKILL); }

  std::string Installed(const std::string& name) const { return install / name; }

  std::vector<uint8_t> PackageOf(const std::vector<uint8_t>& application) {
    std::string app = scratch / "app.exe";
    std::string package = scratch / "app.BIN";
    test_support::WriteFileBytes(app, application);
    ChildProcess pack;
    int code = -1;
    EXPECT_TRUE(pack.Start(Bin("quorvel-pack"), {"pack", app, package}) &&
                pack.WaitForExit(60000, code) && code == 0);
    return ReadFileBytes(package);
  }

  // The update server, (re)started with `arguments`.
  void StartUpdateServer(const std::vector<std::string>& arguments) {
    if (updateServer != nullptr) {
      updateServer->process().Signal(SIGTERM);
      int code = 0;
      updateServer->process().WaitForExit(10000, code);
    }
    updateServer = std::make_unique<link_test::ReferenceServer>();
    ASSERT_TRUE(updateServer->Start(arguments, UPDATE_SERVER_PORT, ADDRESS_PAGE_PORT));
  }

  void StartUpdater() {
    settingsSaves = std::make_unique<e2e::SettingsSaves>(install.path());
    ASSERT_TRUE(settingsSaves->watching()) << "cannot watch the install folder";
    ASSERT_TRUE(updater.Start(test_support::UpdaterUnderTest(), {}, install.path(),
                              {"SDL_VIDEODRIVER=offscreen", "ASAN_OPTIONS=detect_leaks=0"},
                              scratch / "updater.out"));
  }

  // Waits for the end of the run (config.cfg written at start-up, then again
  // at the end), then closes the window.
  void WaitForTheEndAndClose() {
    ASSERT_TRUE(link_test::WaitFor([&] { return settingsSaves->Count() >= 1; }, RUN_TIMEOUT_MS))
        << "config.cfg not written at start-up";
    ASSERT_TRUE(link_test::WaitFor([&] { return settingsSaves->Count() >= 2; }, RUN_TIMEOUT_MS))
        << "the run did not end";
    updater.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(updater.WaitForExit(10000, code));
    EXPECT_EQ(code, 0);
  }

  // A run whose transfer breaks off after `cut` bytes: what arrived is kept.
  void RunCutShort(const std::vector<uint8_t>& package, size_t cut) {
    Publish(KEY, package, "1.2.4");
    ASSERT_TRUE(store.Start(
        {.fixedPorts = true, .extraArguments = {"--close-after", std::to_string(cut)}}));
    StartUpdateServer({"--version", "1.2.4", "--size", "300"});
    StartUpdater();
    WaitForTheEndAndClose();
    store.Stop();
    EXPECT_EQ(LengthOf(Installed(PARTIAL)), static_cast<int64_t>(cut));
    EXPECT_TRUE(std::filesystem::exists(Installed(IDENTITY)));
    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  }

  // Puts `package` under `key`, signed as `version` when the updater checks
  // signatures.
  void Publish(const std::string& key, const std::vector<uint8_t>& package,
               const std::string& version) {
    test_support::PublishPackage(store, test_support::BUCKET_OTHER, key, package, version,
                                 checksSignatures);
  }

  // The store's log without the requests for signature objects.
  std::vector<LoggedRequest> PackageLog() {
    std::vector<LoggedRequest> packages;
    for (const LoggedRequest& request : store.Requests()) {
      if (!request.path.ends_with(".sig")) packages.push_back(request);
    }
    return packages;
  }

  // The install folder holds exactly these names.
  void ExpectOnly(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(test_support::ListFolder(install.path()), names);
  }

  TempDir install;
  TempDir scratch;
  std::unique_ptr<link_test::ReferenceServer> updateServer;
  LocalObjectStore store;
  std::unique_ptr<e2e::SettingsSaves> settingsSaves;
  ChildProcess updater;  // last: stopped before the services go
  const bool checksSignatures = test_support::UpdaterUnderTestChecksSignatures();
  const std::vector<uint8_t> oldApplication = ApplicationBytes(150000, 1);
};

// Each kill lands while the package is arriving: once the partial has grown
// past a random point between what it holds and halfway to the end.
TEST_F(ResumeRunTest, KilledAgainAndAgainThenRunToTheEndServesLittleTwice) {
  constexpr int KILLS = 5;
  constexpr uint64_t SLACK_PER_INTERRUPTION = 1 << 20;
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  std::printf("kill moments from seed %u\n", seed);
  std::fflush(stdout);  // children started later must not inherit the line
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);

  const std::vector<uint8_t> newApplication = ApplicationBytes(16 << 20, 2);
  const std::vector<uint8_t> package = PackageOf(newApplication);
  Publish(KEY, package, "1.2.4");
  // About 3 MiB/s: some 5 s of transfer in all.
  ASSERT_TRUE(store.Start({.fixedPorts = true,
                           .extraArguments = {"--drip", "65536", "--drip-interval", "0.02"}}));
  StartUpdateServer({"--version", "1.2.4", "--size", "16500"});

  std::vector<int64_t> kept = {0};  // partial length after each kill
  for (int kill = 0; kill < KILLS; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const int64_t from = kept.back();
    const int64_t target =
        from + static_cast<int64_t>(random() % ((package.size() - static_cast<size_t>(from)) / 2));
    StartUpdater();
    ASSERT_TRUE(link_test::WaitFor([&] { return LengthOf(Installed(PARTIAL)) >= target; },
                                   RUN_TIMEOUT_MS));
    updater.Signal(SIGKILL);
    int code = 0;
    ASSERT_TRUE(updater.WaitForExit(10000, code));
    kept.push_back(LengthOf(Installed(PARTIAL)));
    std::printf("kill %d at %lld of %zu bytes\n", kill, static_cast<long long>(kept.back()),
                package.size());
    std::fflush(stdout);

    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication) << "nothing installed yet";
    std::vector<uint8_t> partial = ReadFileBytes(Installed(PARTIAL));
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), package.begin())) << "a true prefix";
    ExpectOnly({"Quorvel.exe", "config.cfg", PARTIAL, IDENTITY});
  }
  StartUpdater();
  WaitForTheEndAndClose();

  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
  EXPECT_EQ(ReadFileBytes(Installed("prev")), oldApplication);
  ExpectOnly({"Quorvel.exe", "config.cfg", "prev"});

  std::vector<LoggedRequest> log = PackageLog();
  ASSERT_EQ(log.size(), static_cast<size_t>(KILLS + 1)) << "one package request per run";
  uint64_t served = 0;
  for (size_t run = 0; run < log.size(); ++run) {
    EXPECT_EQ(log[run].range, run == 0 ? "-" : "bytes=" + std::to_string(kept[run]) + "-")
        << "run " << run << " asks for what is missing";
    served += log[run].sent;
    if (run < KILLS) {
      std::printf("run %zu: sent %llu, of which %lld never reached the disk\n", run,
                  static_cast<unsigned long long>(log[run].sent),
                  static_cast<long long>(log[run].sent) - (kept[run + 1] - kept[run]));
    }
  }
  std::printf("served %llu bytes for a %zu-byte package (%d interruptions)\n",
              static_cast<unsigned long long>(served), package.size(), KILLS);
  EXPECT_LE(served, package.size() + KILLS * SLACK_PER_INTERRUPTION);
}

TEST_F(ResumeRunTest, AnObjectThatChangedBetweenRunsIsFetchedAnew) {
  constexpr size_t CUT = 100000;
  const std::vector<uint8_t> firstApplication = ApplicationBytes(400000, 2);
  RunCutShort(PackageOf(firstApplication), CUT);

  const std::vector<uint8_t> replacement = ApplicationBytes(300000, 3);
  const std::vector<uint8_t> package = PackageOf(replacement);
  Publish(KEY, package, "1.2.4");
  const size_t firstOfSecondRun = PackageLog().size();
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdater();
  WaitForTheEndAndClose();

  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), replacement);
  EXPECT_EQ(ReadFileBytes(Installed("prev")), oldApplication);
  ExpectOnly({"Quorvel.exe", "config.cfg", "prev"});
  std::vector<LoggedRequest> log = PackageLog();
  ASSERT_EQ(log.size(), firstOfSecondRun + 2);
  EXPECT_EQ(log[firstOfSecondRun].range, "bytes=" + std::to_string(CUT) + "-");
  EXPECT_EQ(log[firstOfSecondRun].status, "412") << "If-Match named the old version";
  EXPECT_EQ(log[firstOfSecondRun + 1].range, "-");
  EXPECT_EQ(log[firstOfSecondRun + 1].status, "200");
  EXPECT_EQ(log[firstOfSecondRun + 1].sent, package.size());
}

TEST_F(ResumeRunTest, AKeptDownloadOfAVersionNoLongerAnnouncedIsRemoved) {
  const std::vector<uint8_t> otherApplication = ApplicationBytes(200000, 5);
  struct Case {
    const char* name;
    std::vector<std::string> serverArguments;  // of the second run
    bool installsOther;
  };
  const std::string pushed = scratch / "pushed.exe";
  test_support::WriteFileBytes(pushed, otherApplication);
  const Case cases[] = {
      {"a newer version than the kept one", {"--version", "1.2.5", "--size", "300"}, true},
      {"no newer version at all", {"--version", "0.0.0", "--size", "300"}, false},
      // Refused where signatures are checked; a refusal is a verdict too.
      {"an executable pushed instead", {"--push", pushed}, !checksSignatures},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(install.path());
    std::filesystem::create_directory(install.path());
    test_support::WriteFileBytes(Installed("Quorvel.exe"), oldApplication);
    RunCutShort(PackageOf(ApplicationBytes(300000, 4)), 50000);

    Publish("1/2.5.BIN", PackageOf(otherApplication), "1.2.5");
    ASSERT_TRUE(store.Start({.fixedPorts = true}));
    StartUpdateServer(row.serverArguments);
    StartUpdater();
    WaitForTheEndAndClose();
    store.Stop();

    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")),
              row.installsOther ? otherApplication : oldApplication);
    if (row.installsOther) {
      ExpectOnly({"Quorvel.exe", "config.cfg", "prev"});
    } else {
      ExpectOnly({"Quorvel.exe", "config.cfg"});
    }
  }
}

}  // namespace
