#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "test_config.h"

namespace {

using test_support::ChildProcess;
using test_support::TempDir;

void WaitUntilCount(unsigned expected) {
  for (int tries = 0; tries < 400 && CountRunningUpdaters() != expected; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(SingleInstance, CountsOnlyProcessesNamedExactlyUpdateExe) {
  // Separate folders: where file names ignore case, the names are one file.
  TempDir folder, caseFolder;
  unsigned before = CountRunningUpdaters();
  ChildProcess first, second, otherCase;
  ASSERT_TRUE(test_support::StartSleeperNamed(first, folder.path(), "Update.exe", 30));
  ASSERT_TRUE(test_support::StartSleeperNamed(otherCase, caseFolder.path(), "update.exe", 30));
  WaitUntilCount(before + 1);
  EXPECT_EQ(CountRunningUpdaters(), before + 1);
  TempDir elsewhere;  // the same name in another folder counts too
  ASSERT_TRUE(test_support::StartSleeperNamed(second, elsewhere.path(), "Update.exe", 30));
  WaitUntilCount(before + 2);
  EXPECT_EQ(CountRunningUpdaters(), before + 2);
}

TEST(SingleInstance, SecondUpdaterExitsAtOnceAndTouchesNothing) {
  TempDir sleeperFolder, installFolder;
  unsigned before = CountRunningUpdaters();
  ChildProcess running;
  ASSERT_TRUE(test_support::StartSleeperNamed(running, sleeperFolder.path(), "Update.exe", 30));
  WaitUntilCount(before + 1);
  test_support::WriteFileBytes(installFolder / "config.cfg", {1, 2, 3});
  auto written = std::filesystem::last_write_time(installFolder / "config.cfg");

  ChildProcess updater;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(updater.Start(std::string(test_config::kBinDir) + "/Update.exe", {"ignored"},
                            installFolder.path(), {"SDL_VIDEODRIVER=offscreen"}));
  int exitCode = -1;
  ASSERT_TRUE(updater.WaitForExit(5000, exitCode));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(test_support::ListFolder(installFolder.path()), std::vector<std::string>{"config.cfg"});
  EXPECT_EQ(test_support::ReadFileBytes(installFolder / "config.cfg"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::filesystem::last_write_time(installFolder / "config.cfg"), written);
}

}  // namespace
