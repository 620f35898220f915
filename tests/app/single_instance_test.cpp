/*
 * The single-instance rule: judged on fed-in process lists (a table), and on
 * the real Update.exe beside processes of the same name.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "test_config.h"

namespace {

using platform::ProcessEntry;
using test_support::ChildProcess;
using test_support::TempDir;

constexpr uint32_t SELF = 500;
constexpr uint64_t SELF_START = 1000;

// The name defaults to the exact one the rule looks for, so rows built with this differ only in
// id, start and whether the process has ended.
ProcessEntry Updater(uint32_t id, uint64_t start, bool exited = false) {
  return ProcessEntry{"Update.exe", id, start, exited};
}

struct RuleCase {
  const char* name;
  std::vector<ProcessEntry> others;  // besides this updater (id 500, start 1000)
  bool goesOn;
};

// The earlier start wins and the id only breaks a tie: 900 started at 999 beats this updater in
// spite of its higher id, and 400 started at 1001 loses in spite of its lower one. The entries
// with other names all started at 10, so counting any of them would turn that row's answer round.
const RuleCase RULE_CASES[] = {
    {"Alone", {}, true},
    {"OtherNamesDoNotCount",
     {{"update.exe", 1, 10, false}, {"Update.exe.bak", 2, 10, false}, {"Quorvel.exe", 3, 10, false}},
     true},
    {"AnOlderUpdaterRuns", {Updater(900, 999)}, false},
    {"AYoungerUpdaterStarted", {Updater(400, 1001)}, true},
    // Started in the same clock tick: the lower id is the older.
    {"SameStartLowerId", {Updater(499, SELF_START)}, false},
    {"SameStartHigherId", {Updater(501, SELF_START)}, true},
    // Ended but not yet reaped by its parent: it runs nothing.
    {"AnOlderOneHasExited", {Updater(900, 10, true)}, true},
    {"ExitedAndLive", {Updater(900, 10, true), Updater(901, 20)}, false},
    {"ManyStartedTogether", {Updater(501, SELF_START), Updater(502, SELF_START + 1), Updater(503, SELF_START)}, true},
};

class SingleInstanceRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SingleInstanceRule, OnlyTheOldestLiveUpdaterGoesOn) {
  std::vector<ProcessEntry> snapshot = GetParam().others;
  // This updater is put last in the list, so an answer taken from the position in the list would
  // fail the rows.
  snapshot.push_back(Updater(SELF, SELF_START));
  EXPECT_EQ(IsOldestUpdater(snapshot, SELF), GetParam().goesOn);
}

// The row names become part of the test names, where GoogleTest takes only letters, digits and
// underscores; hence no spaces in them.
INSTANTIATE_TEST_SUITE_P(Snapshots, SingleInstanceRule, ::testing::ValuesIn(RULE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Of updaters started together exactly one goes on, whichever of them looks.
TEST(SingleInstanceRuleOverAll, ExactlyOneOfAGroupGoesOn) {
  // Process 1 is the oldest but has ended, so 9, started at 299, is the one to go on. 7 and 3
  // share start 300 and both lose to it.
  const std::vector<ProcessEntry> group = {Updater(7, 300), Updater(3, 300), Updater(9, 299),
                                           Updater(2, 301), Updater(1, 250, true)};
  int goingOn = 0;
  for (const ProcessEntry& process : group) {
    if (!process.exited && IsOldestUpdater(group, process.id)) {
      ++goingOn;
      EXPECT_EQ(process.id, 9u);
    }
  }
  EXPECT_EQ(goingOn, 1);
}

TEST(SingleInstanceRuleOverAll, AListWithoutThisProcessCannotBeJudged) {
  // The list holds another live updater but not this process, and the answer is still to go on.
  EXPECT_TRUE(IsOldestUpdater({Updater(1, 1)}, SELF));
}

TEST(SingleInstance, SecondUpdaterExitsAtOnceAndTouchesNothing) {
  TempDir sleeperFolder, installFolder;
  ChildProcess running;
  ASSERT_TRUE(test_support::StartSleeperNamed(running, sleeperFolder.path(), "Update.exe", 30));
  test_support::WriteFileBytes(installFolder / "config.cfg", {1, 2, 3});
  auto written = std::filesystem::last_write_time(installFolder / "config.cfg");

  ChildProcess updater;
  ASSERT_TRUE(updater.Start(std::string(test_config::kBinDir) + "/Update.exe", {"ignored"},
                            installFolder.path(), {"SDL_VIDEODRIVER=offscreen"}));
  // An updater that went on would open its window and stay until it is
  // closed; one that steps aside ends by itself.
  int exitCode = -1;
  ASSERT_TRUE(updater.WaitForExit(10000, exitCode)) << "it did not step aside";
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(test_support::ListFolder(installFolder.path()), std::vector<std::string>{"config.cfg"});
  EXPECT_EQ(test_support::ReadFileBytes(installFolder / "config.cfg"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::filesystem::last_write_time(installFolder / "config.cfg"), written);
}

}  // namespace
