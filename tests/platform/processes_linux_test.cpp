/*
 * Processes on Linux: a child that has ended unreaped is listed as exited,
 * SIGTERM and SIGINT become close requests once caught, affinity belongs to
 * a thread and is inherited by the threads it starts, real-time scheduling
 * where permitted.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/processes.h"
#include "process_entries.h"
#include "support/test_support.h"

namespace {

using process_entries::EntryOf;
using test_support::ChildProcess;
using test_support::TempDir;

TEST(LinuxProcessSnapshot, ListsThisProcessUnderItsPid) {
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
}

// A child that has ended but is not yet reaped is listed as exited; one
// started later has a later (or, within one clock tick, equal) start time.
TEST(ProcessSnapshot, MarksExitedProcessesAndOrdersStarts) {
  TempDir folder;
  ChildProcess ended, running;
  ASSERT_TRUE(test_support::StartSleeperNamed(ended, folder.path(), "ended-sleeper", 0));
  auto zombie = EntryOf(static_cast<uint32_t>(ended.pid()),
                        [](const auto& process) { return process.exited; });
  ASSERT_TRUE(zombie.has_value()) << "an unreaped child shows as exited";
  EXPECT_EQ(zombie->name, "ended-sleeper");

  platform::SleepMilliseconds(30);  // a few clock ticks
  ASSERT_TRUE(test_support::StartSleeperNamed(running, folder.path(), "live-sleeper", 30));
  auto live = EntryOf(static_cast<uint32_t>(running.pid()),
                      [](const auto& process) { return process.name == "live-sleeper"; });
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(live->exited);
  EXPECT_GT(live->startTime, zombie->startTime);
  auto self = EntryOf(platform::CurrentProcessId(), [](const auto&) { return true; });
  ASSERT_TRUE(self.has_value());
  EXPECT_LE(self->startTime, zombie->startTime) << "this process started before its children";
}

// Caught from the first line of main: SIGTERM and SIGINT no longer end the
// process, they are recorded. Run in a child so that this process keeps its
// own handlers.
TEST(CloseRequests, AreRecordedInsteadOfEndingTheProcess) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::CatchCloseRequests();
      bool before = platform::CloseRequested();
      std::raise(signalNumber);
      _exit(!before && platform::CloseRequested() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Affinity is per thread on Linux; each test runs its moves on a thread of its
// own so the test runner's main thread keeps its placement.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

TEST(Affinity, PinsToOneProcessorAndBack) {
  OnFreshThread([] {
    uint32_t original = platform::ReadAffinityMask();
    ASSERT_NE(original, 0u);
    uint32_t lowest = original & (~original + 1);
    ASSERT_TRUE(platform::WriteAffinityMask(lowest));
    EXPECT_EQ(platform::ReadAffinityMask(), lowest);
    EXPECT_EQ(sched_getcpu(), std::countr_zero(lowest));
    ASSERT_TRUE(platform::WriteAffinityMask(original));
    EXPECT_EQ(platform::ReadAffinityMask(), original);
  });
}

TEST(Affinity, RefusesMasksWithoutAProcessor) {
  OnFreshThread([] {
    uint32_t original = platform::ReadAffinityMask();
    EXPECT_FALSE(platform::WriteAffinityMask(0));
    if (platform::OnlineProcessorCount() < 32) {
      EXPECT_FALSE(platform::WriteAffinityMask(uint32_t{1} << 31));
    }
    EXPECT_EQ(platform::ReadAffinityMask(), original);
  });
}

TEST(Affinity, IsInheritedByLaterThreads) {
  OnFreshThread([] {
    uint32_t original = platform::ReadAffinityMask();
    uint32_t lowest = original & (~original + 1);
    ASSERT_TRUE(platform::WriteAffinityMask(lowest));
    uint32_t seen = 0;
    std::thread([&] { seen = platform::ReadAffinityMask(); }).join();
    EXPECT_EQ(seen, lowest);
  });
}

TEST(Affinity, PinsToOneProcessorByNumber) {
  OnFreshThread([] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) {
        continue;
      }
      ASSERT_TRUE(platform::PinToProcessor(static_cast<unsigned>(cpu)));
      cpu_set_t pinned;
      CPU_ZERO(&pinned);
      ASSERT_EQ(sched_getaffinity(0, sizeof pinned, &pinned), 0);
      EXPECT_EQ(CPU_COUNT(&pinned), 1);
      EXPECT_TRUE(CPU_ISSET(cpu, &pinned));
      EXPECT_EQ(sched_getcpu(), cpu);
    }
    // Numbers with no processor behind them are refused and change nothing.
    uint32_t before = platform::ReadAffinityMask();
    EXPECT_FALSE(platform::PinToProcessor(8191));
    EXPECT_FALSE(platform::PinToProcessor(1u << 20));
    EXPECT_EQ(platform::ReadAffinityMask(), before);
  });
}

// The thread's scheduling as Linux reports it.
struct Scheduling {
  int policy = 0;
  int priority = 0;
  int niceness = 0;
};

Scheduling ReadScheduling() {
  Scheduling state;
  sched_param param{};
  state.policy = sched_getscheduler(0);
  if (sched_getparam(0, &param) == 0) {
    state.priority = param.sched_priority;
  }
  errno = 0;
  state.niceness = getpriority(PRIO_PROCESS, 0);
  return state;
}

TEST(Scheduling, RaiseThenRestoreLeavesTheThreadAsItWas) {
  OnFreshThread([] {
    Scheduling before = ReadScheduling();
    platform::SavedPriority saved = platform::RaiseToHighestPriority();
    Scheduling raised = ReadScheduling();
    bool higher = raised.policy == SCHED_FIFO || raised.niceness < before.niceness ||
                  before.niceness == -20;
    if (getuid() == 0) {
      EXPECT_TRUE(higher) << "root may always raise its priority";
    }
    platform::RestorePriority(saved);
    Scheduling after = ReadScheduling();
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.priority, before.priority);
    EXPECT_EQ(after.niceness, before.niceness);
  });
}

}  // namespace
