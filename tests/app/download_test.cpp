/*
 * DownloadPackage against the local store on the dev endpoints of this build
 * (9443 for update-en-1, 9444 for tandrel-update-1), in a temporary install
 * folder: what an installed package leaves, and that every failure leaves the
 * folder, the installed version and the phase as they were.
 */
#include "app/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/texts.h"
#include "core/update_state.h"
#include "package/install_fixture.h"
#include "oss/oss_client.h"
#include "settings/settings_block.h"
#include "support/object_store.h"
#include "test_config.h"

using test_support::BUCKET_CHINESE;
using test_support::BUCKET_OTHER;
using test_support::LocalObjectStore;
using test_support::ReadFileBytes;

namespace {

constexpr uint32_t LANGUAGE_ENGLISH = 9;
const VersionTriple INSTALLED{1, 4, 2};
const VersionTriple ANNOUNCED{2, 5, 17};
constexpr char ANNOUNCED_KEY[] = "2/5.17.BIN";

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

class DownloadPackageTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(getcwd(previousFolder, sizeof previousFolder), previousFolder);
    ASSERT_EQ(chdir(installFolder.path().c_str()), 0);
    oldApplication = install_fixture::VersionA();
    test_support::WriteFileBytes("Quorvel.exe", oldApplication);
    test_support::WriteFileBytes("prev", Bytes("the version before"));
    ASSERT_EQ(aos_http_io_initialize(), 0);
  }
  void TearDown() override {
    aos_http_io_deinitialize();
    ASSERT_EQ(chdir(previousFolder), 0);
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

  static std::string MessageText() {
    char text[MESSAGE_TEXT_SIZE];
    CopyMessageText(text);
    return text;
  }

  static bool SameVersion(const VersionTriple& a, const VersionTriple& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
  }

  test_support::TempDir installFolder;
  char previousFolder[4096] = {};
  std::vector<uint8_t> oldApplication;
};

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
    test_support::WriteFileBytes("Quorvel.exe", oldApplication);
    LocalObjectStore store;
    store.PutObject(row.bucket, ANNOUNCED_KEY, package);
    ASSERT_TRUE(store.Start({.fixedPorts = true}));
    Announce(row.language);

    DownloadPackage();

    EXPECT_EQ(ReadFileBytes("Quorvel.exe"), newApplication);
    EXPECT_EQ(ReadFileBytes("prev"), oldApplication);
    EXPECT_EQ(test_support::ListFolder("."), (std::vector<std::string>{"Quorvel.exe", "prev"}))
        << "no package file or staging file is left";
    EXPECT_TRUE(SameVersion(InstalledVersion(), ANNOUNCED));
    EXPECT_EQ(LoadPhase(), Finished);
    EXPECT_EQ(MessageText(), TextsForLanguage(row.language).updateCompleted);
    EXPECT_EQ(updateState.packageSize.load(), package.size());
    EXPECT_EQ(updateState.downloadedBytes.load(), static_cast<float>(package.size()));
    EXPECT_EQ(updateState.expectedBytes.load(), updateState.downloadedBytes.load())
        << "the progress bar completes";

    std::vector<std::string> log = store.RequestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::to_string(row.port) + " GET " + row.bucket + ".localhost:" +
                          std::to_string(row.port) + " /2/5.17.BIN 200");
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
  };
  std::vector<uint8_t> package = install_fixture::Package(install_fixture::VersionB());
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
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::TempDir otherSecret;
    test_support::WriteFileBytes(otherSecret / "secret", Bytes("AnotherSecretAnotherSecret1234"));
    LocalObjectStore store;
    const char* bucket = row.language == LANGUAGE_CHINESE ? BUCKET_CHINESE : BUCKET_OTHER;
    if (!row.noObject) store.PutObject(bucket, ANNOUNCED_KEY, row.object);
    if (row.storeRunning) {
      ASSERT_TRUE(store.Start({.fixedPorts = true,
                               .secretFile = row.wrongSecret ? otherSecret / "secret" : ""}));
    }
    Announce(row.language);
    const std::vector<std::string> folderBefore = test_support::ListFolder(".");

    DownloadPackage();

    EXPECT_EQ(MessageText(), TextsForLanguage(row.language).downloadFailed);
    EXPECT_EQ(LoadPhase(), UpdateAvailable);
    EXPECT_EQ(updateState.downloadedBytes.load(), 0.0f) << "the bar stops short of 100%";
    EXPECT_EQ(updateState.expectedBytes.load(), 123456.0f);
    EXPECT_TRUE(SameVersion(InstalledVersion(), INSTALLED));
    EXPECT_EQ(ReadFileBytes("Quorvel.exe"), oldApplication);
    EXPECT_EQ(ReadFileBytes("prev"), Bytes("the version before"));
    EXPECT_EQ(test_support::ListFolder("."), folderBefore);
  }
}

}  // namespace
