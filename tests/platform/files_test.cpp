/*
 * The platform's files on every system: the atomic replace and its fault
 * seam, reads with limits, renames, second names, work files and listings.
 * What a link or a folder under a work file's name does is written per
 * system (files_posix_test.cpp, files_win32_test.cpp).
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_support.h"

namespace {

using test_support::ListFolder;
using test_support::ReadFileBytes;
using test_support::TempDir;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The fault seam is state that outlives a single call, so a test that leaves it armed, or stops
// early at a fatal assertion, would pass its fault on to the next test. The destructor body runs
// before the folder member is destroyed, so the seam is already off when the folder goes.
class FaultSeamReset : public ::testing::Test {
protected:
  ~FaultSeamReset() override { platform::FailFileOperationsAfter(-1); }
  TempDir folder;
};

using AtomicReplace = FaultSeamReset;

TEST_F(AtomicReplace, CreatesAndReplacesWithoutLeavingTheStagingFile) {
  std::string path = folder / "config.cfg";
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, "first", 5));
  EXPECT_EQ(ReadFileBytes(path), Bytes("first"));
  // The lengths are passed explicitly and leave out the terminating zero. The second text is
  // longer than the first, 7 bytes against 5.
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, "second!", 7));
  EXPECT_EQ(ReadFileBytes(path), Bytes("second!"));
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
}

TEST_F(AtomicReplace, AnyFailingStepKeepsTheOldContent) {
  std::string path = folder / "config.cfg";
  // This first replacement runs with the seam off, so each failing round below has known old
  // content to keep.
  ASSERT_TRUE(platform::ReplaceFileAtomically(path, "old", 3));
  // Fail the 1st, 2nd, ... operation of a replacement until one goes through.
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    platform::FailFileOperationsAfter(failAt);
    bool replaced = platform::ReplaceFileAtomically(path, "new content", 11);
    // Disarmed before anything is checked: a round that succeeds has not used up its count, and
    // the remainder would hit a later operation.
    platform::FailFileOperationsAfter(-1);
    // Checked on both outcomes, so a failed step may not leave a staging file behind either.
    EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
    if (replaced) {
      EXPECT_EQ(ReadFileBytes(path), Bytes("new content"));
      EXPECT_GE(failAt, 3) << "open, write, sync and rename all ran";
      break;
    }
    EXPECT_EQ(ReadFileBytes(path), Bytes("old"));
    // The loop has no end condition of its own; this stops it if no replacement ever goes through.
    ASSERT_LT(failAt, 50);
  }
}

TEST_F(AtomicReplace, FailsInAMissingFolder) {
  EXPECT_FALSE(platform::ReplaceFileAtomically(folder / "missing/config.cfg", "x", 1));
}

using FileOperations = FaultSeamReset;

TEST_F(FileOperations, ReadWholeFileHonoursItsLimit) {
  std::string path = folder / "data";
  test_support::WriteFileBytes(path, Bytes("0123456789"));
  std::vector<uint8_t> bytes;
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
  ASSERT_TRUE(platform::ReadWholeFile(path, bytes, 10));
  EXPECT_EQ(bytes, Bytes("0123456789"));
  EXPECT_FALSE(platform::ReadWholeFile(path, bytes, 9));
  // The vector still held ten bytes from the successful read, so a refusal must clear it, leaving
  // neither the old content nor a cut-off part.
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(platform::ReadWholeFile(folder / "absent", bytes, 100));
}

TEST_F(FileOperations, RenameReplacesAndRemoveDeletes) {
  std::string a = folder / "Quorvel.exe", b = folder / "prev";
  test_support::WriteFileBytes(a, Bytes("new"));
  test_support::WriteFileBytes(b, Bytes("old"));
  ASSERT_TRUE(platform::RenameFile(a, b));
  EXPECT_FALSE(platform::FileExists(a));
  EXPECT_EQ(ReadFileBytes(b), Bytes("new"));
  EXPECT_TRUE(platform::RemoveFile(b));
  // Removing a name that is already gone counts as a failure here, unlike with DiscardFile.
  EXPECT_FALSE(platform::RemoveFile(b));
  EXPECT_FALSE(platform::FileExists(b));
}

TEST_F(FileOperations, ReadExactlyFailsAtAnEarlyEnd) {
  std::string path = folder / "short";
  test_support::WriteFileBytes(path, Bytes("abc"));
  platform::File file;
  ASSERT_TRUE(file.Open(path, platform::File::Mode::Read));
  EXPECT_EQ(file.Size(), 3);
  char buffer[4];
  EXPECT_FALSE(file.ReadExactly(buffer, 4));
  // Seeking to an absolute offset makes the next read independent of where the failed one left the
  // position. Two bytes from offset 1 reach the end of the three, so the last Read gives 0.
  ASSERT_TRUE(file.Seek(1));
  ASSERT_TRUE(file.ReadExactly(buffer, 2));
  EXPECT_EQ(std::string(buffer, 2), "bc");
  EXPECT_EQ(file.Read(buffer, 4), 0);
}

TEST_F(FileOperations, PositionedReadsIgnoreTheFilePositionAndStopAtTheEnd) {
  std::string path = folder / "positioned";
  test_support::WriteFileBytes(path, Bytes("0123456789"));
  platform::File file;
  ASSERT_TRUE(file.Open(path, platform::File::Mode::Read));
  char buffer[8];
  ASSERT_TRUE(file.ReadExactlyAt(6, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Going back from offset 6 to 2 without a Seek shows that each call uses only its own offset.
  ASSERT_TRUE(file.ReadExactlyAt(2, buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(file.ReadAt(8, buffer, 8), 2) << "a read across the end gives what is there";
  EXPECT_EQ(file.ReadAt(10, buffer, 8), 0) << "at the end";
  EXPECT_EQ(file.ReadAt(1u << 20, buffer, 8), 0) << "past the end";
  // Only three bytes remain from offset 7, so a request for four fails as a whole, where ReadAt
  // would give a short count.
  EXPECT_FALSE(file.ReadExactlyAt(7, buffer, 4)) << "an early end";
  platform::File closed;
  // An unopened file gives -1, which keeps an error distinct from the 0 that means the end.
  EXPECT_EQ(closed.ReadAt(0, buffer, 1), -1);
}

TEST_F(FileOperations, LinkOrCopyGivesASecondNameOnlyWhenItIsFree) {
  std::string application = folder / "Quorvel.exe", pending = folder / "prev.pending";
  test_support::WriteFileBytes(application, Bytes("program"));
  ASSERT_TRUE(platform::LinkOrCopyFile(application, pending));
  EXPECT_EQ(ReadFileBytes(pending), Bytes("program"));
  EXPECT_EQ(ReadFileBytes(application), Bytes("program"));
  // Renaming another file over the first name leaves the second alone.
  test_support::WriteFileBytes(folder / "new", Bytes("update"));
  // The rename gives the name to another file and does not write into the old one, so the second
  // name keeps its content whether it is a link or a copy.
  ASSERT_TRUE(platform::RenameFile(folder / "new", application));
  EXPECT_EQ(ReadFileBytes(pending), Bytes("program"));

  // The two files now differ, "update" against "program", so an overwrite would show in the next
  // check.
  EXPECT_FALSE(platform::LinkOrCopyFile(application, pending)) << "an existing name is kept";
  EXPECT_EQ(ReadFileBytes(pending), Bytes("program"));
  EXPECT_FALSE(platform::LinkOrCopyFile(folder / "absent", folder / "other"));
  EXPECT_FALSE(platform::FileExists(folder / "other"));
  // A count of 0 fails the very first operation. The fixture's destructor disarms it, as this test
  // does not.
  platform::FailFileOperationsAfter(0);
  EXPECT_FALSE(platform::LinkOrCopyFile(application, folder / "other"));
  EXPECT_FALSE(platform::FileExists(folder / "other"));
}

TEST_F(FileOperations, DiscardFileIsNoFaultPointAndListingShowsWhatIsLeft) {
  test_support::WriteFileBytes(folder / "Quorvel.exe.tmp", Bytes("x"));
  test_support::WriteFileBytes(folder / "1.2.3.BIN", Bytes("y"));
  std::vector<std::string> names = platform::FolderEntries(folder.path());
  // Sorted first, so the test does not depend on the order in which the entries are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.2.3.BIN", "Quorvel.exe.tmp"}));
  // With the next counted operation set to fail, both discards must still succeed, including the
  // one for a name that does not exist.
  platform::FailFileOperationsAfter(0);
  EXPECT_TRUE(platform::DiscardFile(folder / "Quorvel.exe.tmp"));
  EXPECT_TRUE(platform::DiscardFile(folder / "absent"));
  platform::FailFileOperationsAfter(-1);
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"1.2.3.BIN"});
  // A missing folder gives an empty list, so a caller cannot tell it from an empty folder by the
  // result.
  EXPECT_TRUE(platform::FolderEntries(folder / "missing").empty());
}

}  // namespace
