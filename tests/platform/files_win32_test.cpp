/*
 * Files on Windows: what the Win32 backend adds to the portable promises.
 * Paths are UTF-8 and reach the wide-character calls whole; a name held
 * open by another program without sharing (a scanner) is renamed once it
 * is let go; a running executable cannot be replaced or removed but can be
 * renamed aside; a second name is a hard link, but a copy for a running
 * program's file, which could never lose a second name while it runs; a
 * folder is never a work file or a kept file.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "support/test_support.h"

namespace {

using test_support::ReadFileBytes;
using test_support::TempDir;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::wstring Wide(const std::string& utf8) {
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

TEST(Win32Files, Utf8NamesReachTheSystemWhole) {
  TempDir folder;
  const std::string name = "\xE6\x9B\xB4\xE6\x96\xB0.cfg";  // 更新.cfg
  ASSERT_TRUE(platform::ReplaceFileAtomically(folder / name, "abc", 3));
  EXPECT_NE(GetFileAttributesW(Wide(folder / name).c_str()), INVALID_FILE_ATTRIBUTES) << "the wide name exists";
  EXPECT_EQ(platform::FolderEntries(folder.path()), std::vector<std::string>{name});
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(platform::ReadWholeFile(folder / name, bytes, 10));
  EXPECT_EQ(bytes, Bytes("abc"));
}

TEST(Win32Files, AFolderIsNeitherAWorkFileNorAKeptFile) {
  TempDir folder;
  ASSERT_TRUE(CreateDirectoryW(Wide(folder / "a-folder").c_str(), nullptr));
  platform::File file;
  EXPECT_FALSE(file.Open(folder / "a-folder", platform::File::Mode::CreateWrite));
  EXPECT_FALSE(file.Open(folder / "a-folder", platform::File::Mode::ReopenKept));
  EXPECT_NE(GetFileAttributesW(Wide(folder / "a-folder").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32Files, ASecondNameIsAHardLink) {
  TempDir folder;
  test_support::WriteFileBytes(folder / "Quorvel.exe", Bytes("program"));
  ASSERT_TRUE(platform::LinkOrCopyFile(folder / "Quorvel.exe", folder / "prev.pending"));
  HANDLE file = CreateFileW(Wide(folder / "prev.pending").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  CloseHandle(file);
  EXPECT_EQ(info.nNumberOfLinks, 2u);
}

// A scanner opens a new file without letting anyone delete or rename it,
// and lets go a moment later: the rename waits for it instead of failing.
TEST(Win32Files, ARenameWaitsForAFileHeldWithoutSharing) {
  TempDir folder;
  test_support::WriteFileBytes(folder / "Quorvel.exe.tmp", Bytes("new"));
  HANDLE held = CreateFileW(Wide(folder / "Quorvel.exe.tmp").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(MoveFileExW(Wide(folder / "Quorvel.exe.tmp").c_str(), Wide(folder / "Quorvel.exe").c_str(), 0))
      << "the system refuses while the file is held";
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  std::thread scanner([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseHandle(held);
  });
  EXPECT_TRUE(platform::RenameFile(folder / "Quorvel.exe.tmp", folder / "Quorvel.exe"));
  scanner.join();
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), Bytes("new"));
}

// What the install's commit relies on while Quorvel.exe runs.
TEST(Win32Files, ARunningExecutableCanOnlyBeRenamedAside) {
  TempDir folder;
  test_support::ChildProcess running;
  ASSERT_TRUE(test_support::StartSleeperNamed(running, folder.path(), "Quorvel.exe", 30));
  for (int i = 0; i < 200 && !running.IsRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mapped by its loader
  const std::vector<uint8_t> program = ReadFileBytes(folder / "Quorvel.exe");
  test_support::WriteFileBytes(folder / "Quorvel.exe.tmp", Bytes("the new program"));

  EXPECT_FALSE(platform::RenameFile(folder / "Quorvel.exe.tmp", folder / "Quorvel.exe"))
      << "a mapped executable cannot be replaced";
  EXPECT_FALSE(platform::RemoveFile(folder / "Quorvel.exe")) << "nor removed";
  ASSERT_TRUE(platform::RenameFile(folder / "Quorvel.exe", folder / "prev")) << "but renamed aside";
  ASSERT_TRUE(platform::RenameFile(folder / "Quorvel.exe.tmp", folder / "Quorvel.exe"));
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), Bytes("the new program"));
  EXPECT_EQ(ReadFileBytes(folder / "prev"), program);
  EXPECT_TRUE(running.IsRunning());
}

TEST(Win32Files, ARunningProgramsSecondNameIsACopyThatCanGoAgain) {
  TempDir folder;
  test_support::ChildProcess running;
  ASSERT_TRUE(test_support::StartSleeperNamed(running, folder.path(), "Quorvel.exe", 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mapped by its loader
  ASSERT_TRUE(platform::LinkOrCopyFile(folder / "Quorvel.exe", folder / "prev.pending"));
  EXPECT_EQ(ReadFileBytes(folder / "prev.pending"), ReadFileBytes(folder / "Quorvel.exe"));
  HANDLE file = CreateFileW(Wide(folder / "prev.pending").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  CloseHandle(file);
  EXPECT_EQ(info.nNumberOfLinks, 1u) << "a file of its own";
  EXPECT_TRUE(platform::DiscardFile(folder / "prev.pending"));
  EXPECT_TRUE(running.IsRunning());
}

}  // namespace
