/*
 * Update.exe's first moments: a SIGTERM that arrives while the dynamic
 * loader runs the shared libraries' initialisers, before main, ends the
 * process the way a closed window does (exit code 0, nothing touched), and
 * libcurl, which the first request loads, is not among what the loader maps
 * before main. The SIGTERM comes from a library preloaded for the test
 * (early_close_probe.cpp), so the moment is the same in every run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/signed_packages.h"
#include "support/test_support.h"

namespace {

using test_support::ChildProcess;
using test_support::TempDir;

TEST(EarlyClose, ASigtermWhileTheLibrariesStartEndsTheProcessWithZero) {
  TempDir folder;
  TempDir scratch;
  const std::string report = scratch / "report.txt";
  ChildProcess updater;
  ASSERT_TRUE(updater.Start(test_support::UpdaterUnderTest(), {}, folder.path(),
                            {std::string("LD_PRELOAD=") + QUORVEL_EARLY_CLOSE_PROBE,
                             "QUORVEL_EARLY_CLOSE_REPORT=" + report, "DISPLAY="}));
  int exitCode = -1;
  ASSERT_TRUE(updater.WaitForExit(20000, exitCode));
  EXPECT_EQ(exitCode, 0) << "128 + 15 is a kill by SIGTERM";
  EXPECT_EQ(test_support::ListFolder(folder.path()), std::vector<std::string>{})
      << "a close request before main ends the run before any file is touched";
  const std::vector<uint8_t> said = test_support::ReadFileBytes(report);
  EXPECT_EQ(std::string(said.begin(), said.end()), "libcurl not mapped\n");
}

}  // namespace
