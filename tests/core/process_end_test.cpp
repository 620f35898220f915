/*
 * The gate of the process's end: a close waits for the stretches that hold
 * it, refuses new ones, and never waits past its limit.
 */
#include "core/process_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(EndGate, AnUnheldGateClosesAtOnce) {
  EndGate gate;
  EXPECT_TRUE(gate.Close(0));
}

// The worker holds the gate through a commit and the settings save; a close
// that arrives meanwhile returns only after the release, whenever it comes.
TEST(EndGate, ACloseWaitsForTheHeldStretchToBeLetGo) {
  EndGate gate;
  ASSERT_TRUE(gate.Hold());
  std::atomic<bool> saved{false};
  std::atomic<bool> closeStarted{false};
  std::thread worker([&] {
    while (!closeStarted.load()) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the save
    saved = true;
    gate.Release();
  });
  closeStarted = true;
  EXPECT_TRUE(gate.Close(PROCESS_END_HOLD_LIMIT_MILLISECONDS));
  EXPECT_TRUE(saved.load()) << "the close returned before the stretch ended";
  worker.join();
}

TEST(EndGate, NoStretchStartsOnceTheGateIsClosing) {
  EndGate gate;
  EXPECT_TRUE(gate.Close(0));
  EXPECT_FALSE(gate.Hold()) << "a commit must not start after the close";
  EXPECT_TRUE(gate.Close(0)) << "and nothing is held by the refused attempt";
}

// A stretch that never ends (a stuck disk) does not keep the process alive.
TEST(EndGate, ACloseGivesUpOnAStretchThatNeverEnds) {
  EndGate gate;
  ASSERT_TRUE(gate.Hold());
  EXPECT_FALSE(gate.Close(20));
}

TEST(EndGate, HoldsAreCountedUntilEachIsReleased) {
  EndGate gate;
  ASSERT_TRUE(gate.Hold());
  ASSERT_TRUE(gate.Hold());
  gate.Release();
  EXPECT_FALSE(gate.Close(20)) << "one stretch is still held";
  gate.Release();
  EXPECT_TRUE(gate.Close(0));
}

}  // namespace
