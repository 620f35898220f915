/*
 * The platform's processes on every system: the process snapshot and
 * detached threads. Placement, priority and close requests act on different
 * things per system (a thread on Linux, the process on Windows; signals or
 * console events) and are tested per system (processes_linux_test.cpp,
 * processes_win32_test.cpp).
 */
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "process_entries.h"
#include "support/test_support.h"

namespace {

using process_entries::EntryOf;
using test_support::ChildProcess;
using test_support::TempDir;

TEST(ProcessSnapshot, SeesChildrenByExactExecutableName) {
  // Two folders: where file names ignore case, the two names are one file.
  // Each child is found by its own id. (Not named Update.exe: a test that is
  // not in a world of its own must not make an updater step aside.)
  TempDir folder, otherFolder;
  ChildProcess exact, lower;
  ASSERT_TRUE(test_support::StartSleeperNamed(exact, folder.path(), "Sleeper.exe", 30));
  ASSERT_TRUE(test_support::StartSleeperNamed(lower, otherFolder.path(), "sleeper.exe", 30));
  auto named = [](const char* name) {
    return [name](const platform::ProcessEntry& entry) { return entry.name == name; };
  };
  EXPECT_TRUE(EntryOf(static_cast<uint32_t>(exact.pid()), named("Sleeper.exe")).has_value());
  EXPECT_TRUE(EntryOf(static_cast<uint32_t>(lower.pid()), named("sleeper.exe")).has_value());
}

TEST(ProcessSnapshot, IncludesThisProcessUnderItsOwnId) {
  auto entry = process_entries::EntryOf(platform::CurrentProcessId(), [](const auto&) { return true; });
  ASSERT_TRUE(entry.has_value());
  // "platform_tests", or "platform_tests.exe" where executables say so.
  EXPECT_EQ(entry->name.rfind("platform_tests", 0), 0u) << entry->name;
  EXPECT_FALSE(entry->exited);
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
