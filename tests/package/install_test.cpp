/*
 * The install step: what the folder holds after an install that works, one
 * that fails at any file operation, and one killed at any moment.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process_end.h"
#include "install_fixture.h"
#include "package/install.h"
#include "platform/files.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using test_support::ListFolder;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

const Bytes OLD_APPLICATION = {'o', 'l', 'd', ' ', 'e', 'x', 'e'};
const Bytes OLD_PREVIOUS = {'o', 'l', 'd', 'e', 'r'};
const VersionTriple VERSION{1, 2, 3};

// Runs each test inside its own install folder (paths are relative).
class Install : public ::testing::Test {
protected:
  Install() {
    char here[4096];
    saved_ = getcwd(here, sizeof here) ? here : ".";
    EXPECT_EQ(chdir(folder.path().c_str()), 0);
  }
  ~Install() override {
    platform::FailFileOperationsAfter(-1);
    EXPECT_EQ(chdir(saved_.c_str()), 0);
  }
  void PutOldVersion() {
    WriteFileBytes(folder / "Quorvel.exe", OLD_APPLICATION);
    WriteFileBytes(folder / "prev", OLD_PREVIOUS);
  }
  bool Run(const Bytes& package) {
    return InstallPackage(package.data(), static_cast<uint32_t>(package.size()), VERSION);
  }
  void ExpectOldVersionUntouched() {
    EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), OLD_APPLICATION);
    EXPECT_EQ(ReadFileBytes(folder / "prev"), OLD_PREVIOUS);
    EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
  }

  TempDir folder;

private:
  std::string saved_;
};

TEST_F(Install, ReplacesTheApplicationAndKeepsThePreviousOne) {
  PutOldVersion();
  Bytes first = install_fixture::VersionA();
  Bytes second = install_fixture::VersionB();
  ASSERT_TRUE(Run(install_fixture::Package(first)));
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), first);
  EXPECT_EQ(ReadFileBytes(folder / "prev"), OLD_APPLICATION);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
  struct stat installed {};
  ASSERT_EQ(stat((folder / "Quorvel.exe").c_str(), &installed), 0);
  EXPECT_NE(installed.st_mode & S_IXUSR, 0u) << "the new Quorvel.exe can be run";

  ASSERT_TRUE(Run(install_fixture::Package(second)));
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), second);
  EXPECT_EQ(ReadFileBytes(folder / "prev"), first);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
}

TEST_F(Install, WorksWithoutAnApplicationInPlace) {
  Bytes application = install_fixture::Application(3, 1000);
  ASSERT_TRUE(Run(install_fixture::Package(application)));
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), application);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe"}));
}

TEST_F(Install, BadPackagesLeaveEverythingAsItWas) {
  const struct {
    const char* name;
    Bytes package;
  } cases[] = {
      {"empty package", {}},
      {"truncated raw block", {5, 0, 5, 0, 'a', 'b'}},
      {"coded block with storedLength 0", {8, 0, 0, 0, 0x30, 0x98, 0x66, 0x80}},
      {"good block then a coded block that does not decode",
       {1, 0, 1, 0, 'x', 9, 0, 4, 0, 0x30, 0x98, 0x66, 0x80}},
  };
  PutOldVersion();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Run(row.package));
    testing::internal::GetCapturedStdout();
    ExpectOldVersionUntouched();
  }
}

TEST_F(Install, AFailureAtAnyFileOperationLeavesAWholeApplication) {
  Bytes application = install_fixture::Application(4, 150000);
  Bytes package = install_fixture::Package(application);
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    PutOldVersion();
    platform::FailFileOperationsAfter(failAt);
    bool installed = Run(package);
    platform::FailFileOperationsAfter(-1);
    if (!installed) {
      ExpectOldVersionUntouched();
      ASSERT_LT(failAt, 200);
      continue;
    }
    EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), application);
    // Only the rename after the commit may have failed: the next install finishes it.
    FinishInterruptedInstall();
    EXPECT_EQ(ReadFileBytes(folder / "prev"), OLD_APPLICATION);
    EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
    break;
  }
}

TEST_F(Install, CleansOrFinishesWhatAnInterruptedInstallLeft) {
  const Bytes replaced = {'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'};
  // Cut short before the commit: the staging file is still there.
  PutOldVersion();
  WriteFileBytes(folder / "Quorvel.exe.tmp", {1, 2});
  WriteFileBytes(folder / "prev.pending", OLD_APPLICATION);
  WriteFileBytes(folder / "4.5.6.BIN", {3});
  WriteFileBytes(folder / "0.0.0.BIN", {4});
  FinishInterruptedInstall();
  EXPECT_EQ(ReadFileBytes(folder / "prev"), OLD_PREVIOUS);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"0.0.0.BIN", "Quorvel.exe", "prev"}))
      << "the pushed package belongs to the link";

  // Cut short after the commit: the replaced executable is still pending.
  WriteFileBytes(folder / "prev.pending", replaced);
  FinishInterruptedInstall();
  EXPECT_EQ(ReadFileBytes(folder / "prev"), replaced);
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), OLD_APPLICATION);
}

// A run cut between its commit and the settings save that records the
// version leaves the new Quorvel.exe under the old version; the next run
// installs the same version again. Those bytes are already in place: prev
// keeps the real previous version, for the download and the push alike.
TEST_F(Install, AnApplicationAlreadyInPlaceKeepsTheRealPreviousOne) {
  Bytes installed = install_fixture::VersionA();
  WriteFileBytes(folder / "Quorvel.exe", installed);
  WriteFileBytes(folder / "prev", OLD_APPLICATION);
  ASSERT_TRUE(Run(install_fixture::Package(installed)));
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), installed);
  EXPECT_EQ(ReadFileBytes(folder / "prev"), OLD_APPLICATION);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));

  WriteFileBytes(folder / "0.0.0.BIN", installed);
  ASSERT_TRUE(InstallPushedPackage(PUSHED_PACKAGE_PATH));
  EXPECT_EQ(ReadFileBytes(folder / "prev"), OLD_APPLICATION);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));

  // One byte different is a new program: it is committed as usual.
  Bytes changed = installed;
  changed.back() ^= 1;
  ASSERT_TRUE(Run(install_fixture::Package(changed)));
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), changed);
  EXPECT_EQ(ReadFileBytes(folder / "prev"), installed);
}

// At the start of a run: a push cut short cannot be resumed, so its file
// goes with the rest of what an interrupted install left; a download kept
// for resuming stays, a complete package file too (its download takes it
// back; the verdict's cleanup removes one of another version).
TEST_F(Install, TheStartRemovesACutPushAndKeepsAResumableDownload) {
  PutOldVersion();
  WriteFileBytes(folder / "0.0.0.BIN", Bytes(100000, 7));
  WriteFileBytes(folder / "Quorvel.exe.tmp", {1, 2});
  WriteFileBytes(folder / "4.5.6.BIN", {3});
  WriteFileBytes(folder / "1.2.4.BIN.part", {4});
  CleanUpAtStart();
  EXPECT_EQ(ListFolder(folder.path()), (Names{"1.2.4.BIN.part", "4.5.6.BIN", "Quorvel.exe", "prev"}));
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), OLD_APPLICATION);
  EXPECT_EQ(ReadFileBytes(folder / "prev"), OLD_PREVIOUS);
}

// The commit holds the process's end until the caller lets go after its
// settings save, and no commit starts once the process is ending. Each case
// runs in a child process: the gate closes once per process.
TEST_F(Install, TheCommitHoldsTheProcessEndUntilReleased) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PutOldVersion();
  const Bytes package = install_fixture::Package(install_fixture::VersionB());
  EXPECT_EXIT(
      {
        bool installed = Run(package);
        bool endHeld = !processEnd.Close(50);
        ReleaseProcessEnd();
        _exit(installed && endHeld && processEnd.Close(0) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        processEnd.Close(0);
        bool installed = Run(package);
        ExpectOldVersionUntouched();
        _exit(!installed && !HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Install, RetireMakesThePendingExecutablePrev) {
  PutOldVersion();
  Bytes replaced = install_fixture::VersionA();
  WriteFileBytes(folder / "prev.pending", replaced);
  RetireApplication();
  EXPECT_EQ(ReadFileBytes(folder / "prev"), replaced);
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), OLD_APPLICATION);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
  // Without a pending executable there is nothing to retire.
  RetireApplication();
  EXPECT_EQ(ReadFileBytes(folder / "prev"), replaced);
}

// A child installs A, B, A, ... without pause; it is killed at a random
// moment, many times. Whatever the moment, Quorvel.exe and prev are each one
// complete version, and the next install cleans up.
TEST_F(Install, KillingTheProcessAtAnyMomentLeavesAWholeApplication) {
  const Bytes versionA = install_fixture::VersionA();
  const Bytes versionB = install_fixture::VersionB();
  PutOldVersion();
  TempDir packages; // outside the install folder
  WriteFileBytes(packages / "A", install_fixture::Package(versionA));
  WriteFileBytes(packages / "B", install_fixture::Package(versionB));
  std::mt19937 random(12345);
  const std::string loop = std::string(test_config::kBinDir) + "/../tests/install_loop";
  int cutMidway = 0; // rounds that left work files behind: the kills land inside installs
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    test_support::ChildProcess child;
    std::string ready = packages / "ready";
    ASSERT_TRUE(child.Start(loop, {packages / "A", packages / "B"}, folder.path(), {}, ready));
    while (ReadFileBytes(ready).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    child.Signal(SIGKILL);
    int exitCode = 0;
    ASSERT_TRUE(child.WaitForExit(5000, exitCode));
    unlink(ready.c_str());

    Bytes application = ReadFileBytes(folder / "Quorvel.exe");
    EXPECT_TRUE(application == OLD_APPLICATION || application == versionA ||
                application == versionB)
        << "Quorvel.exe of " << application.size() << " bytes";
    cutMidway += ListFolder(folder.path()).size() > 2 ? 1 : 0;
    FinishInterruptedInstall();
    Bytes previous = ReadFileBytes(folder / "prev");
    EXPECT_TRUE(previous == OLD_PREVIOUS || previous == OLD_APPLICATION || previous == versionA ||
                previous == versionB)
        << "prev of " << previous.size() << " bytes";
    EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
  }
  std::printf("%d of 60 kills cut an install midway\n", cutMidway);
  EXPECT_GT(cutMidway, 10);
}

}  // namespace
