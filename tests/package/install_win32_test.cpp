/*
 * Installing while Quorvel.exe runs, on Windows: the running program's file
 * cannot be replaced, so the commit moves it aside, and it ends as prev; a
 * scanner holding the new file for a moment only delays the commit.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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

// Each test gets its own folder in which Quorvel.exe is a live child process, and works from
// inside it because the install uses relative paths. SetUp records the program's bytes, the test
// replaces the file, and ExpectReplacedWhileRunning then looks for those bytes in prev.
class RunningApplication : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    ASSERT_TRUE(test_support::StartSleeperNamed(running, folder.path(), "Quorvel.exe", 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mapped by its loader
    runningProgram = ReadFileBytes(folder / "Quorvel.exe");
    // These bytes differ from the running program's, so prev passes the later check only if the
    // commit really replaced it.
    test_support::WriteFileBytes(folder / "prev", {'o', 'l', 'd'});
  }
  // Windows does not delete a folder that is a process's current one, so the test leaves it before
  // the destructor of folder runs.
  void TearDown() override { std::filesystem::current_path(saved_); }

  void ExpectReplacedWhileRunning(const Bytes& application) {
    EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), application);
    EXPECT_EQ(ReadFileBytes(folder / "prev"), runningProgram) << "the running program is kept as prev";
    EXPECT_EQ(ListFolder(folder.path()), (Names{"Quorvel.exe", "prev"}));
    EXPECT_TRUE(running.IsRunning()) << "the install never stops the application";
  }

  TempDir folder;
  test_support::ChildProcess running;
  Bytes runningProgram;

private:
  std::filesystem::path saved_;
};

TEST_F(RunningApplication, APackageReplacesItAndItBecomesPrev) {
  const Bytes application = install_fixture::VersionA();
  const Bytes package = install_fixture::Package(application);
  ASSERT_TRUE(InstallPackage(package.data(), static_cast<uint32_t>(package.size()), {1, 2, 4}));
  // A successful commit holds back the process's end until the caller releases it.
  ReleaseProcessEnd();
  ExpectReplacedWhileRunning(application);
}

TEST_F(RunningApplication, APushedExecutableReplacesItToo) {
  const Bytes application = install_fixture::VersionB();
  test_support::WriteFileBytes(folder / "0.0.0.BIN", application);
  ASSERT_TRUE(InstallPushedPackage(PUSHED_PACKAGE_PATH));
  ReleaseProcessEnd();
  ExpectReplacedWhileRunning(application);
}

// A scanner opens the new file without sharing and lets go a moment later.
TEST_F(RunningApplication, AScannerHoldingTheNewFileOnlyDelaysTheCommit) {
  const Bytes application = install_fixture::Application(9, 5000);
  test_support::WriteFileBytes(folder / "Quorvel.exe.tmp", application);
  // Without FILE_SHARE_DELETE in the share mode, Windows refuses to rename the file while this
  // handle is open, so the commit can succeed only after CloseHandle, about 300 ms later.
  HANDLE held = CreateFileW(L"Quorvel.exe.tmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread scanner([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  const bool committed = CommitStagedApplication();
  // Joined before the assertion: a failed ASSERT_TRUE returns from the test, and destroying a
  // std::thread that is still joinable ends the whole process.
  scanner.join();
  ASSERT_TRUE(committed);
  ReleaseProcessEnd();
  ExpectReplacedWhileRunning(application);
}

}  // namespace
