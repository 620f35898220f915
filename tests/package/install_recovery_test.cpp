/*
 * The install's commit and the next start's recovery, on every system: what
 * the folder holds when a commit was cut at each of its renames, and that
 * the next start always ends with a whole Quorvel.exe. The states are laid
 * out by hand: a commit that moves the running program aside (Windows) can
 * be cut where no Linux install ever stops.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process_end.h"
#include "install_fixture.h"
#include "package/install.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using test_support::ListFolder;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

const Bytes OLD_APPLICATION = {'o', 'l', 'd'};
const Bytes NEW_APPLICATION = {'n', 'e', 'w', ' ', 'o', 'n', 'e'};
const Bytes OLD_PREVIOUS = {'o', 'l', 'd', 'e', 'r'};

// Runs each test inside its own install folder (paths are relative).
class InstallRecovery : public ::testing::Test {
protected:
  InstallRecovery() : saved_(std::filesystem::current_path()) { std::filesystem::current_path(folder.path()); }
  ~InstallRecovery() override {
    platform::FailFileOperationsAfter(-1);
    std::filesystem::current_path(saved_);
  }
  void Put(const char* name, const Bytes& bytes) { WriteFileBytes(folder / name, bytes); }
  Bytes Read(const char* name) { return ReadFileBytes(folder / name); }

  TempDir folder;

private:
  std::filesystem::path saved_;
};

struct CutCase {
  const char* name;
  bool application, staging, pending;  // which files the cut left (beside prev)
  Bytes expectedApplication;
  Bytes expectedPrevious;
};

class CutCommit : public InstallRecovery, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutCommit, TheNextStartEndsWithAWholeApplication) {
  const CutCase& row = GetParam();
  Put("prev", OLD_PREVIOUS);
  if (row.application) Put("Quorvel.exe", row.staging ? OLD_APPLICATION : NEW_APPLICATION);
  if (row.staging) Put("Quorvel.exe.tmp", NEW_APPLICATION);
  if (row.pending) Put("prev.pending", OLD_APPLICATION);
  CleanUpAtStart();
  EXPECT_EQ(Read("Quorvel.exe"), row.expectedApplication);
  EXPECT_EQ(Read("prev"), row.expectedPrevious);
  EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
}

INSTANTIATE_TEST_SUITE_P(
    States, CutCommit,
    ::testing::Values(
        // Cut before the kept copy: nothing happened.
        CutCase{"StagingOnly", true, true, false, OLD_APPLICATION, OLD_PREVIOUS},
        // Cut after the kept copy, before the commit.
        CutCase{"StagingAndKeptCopy", true, true, true, OLD_APPLICATION, OLD_PREVIOUS},
        // The running program moved aside, the new one not yet in its place:
        // the old one goes back.
        CutCase{"ApplicationMovedAside", false, true, true, OLD_APPLICATION, OLD_PREVIOUS},
        // Moved aside and the staging file gone (never left by an install,
        // but the old program still must not be lost).
        CutCase{"OnlyThePendingProgram", false, false, true, OLD_APPLICATION, OLD_PREVIOUS},
        // Committed, not yet retired: the pending program becomes prev.
        CutCase{"CommittedNotRetired", true, false, true, NEW_APPLICATION, OLD_APPLICATION}),
    [](const auto& info) { return std::string(info.param.name); });

// A commit whose moving aside is refused at every later step: the old
// program is never lost, whichever rename the fault stops.
TEST_F(InstallRecovery, ACommitRefusedAtAnyStepLeavesTheOldProgramOrTheNew) {
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    for (const std::string& name : ListFolder(folder.path())) {
      std::filesystem::remove(folder / name);
    }
    Put("Quorvel.exe", OLD_APPLICATION);
    Put("prev", OLD_PREVIOUS);
    Put("Quorvel.exe.tmp", NEW_APPLICATION);
    platform::FailFileOperationsAfter(failAt);
    const bool committed = CommitStagedApplication();
    platform::FailFileOperationsAfter(-1);
    if (committed) ReleaseProcessEnd();
    CleanUpAtStart();
    EXPECT_EQ(Read("Quorvel.exe"), committed ? NEW_APPLICATION : OLD_APPLICATION);
    EXPECT_EQ(Read("prev"), committed ? OLD_APPLICATION : OLD_PREVIOUS);
    EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
    if (committed) break;
    ASSERT_LT(failAt, 20);
  }
}

}  // namespace
