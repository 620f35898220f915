/*
 * Processes on Windows: start times from the process's creation time, so a
 * later process sorts later; affinity belongs to the process, so a mask set
 * on one thread places every thread, those started later included; the
 * priority class and the thread's priority come back as they were.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/processes.h"
#include "process_entries.h"
#include "support/test_support.h"

namespace {

TEST(Win32ProcessSnapshot, ALaterProcessStartsLaterAndRuns) {
  test_support::TempDir folder;
  test_support::ChildProcess child;
  ASSERT_TRUE(test_support::StartSleeperNamed(child, folder.path(), "later-sleeper.exe", 30));
  // Both snapshots are taken while the child still sleeps, since it is started with 30 and only
  // goes away with the fixture objects at the end of the test.
  auto self = process_entries::EntryOf(platform::CurrentProcessId(), [](const auto&) { return true; });
  auto later = process_entries::EntryOf(static_cast<uint32_t>(child.pid()), [](const auto&) { return true; });
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->name, "later-sleeper.exe");
  EXPECT_GT(self->startTime, 0u);
  // The comparison is strict: this process was already running when it started the child, so equal
  // start times count as a failure too.
  EXPECT_GT(later->startTime, self->startTime);
  EXPECT_FALSE(later->exited);
  EXPECT_FALSE(self->exited);
}

// Asks Windows directly instead of going through platform, so the tests compare what the platform
// calls did with an independent reading. The system mask is fetched only because the call wants a
// place for it.
DWORD_PTR ProcessMask() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  return process;
}

// Puts the process's placement back after each test.
class Win32Placement : public ::testing::Test {
protected:
  ~Win32Placement() override { SetProcessAffinityMask(GetCurrentProcess(), original_); }
  // Initialised while the fixture is constructed, before the test body can change the mask. Each
  // test gets its own fixture, so each one restores the mask it started with.
  const DWORD_PTR original_ = ProcessMask();
};

TEST_F(Win32Placement, AMaskSetOnOneThreadPlacesTheWholeProcess) {
  const uint32_t original = platform::ReadAffinityMask();
  ASSERT_NE(original, 0u);
  // Isolates the lowest set bit, because adding 1 to the complement negates the value: 0b1100
  // gives 0b0100. Taking the bit from the current mask guarantees a processor this process may
  // use, and the check above keeps it from being 0.
  const uint32_t lowest = original & (~original + 1);
  // The writing thread has ended before the mask is read back, so what is seen below cannot be a
  // setting of that thread alone. A failed assertion here leaves only the lambda; the checks after
  // it still run.
  std::thread([lowest] { ASSERT_TRUE(platform::WriteAffinityMask(lowest)); }).join();
  EXPECT_EQ(ProcessMask(), DWORD_PTR{lowest});
  uint32_t seen = 0;
  std::thread([&seen] { seen = platform::ReadAffinityMask(); }).join();
  EXPECT_EQ(seen, lowest);
}

TEST_F(Win32Placement, RefusesMasksAndNumbersWithoutAProcessor) {
  const uint32_t before = platform::ReadAffinityMask();
  EXPECT_FALSE(platform::WriteAffinityMask(0));
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  // Bit 31 stands for the 32nd processor, so it is a wrong choice only on machines with fewer;
  // elsewhere both calls could rightly succeed.
  if (info.dwNumberOfProcessors < 32) {
    EXPECT_FALSE(platform::WriteAffinityMask(uint32_t{1} << 31));
    EXPECT_FALSE(platform::PinToProcessor(31));
  }
  // 64 is the first number past the widest mask. Shifting a 64-bit value that far is undefined in
  // C++, so such numbers have to be turned down by comparison, not by the shifted result.
  EXPECT_FALSE(platform::PinToProcessor(64));
  EXPECT_FALSE(platform::PinToProcessor(1u << 20));
  EXPECT_EQ(platform::ReadAffinityMask(), before);
}

TEST_F(Win32Placement, PinsToEachProcessorByNumber) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  // The cap of 64 keeps the shift in the expectation below within a 64-bit mask. Each pin must
  // replace the previous one: after processor 0 the mask is 0b01, after processor 1 it is 0b10,
  // not 0b11.
  for (unsigned processor = 0; processor < info.dwNumberOfProcessors && processor < 64; ++processor) {
    SCOPED_TRACE(processor);
    ASSERT_TRUE(platform::PinToProcessor(processor));
    EXPECT_EQ(ProcessMask(), DWORD_PTR{1} << processor);
  }
}

TEST(Win32Priority, RaiseThenRestoreLeavesClassAndThreadAsTheyWere) {
  const DWORD classBefore = GetPriorityClass(GetCurrentProcess());
  const int threadBefore = GetThreadPriority(GetCurrentThread());
  platform::SavedPriority saved = platform::RaiseToHighestPriority();
  const DWORD raisedClass = GetPriorityClass(GetCurrentProcess());
  // Windows grants the realtime class only to a process with the privilege to raise scheduling
  // priority and otherwise settles for high, so either result is accepted.
  EXPECT_TRUE(raisedClass == REALTIME_PRIORITY_CLASS || raisedClass == HIGH_PRIORITY_CLASS) << raisedClass;
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
  platform::RestorePriority(saved);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), classBefore);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), threadBefore);
}

}  // namespace
