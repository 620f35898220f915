/*
 * Files and links on POSIX: a planted symbolic link is never written
 * through or made executable, a kept file is reopened only as itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/test_support.h"

namespace {

using test_support::ReadFileBytes;
using test_support::TempDir;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A work file is made anew under its name: a planted link is replaced, and
// its target is never written; a kept file is reopened only as itself.
TEST(PosixFiles, WorkFilesAreCreatedFreshAndKeptFilesNeverThroughALink) {
  TempDir folder;
  std::string target = folder / "target", work = folder / "work.tmp", kept = folder / "1.2.4.BIN.part";
  test_support::WriteFileBytes(target, Bytes("precious"));
  ASSERT_EQ(symlink(target.c_str(), work.c_str()), 0);
  {
    platform::File file;
    ASSERT_TRUE(file.Open(work, platform::File::Mode::CreateWrite));
    ASSERT_TRUE(file.WriteAll("new", 3));
  }
  EXPECT_EQ(ReadFileBytes(target), Bytes("precious"));
  EXPECT_EQ(ReadFileBytes(work), Bytes("new"));
  struct stat info {};
  ASSERT_EQ(lstat(work.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link itself was replaced";

  ASSERT_EQ(symlink(target.c_str(), kept.c_str()), 0);
  platform::File file;
  EXPECT_FALSE(file.Open(kept, platform::File::Mode::ReopenKept)) << "a link is not our file";
  ASSERT_EQ(mkdir((folder / "a-folder").c_str(), 0755), 0);
  EXPECT_FALSE(file.Open(folder / "a-folder", platform::File::Mode::ReopenKept));
  EXPECT_FALSE(file.Open(folder / "a-folder", platform::File::Mode::CreateWrite));
  ASSERT_TRUE(platform::RemoveFile(kept));
  test_support::WriteFileBytes(kept, Bytes("partial"));
  ASSERT_TRUE(file.Open(kept, platform::File::Mode::ReopenKept));
  EXPECT_EQ(file.Size(), 7);
}

// Only a regular file under the name itself is made runnable: a link of that
// name is refused and its target keeps its permissions.
TEST(PosixFiles, MakeExecutableChangesTheFileItselfNeverALinksTarget) {
  TempDir folder;
  std::string target = folder / "outside", staged = folder / "Quorvel.exe.tmp";
  test_support::WriteFileBytes(target, Bytes("someone else's"));
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), staged.c_str()), 0);
  EXPECT_FALSE(platform::MakeExecutable(staged));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u) << "the link's target was made executable";

  ASSERT_TRUE(platform::RemoveFile(staged));
  test_support::WriteFileBytes(staged, Bytes("program"));
  ASSERT_EQ(chmod(staged.c_str(), 0640), 0);
  ASSERT_TRUE(platform::MakeExecutable(staged));
  ASSERT_EQ(stat(staged.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u) << "execute where read is allowed";
  EXPECT_FALSE(platform::MakeExecutable(folder.path())) << "a folder is not a program";
}

}  // namespace
