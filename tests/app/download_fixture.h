/*
 * The fixture of the download tests: a temporary install folder as the
 * working directory, the receiver's state for an announced version, and
 * what an installed or failed run must leave. The store runs on the dev
 * endpoints of this build (fixed ports), so these tests run one at a time.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/download.h"
#include "app/partial_download.h"
#include "core/texts.h"
#include "core/update_state.h"
#include "oss/oss_client.h"
#include "package/install_fixture.h"
#include "platform/files.h"
#include "settings/settings_block.h"
#include "support/object_store.h"
#include "test_config.h"

namespace download_test {

using test_support::BUCKET_CHINESE;
using test_support::BUCKET_OTHER;
using test_support::LocalObjectStore;
using test_support::LoggedRequest;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;


// A run that checks no signatures.
inline const PackageSigningKey NO_SIGNING_KEY;

inline constexpr uint32_t LANGUAGE_ENGLISH = 9;
inline const VersionTriple INSTALLED{1, 4, 2};
inline const VersionTriple ANNOUNCED{2, 5, 17};
inline constexpr char ANNOUNCED_KEY[] = "2/5.17.BIN";
inline constexpr char PACKAGE_FILE[] = "2.5.17.BIN";
inline constexpr char PARTIAL[] = "2.5.17.BIN.part";
inline constexpr char IDENTITY[] = "2.5.17.BIN.part.id";
// Where the first run's transfer breaks off.
inline constexpr size_t CUT = 40000;

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, size_t length) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

inline bool SameVersion(const VersionTriple& a, const VersionTriple& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

// The store's log without the requests for deltas: every run of these tests
// first asks for the delta from INSTALLED, which no store here holds (the
// delta download is app/delta_download.h's and its own tests').
inline std::vector<LoggedRequest> PackageLog(const LocalObjectStore& store) {
  std::vector<LoggedRequest> log;
  for (const LoggedRequest& request : store.Requests()) {
    if (request.path.find(".from-") == std::string::npos) log.push_back(request);
  }
  return log;
}

inline std::string MessageText() {
  char text[MESSAGE_TEXT_SIZE];
  CopyMessageText(text);
  return text;
}

class DownloadPackageTest : public testing::Test {
protected:
  void SetUp() override {
    previousFolder = std::filesystem::current_path();
    std::filesystem::current_path(installFolder.path());
    oldApplication = install_fixture::VersionA();
    ResetInstall();
    ASSERT_EQ(aos_http_io_initialize(), 0);
  }
  void TearDown() override {
    platform::FailFileOperationsAfter(-1);
    aos_http_io_deinitialize();
    std::filesystem::current_path(previousFolder);
  }

  // The old application and prev, and nothing else.
  void ResetInstall() {
    for (const std::string& name : test_support::ListFolder(".")) std::filesystem::remove(name);
    WriteFileBytes("Quorvel.exe", oldApplication);
    WriteFileBytes("prev", Bytes("the version before"));
  }

  // The state the receiver leaves when it announces ANNOUNCED.
  static void Announce(uint32_t language) {
    std::memset(settingsBlock.bytes, 0, sizeof settingsBlock.bytes);
    std::memcpy(settingsBlock.bytes + SETTINGS_LANGUAGE_OFFSET, &language, sizeof language);
    SetInstalledVersion(INSTALLED);
    updateState.expectedBytes.store(123456.0f);
    updateState.downloadedBytes.store(0.0f);
    updateState.packageSize.store(0);
    SetMessageText(TextsForLanguage(language).newVersionFormat);
    std::snprintf(updateState.objectKey, OBJECT_KEY_SIZE, "%s", ANNOUNCED_KEY);
    updateState.announcedVersion = ANNOUNCED;
    PublishPhase(UpdateAvailable);
  }

  // The run installed `application` from `package` and left no work file.
  void ExpectInstalled(const std::vector<uint8_t>& application, const std::vector<uint8_t>& package,
                       uint32_t language = LANGUAGE_ENGLISH) {
    EXPECT_EQ(ReadFileBytes("Quorvel.exe"), application);
    EXPECT_EQ(ReadFileBytes("prev"), oldApplication);
    EXPECT_EQ(test_support::ListFolder("."), (std::vector<std::string>{"Quorvel.exe", "prev"}))
        << "no package file, partial, identity or staging file is left";
    EXPECT_TRUE(SameVersion(InstalledVersion(), ANNOUNCED));
    EXPECT_EQ(LoadPhase(), Finished);
    EXPECT_EQ(MessageText(), TextsForLanguage(language).updateCompleted);
    EXPECT_EQ(updateState.packageSize.load(), package.size());
    EXPECT_EQ(updateState.downloadedBytes.load(), static_cast<float>(package.size()));
    EXPECT_EQ(updateState.expectedBytes.load(), updateState.downloadedBytes.load())
        << "the progress bar completes";
  }

  // The run failed and left the install, its version and the phase alone.
  void ExpectFailed(uint32_t language = LANGUAGE_ENGLISH) {
    EXPECT_EQ(MessageText(), TextsForLanguage(language).downloadFailed);
    EXPECT_EQ(LoadPhase(), UpdateAvailable);
    EXPECT_EQ(updateState.downloadedBytes.load(), 0.0f) << "the bar stops short of 100%";
    EXPECT_EQ(updateState.expectedBytes.load(), 123456.0f);
    EXPECT_TRUE(SameVersion(InstalledVersion(), INSTALLED));
    EXPECT_EQ(ReadFileBytes("Quorvel.exe"), oldApplication);
    EXPECT_EQ(ReadFileBytes("prev"), Bytes("the version before"));
  }

  // What a run whose transfer broke off after CUT bytes leaves: the bytes
  // received, kept with the object's identity for the next run.
  void RunCutShort(LocalObjectStore& store, const std::vector<uint8_t>& package) {
    ASSERT_TRUE(store.Start(
        {.fixedPorts = true, .extraArguments = {"--close-after", std::to_string(CUT)}}));
    Announce(LANGUAGE_ENGLISH);
    DownloadPackage(NO_SIGNING_KEY);
    store.Stop();
    ExpectFailed();
    EXPECT_EQ(ReadFileBytes(PARTIAL), Prefix(package, CUT)) << "the bytes received are kept";
    std::vector<uint8_t> identityBytes = ReadFileBytes(IDENTITY);
    PartialIdentity identity;
    ASSERT_TRUE(ParsePartialIdentity(identityBytes.data(), identityBytes.size(), identity));
    EXPECT_EQ(identity.bucket, BUCKET_OTHER);
    EXPECT_EQ(identity.key, ANNOUNCED_KEY);
    EXPECT_EQ(identity.totalLength, package.size());
    EXPECT_FALSE(identity.etag.empty());
  }

  test_support::TempDir installFolder;
  std::filesystem::path previousFolder;
  std::vector<uint8_t> oldApplication;
};

}  // namespace download_test
