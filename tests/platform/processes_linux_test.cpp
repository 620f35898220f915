/*
 * Placement and priority on Linux: affinity belongs to a thread and is
 * inherited by the threads it starts; real-time scheduling where permitted.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <thread>

#include "platform/processes.h"

namespace {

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
