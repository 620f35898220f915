/*
 * DownloadPackage against the local store on the dev endpoints of this build
 * (9443 for update-en-1, 9444 for tandrel-update-1), in a temporary install
 * folder: what an installed package leaves; that every failure leaves the
 * folder, the installed version and the phase as they were; how a download
 * cut short is taken up by the next run, whatever the store answers then;
 * and that a file operation failing at any point (a full disk) never
 * corrupts the install or the kept bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.h"
#include "package/package_file.h"

namespace {

using namespace download_test;

TEST_F(DownloadPackageTest, InstallsFromTheBucketAndEndpointOfTheLanguage) {
  struct Case {
    const char* name;
    uint32_t language;
    const char* bucket;
    int port;
  };
  const Case cases[] = {
      {"English", LANGUAGE_ENGLISH, BUCKET_OTHER, test_config::kOssPortOther},
      {"Chinese", LANGUAGE_CHINESE, BUCKET_CHINESE, test_config::kOssPortChinese},
  };
  const std::vector<uint8_t> newApplication = install_fixture::VersionB();
  const std::vector<uint8_t> package = install_fixture::Package(newApplication);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ResetInstall();
    LocalObjectStore store;
    store.PutObject(row.bucket, ANNOUNCED_KEY, package);
    ASSERT_TRUE(store.Start({.fixedPorts = true}));
    Announce(row.language);

    DownloadPackage(NO_SIGNING_KEY);

    ExpectInstalled(newApplication, package, row.language);
    std::vector<LoggedRequest> log = PackageLog(store);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].port, row.port);
    EXPECT_EQ(log[0].host, std::string(row.bucket) + ".localhost:" + std::to_string(row.port));
    EXPECT_EQ(log[0].path, "/2/5.17.BIN");
    EXPECT_EQ(log[0].status, "200");
    EXPECT_EQ(log[0].range, "-") << "nothing kept: the whole object";
    EXPECT_EQ(log[0].sent, package.size());
  }
}

TEST_F(DownloadPackageTest, EveryFailureLeavesTheInstallAsItWas) {
  struct Case {
    const char* name;
    uint32_t language;
    std::vector<uint8_t> object;  // empty with noObject: nothing stored
    bool noObject;
    bool storeRunning;
    bool wrongSecret;
    uint64_t sparseSize = 0;      // the object is a sparse file this long
    std::vector<std::string> storeArguments = {};
  };
  std::vector<uint8_t> package = install_fixture::Package(install_fixture::VersionB());
  // The end of the first block (header, then its stored bytes): a cut there
  // leaves a package that reads as whole.
  const uint16_t unpacked = static_cast<uint16_t>(package[0] | package[1] << 8);
  const uint16_t stored = static_cast<uint16_t>(package[2] | package[3] << 8);
  const size_t firstBlockEnd =
      BLOCK_HEADER_SIZE + (unpacked == stored ? (unpacked == 0 ? PACKAGE_BLOCK_SIZE : unpacked) : stored);
  ASSERT_LT(firstBlockEnd, package.size());
  std::vector<uint8_t> truncated(package.begin(), package.begin() + package.size() / 2);
  std::vector<uint8_t> damaged = package;
  for (size_t i = 8; i < damaged.size(); i += 97) damaged[i] ^= 0x5a;
  const Case cases[] = {
      {"object missing (404)", LANGUAGE_ENGLISH, {}, true, true, false},
      {"object missing, Chinese texts", LANGUAGE_CHINESE, {}, true, true, false},
      {"wrong credentials (403)", LANGUAGE_ENGLISH, package, false, true, true},
      {"no store at all", LANGUAGE_ENGLISH, package, false, false, false},
      {"empty object", LANGUAGE_ENGLISH, {}, false, true, false},
      {"truncated package", LANGUAGE_ENGLISH, truncated, false, true, false},
      {"damaged package", LANGUAGE_ENGLISH, damaged, false, true, false},
      {"not a package at all", LANGUAGE_ENGLISH, Bytes("<html>hello</html>"), false, true,
       false},
      {"object one byte over 1 GiB: refused before a byte is written", LANGUAGE_ENGLISH, {},
       false, true, false, AOS_MAX_BODY_BYTES + 1},
      {"a 200 whose Content-Length ends on a block boundary before the object's end",
       LANGUAGE_ENGLISH, package, false, true, false, 0,
       {"--cut-whole-object", std::to_string(firstBlockEnd)}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::TempDir otherSecret;
    WriteFileBytes(otherSecret / "secret", Bytes("AnotherSecretAnotherSecret1234"));
    LocalObjectStore store;
    const char* bucket = row.language == LANGUAGE_CHINESE ? BUCKET_CHINESE : BUCKET_OTHER;
    if (!row.noObject) store.PutObject(bucket, ANNOUNCED_KEY, row.object);
    if (row.sparseSize > 0) {
      std::filesystem::resize_file(store.ObjectFolder() + "/" + bucket + "/" + ANNOUNCED_KEY,
                                   row.sparseSize);
    }
    if (row.storeRunning) {
      ASSERT_TRUE(store.Start({.fixedPorts = true,
                               .extraArguments = row.storeArguments,
                               .secretFile = row.wrongSecret ? otherSecret / "secret" : ""}));
    }
    Announce(row.language);
    const std::vector<std::string> folderBefore = test_support::ListFolder(".");

    DownloadPackage(NO_SIGNING_KEY);

    ExpectFailed(row.language);
    EXPECT_EQ(test_support::ListFolder("."), folderBefore) << "nothing kept, nothing left";
  }
}

// A folder standing under a work file's name: an empty one is dropped and
// the run goes on; one that cannot be dropped ends the run before any
// request, rather than fetching the whole object only to fail writing it.
TEST_F(DownloadPackageTest, AFolderUnderAWorkFilesNameIsDroppedOrRefusedBeforeAnyRequest) {
  const std::vector<uint8_t> newApplication = install_fixture::VersionB();
  const std::vector<uint8_t> package = install_fixture::Package(newApplication);
  for (const char* name : {PARTIAL, IDENTITY, PACKAGE_FILE}) {
    for (bool holdsAFile : {false, true}) {
      SCOPED_TRACE(std::string(name) + (holdsAFile ? ", a folder with a file in it" : ", an empty folder"));
      ResetInstall();
      std::filesystem::create_directory(name);
      if (holdsAFile) WriteFileBytes(std::string(name) + "/notes.txt", Bytes("kept by someone"));
      LocalObjectStore store;
      store.PutObject(BUCKET_OTHER, ANNOUNCED_KEY, package);
      ASSERT_TRUE(store.Start({.fixedPorts = true}));
      Announce(LANGUAGE_ENGLISH);

      DownloadPackage(NO_SIGNING_KEY);

      store.Stop();
      if (holdsAFile) {
        ExpectFailed();
        EXPECT_TRUE(PackageLog(store).empty()) << "nothing fetched that could not be kept";
        EXPECT_EQ(ReadFileBytes(std::string(name) + "/notes.txt"), Bytes("kept by someone"));
        std::filesystem::remove_all(name);
      } else {
        ExpectInstalled(newApplication, package);
        EXPECT_EQ(PackageLog(store).size(), 1u);
      }
    }
  }
}

// A run cut short after CUT bytes; then, with the kept files or the object
// changed or not, a second run against a store that may misbehave. Whatever
// the store answers, the kept bytes are continued only when they are the
// object's, and only the right application is ever installed.
TEST_F(DownloadPackageTest, NextRunTakesUpTheKeptBytesOnlyWhenTheyAreTheObjects) {
  enum Asked { REST, LAST_BYTE, WHOLE };  // the Range of a request: CUT-, (size-1)-, none
  const std::vector<uint8_t> applicationB = install_fixture::VersionB();
  const std::vector<uint8_t> packageB = install_fixture::Package(applicationB);
  const std::vector<uint8_t> applicationC = install_fixture::Application(3, 150000);
  const std::vector<uint8_t> packageC = install_fixture::Package(applicationC);
  struct Case {
    const char* name;
    std::function<void(LocalObjectStore&)> between;  // what happens between the runs
    const char* misbehave;                           // the store of the second run (--misbehave)
    std::vector<Asked> asked;
    const std::vector<uint8_t>* installs;            // null: the second run fails
    bool servesOnlyTheRest;                          // the store sent no byte twice
  };
  auto completePartial = [&] { WriteFileBytes(PARTIAL, packageB); };
  const Case cases[] = {
      {"nothing changed: only the rest is asked for", [](auto&) {}, "", {REST}, &applicationB, true},
      {"every byte kept, killed before the rename: the last byte confirms them",
       [&](auto&) { completePartial(); }, "", {LAST_BYTE}, &applicationB, true},
      {"the package file's install cut short: taken back, confirmed, installed",
       [&](auto&) {
         completePartial();
         std::filesystem::rename(PARTIAL, PACKAGE_FILE);
         WriteFileBytes("Quorvel.exe.tmp", Bytes("half an application"));
       },
       "", {LAST_BYTE}, &applicationB, true},
      {"kept bytes damaged (100 flipped): the checksum refuses the whole, asked for anew",
       [&](auto&) {
         auto kept = ReadFileBytes(PARTIAL);
         for (size_t i = 1000; i < 1100; ++i) kept[i] ^= 0xA5;
         WriteFileBytes(PARTIAL, kept);
       },
       "", {REST, WHOLE}, &applicationB, false},
      {"kept bytes ending in zeros (a power cut): refused, asked for anew",
       [&](auto&) {
         auto kept = ReadFileBytes(PARTIAL);
         std::fill(kept.end() - 4096, kept.end(), 0);
         WriteFileBytes(PARTIAL, kept);
       },
       "", {REST, WHOLE}, &applicationB, false},
      {"every byte kept but one damaged: the last byte comes, the checksum refuses, anew",
       [&](auto&) {
         auto damaged = packageB;
         damaged[CUT / 2] ^= 0x01;
         WriteFileBytes(PARTIAL, damaged);
       },
       "", {LAST_BYTE, WHOLE}, &applicationB, false},
      {"object replaced: 412, then the whole new object",
       [&](LocalObjectStore& store) { store.PutObject(BUCKET_OTHER, ANNOUNCED_KEY, packageC); },
       "", {REST, WHOLE}, &applicationC, false},
      {"identity lost", [](auto&) { std::filesystem::remove(IDENTITY); }, "", {WHOLE},
       &applicationB, false},
      {"identity damaged", [](auto&) { WriteFileBytes(IDENTITY, Bytes("quorvel-partial 1\nbucket ")); },
       "", {WHOLE}, &applicationB, false},
      {"kept bytes longer than the object",
       [&](auto&) { auto longer = packageB; longer.push_back(0); WriteFileBytes(PARTIAL, longer); },
       "", {WHOLE}, &applicationB, false},
      {"store ignores the Range: the whole object replaces the kept bytes", [](auto&) {},
       "ignore-range", {REST}, &applicationB, false},
      {"a 206 for another range", [](auto&) {}, "shift-range", {REST, WHOLE}, &applicationB,
       false},
      {"a 206 of an object of another length", [](auto&) {}, "wrong-total", {REST, WHOLE},
       &applicationB, false},
      {"an ETag that changes with every answer", [](auto&) {}, "new-etag-each-answer",
       {REST, WHOLE}, &applicationB, false},
      {"an ETag that changes, If-Match not honoured", [](auto&) {},
       "new-etag-each-answer,ignore-if-match", {REST, WHOLE}, &applicationB, false},
      {"a 206 whose length contradicts its range: refused, nothing kept", [](auto&) {},
       "range-length-mismatch", {REST}, nullptr, false},
      {"a 206 that runs past its range: refused, nothing kept", [](auto&) {},
       "overlong-range", {REST}, nullptr, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ResetInstall();
    LocalObjectStore store;
    store.PutObject(BUCKET_OTHER, ANNOUNCED_KEY, packageB);
    RunCutShort(store, packageB);
    row.between(store);
    const size_t firstOfSecondRun = PackageLog(store).size();
    std::vector<std::string> arguments;
    if (row.misbehave[0] != '\0') arguments = {"--misbehave", row.misbehave};
    ASSERT_TRUE(store.Start({.fixedPorts = true, .extraArguments = arguments}));
    Announce(LANGUAGE_ENGLISH);

    DownloadPackage(NO_SIGNING_KEY);

    if (row.installs != nullptr) {
      ExpectInstalled(*row.installs, *row.installs == applicationC ? packageC : packageB);
    } else {
      ExpectFailed();
      EXPECT_EQ(test_support::ListFolder("."), (std::vector<std::string>{"Quorvel.exe", "prev"}))
          << "bytes from a store that broke its word are not kept";
    }
    store.Stop();
    std::vector<LoggedRequest> log = PackageLog(store);
    log.erase(log.begin(), log.begin() + static_cast<long>(firstOfSecondRun));
    ASSERT_EQ(log.size(), row.asked.size());
    uint64_t served = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      const std::string range[] = {"bytes=" + std::to_string(CUT) + "-",
                                   "bytes=" + std::to_string(packageB.size() - 1) + "-", "-"};
      EXPECT_EQ(log[i].range, range[row.asked[i]]) << "request " << i;
      served += log[i].sent;
    }
    if (row.servesOnlyTheRest) {
      EXPECT_EQ(served, row.asked[0] == REST ? packageB.size() - CUT : 1u);
    }
  }
}

// The fault seam fails every file operation from the n-th on, as a disk that
// fills up or refuses would, for n = 0, 1, 2, ... until a run gets through;
// from nothing kept, and from a kept partial. Each run either installs the
// new application or fails with Quorvel.exe and prev as they were, and what
// it keeps for the next run is nothing or a true prefix of the object.
TEST_F(DownloadPackageTest, AFileOperationFailingAnywhereLeavesTheInstallAndTheKeptBytesSound) {
  const std::vector<uint8_t> application = install_fixture::VersionB();
  const std::vector<uint8_t> package = install_fixture::Package(application);
  LocalObjectStore store;
  store.PutObject(BUCKET_OTHER, ANNOUNCED_KEY, package);
  RunCutShort(store, package);
  const std::vector<uint8_t> keptPartial = ReadFileBytes(PARTIAL);
  const std::vector<uint8_t> keptIdentity = ReadFileBytes(IDENTITY);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));

  for (bool resuming : {false, true}) {
    SCOPED_TRACE(resuming ? "from a kept partial" : "from nothing kept");
    int failures = 0;
    for (int n = 0; n < 1000; ++n) {
      SCOPED_TRACE(n);
      ResetInstall();
      if (resuming) {
        WriteFileBytes(PARTIAL, keptPartial);
        WriteFileBytes(IDENTITY, keptIdentity);
      }
      Announce(LANGUAGE_ENGLISH);
      platform::FailFileOperationsAfter(n);
      DownloadPackage(NO_SIGNING_KEY);
      platform::FailFileOperationsAfter(-1);
      if (LoadPhase() == Finished) {
        EXPECT_EQ(ReadFileBytes("Quorvel.exe"), application);
        break;
      }
      ++failures;
      ExpectFailed();
      std::vector<std::string> left = test_support::ListFolder(".");
      if (left.size() > 2) {
        EXPECT_EQ(left, (std::vector<std::string>{PARTIAL, IDENTITY, "Quorvel.exe", "prev"}));
        std::vector<uint8_t> partial = ReadFileBytes(PARTIAL);
        EXPECT_GT(partial.size(), 0u);
        EXPECT_EQ(partial, Prefix(package, partial.size())) << "kept bytes are the object's";
        EXPECT_EQ(ReadFileBytes(IDENTITY), keptIdentity);
      }
    }
    EXPECT_GT(failures, 10) << "the faults reached the download's file operations";
  }
}

// downloadedBytes follows the bytes on disk, yet equals expectedBytes (which
// the window takes for a completed update) only once the install is done,
// even when the notice announced the package's exact size.
TEST_F(DownloadPackageTest, TheBarCompletesOnlyWithTheInstall) {
  const std::vector<uint8_t> application = install_fixture::Application(4, 3000000);
  const std::vector<uint8_t> package = install_fixture::Package(application);
  LocalObjectStore store;
  store.PutObject(BUCKET_OTHER, ANNOUNCED_KEY, package);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  Announce(LANGUAGE_ENGLISH);
  updateState.expectedBytes.store(static_cast<float>(package.size()));

  std::atomic<bool> done{false};
  std::atomic<bool> completedEarly{false};
  std::atomic<uint64_t> looks{0};
  std::thread window([&] {
    while (!done.load()) {
      // Sizes first: the phase is published before they are made equal.
      if (updateState.downloadedBytes.load() == updateState.expectedBytes.load() &&
          LoadPhase() != Finished) {
        completedEarly = true;
      }
      ++looks;
    }
  });
  DownloadPackage(NO_SIGNING_KEY);
  done = true;
  window.join();

  ExpectInstalled(application, package);
  EXPECT_FALSE(completedEarly.load());
  EXPECT_GT(looks.load(), 1000u);
}

}  // namespace
