/*
 * Update.exe where no display can be reached: it opens no window, starts no
 * update run and ends with the failure code 1, rather than running on with a
 * window that nobody can see or close.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "test_config.h"

namespace {

TEST(UpdaterWithoutDisplay, EndsAtOnceWithTheFailureCode) {
  test_support::TempDir folder;
  test_support::ChildProcess updater;
  // Display 1023 has no server; no Wayland compositor either. Only a headless
  // driver would be left, which Update.exe does not take unless asked.
  ASSERT_TRUE(updater.Start(std::string(test_config::kBinDir) + "/Update.exe", {}, folder.path(),
                            {"DISPLAY=:1023", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=", "XDG_RUNTIME_DIR=" + folder.path()}));
  int exitCode = -1;
  ASSERT_TRUE(updater.WaitForExit(20000, exitCode));
  EXPECT_EQ(exitCode, 1);
}

}  // namespace
