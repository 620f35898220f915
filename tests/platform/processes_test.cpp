/*
 * The platform's processes on every system: the process snapshot and
 * detached threads. Placement and priority act on different things per
 * system (a thread on Linux, the process on Windows) and are tested per
 * system (processes_linux_test.cpp, processes_win32_test.cpp).
 */
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "support/test_support.h"

namespace {

using test_support::ChildProcess;
using test_support::TempDir;

int CountNamed(const std::string& name) {
  std::vector<std::string> names;
  EXPECT_TRUE(platform::SnapshotProcessNames(names));
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

TEST(ProcessSnapshot, SeesChildrenByExactExecutableName) {
  // Two folders: where file names ignore case, the two names are one file.
  TempDir folder, otherFolder;
  int before = CountNamed("Update.exe");
  int lowerBefore = CountNamed("update.exe");
  ChildProcess exact, lower;
  ASSERT_TRUE(test_support::StartSleeperNamed(exact, folder.path(), "Update.exe", 30));
  ASSERT_TRUE(test_support::StartSleeperNamed(lower, otherFolder.path(), "update.exe", 30));
  // The children need a moment to exec under their new names.
  for (int tries = 0; tries < 400 && (CountNamed("Update.exe") == before ||
                                     CountNamed("update.exe") == lowerBefore); ++tries) {
    platform::SleepMilliseconds(5);
  }
  EXPECT_EQ(CountNamed("Update.exe"), before + 1);
  EXPECT_EQ(CountNamed("update.exe"), lowerBefore + 1);
}

TEST(ProcessSnapshot, IncludesThisProcess) {
  std::vector<std::string> names;
  ASSERT_TRUE(platform::SnapshotProcessNames(names));
  // "platform_tests", or "platform_tests.exe" where executables say so.
  EXPECT_NE(std::find_if(names.begin(), names.end(),
                         [](const std::string& name) { return name.rfind("platform_tests", 0) == 0; }),
            names.end());
}

TEST(DetachedThread, RunsItsBody) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(platform::StartDetachedThread([&ran] { ran = true; }));
  for (int tries = 0; tries < 1000 && !ran; ++tries) {
    platform::SleepMilliseconds(1);
  }
  EXPECT_TRUE(ran);
}

}  // namespace
