/*
 * The real Update.exe at start-up: the settings are in place, stored
 * encrypted, before anything else happens, and a settings file that cannot be
 * opened ends the run at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/single_instance.h"
#include "build_settings.h"
#include "platform/files.h"
#include "settings/reference_format.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using test_support::ReadFileBytes;
using test_support::TempDir;

const std::string UPDATER = std::string(test_config::kBinDir) + "/Update.exe";

// Other checkouts on this machine may run an Update.exe of their own, which
// makes ours step aside by the single-instance rule: nothing to see then.
bool AnotherUpdaterRuns() {
  std::vector<platform::ProcessEntry> processes;
  platform::SnapshotProcesses(processes);
  return std::any_of(processes.begin(), processes.end(), [](const platform::ProcessEntry& process) {
    return !process.exited && process.name == UPDATER_EXECUTABLE_NAME;
  });
}

TEST(UpdaterStartUp, CreatesTheEncryptedDefaultSettingsInAnEmptyFolder) {
  if (AnotherUpdaterRuns()) {
    GTEST_SKIP() << "another Update.exe is running on this machine";
  }
  TempDir folder;
  test_support::ChildProcess updater;
  ASSERT_TRUE(updater.Start(UPDATER, {}, folder.path(), {"SDL_VIDEODRIVER=offscreen"}));
  // The file is complete when it appears: it is renamed into place whole.
  for (int waited = 0; waited < 10000 && !platform::FileExists(folder / "config.cfg"); waited += 20) {
    usleep(20000);
  }
  updater.Signal(SIGTERM);
  int exitCode = -1;
  EXPECT_TRUE(updater.WaitForExit(10000, exitCode));
  if (!platform::FileExists(folder / "config.cfg") && AnotherUpdaterRuns()) {
    GTEST_SKIP() << "another Update.exe started meanwhile";
  }
  auto stored = reference_format::Decode(ReadFileBytes(folder / "config.cfg"),
                                         build_settings::kSettingsKeyPrefix);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(ReadFileBytes(folder / "config.cfg").size(), 2200u);
  ASSERT_EQ(stored->plaintext.size(), 2048u);
  EXPECT_EQ(stored->plaintext[48], 9);
}

TEST(UpdaterStartUp, EndsWithoutTouchingAnythingWhenTheSettingsCannotBeOpened) {
  if (AnotherUpdaterRuns()) {
    GTEST_SKIP() << "another Update.exe is running on this machine";
  }
  TempDir folder;
  ASSERT_EQ(mkdir((folder / "config.cfg").c_str(), 0755), 0);
  test_support::ChildProcess updater;
  ASSERT_TRUE(updater.Start(UPDATER, {}, folder.path(), {"SDL_VIDEODRIVER=offscreen"}));
  int exitCode = -1;
  ASSERT_TRUE(updater.WaitForExit(10000, exitCode));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(test_support::ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
}

}  // namespace
