/*
 * When the process may end.
 *
 * A close request (the window closed, SIGTERM, SIGINT) ends the process with
 * exit code 0 wherever its threads stand. Every file the run writes is
 * replaced whole, so a cut leaves each file old or new. One stretch must not
 * be cut between two files: an install's commit and the settings save that
 * records it. Cut there, the folder would hold the new Quorvel.exe under the
 * old recorded version, and the next run would install that version again.
 * Such a stretch holds the end; the main thread, once the window is closed,
 * waits for the holds to be let go before it ends the process.
 *
 * States: Running -> Ending (once, Close). Invariants:
 *   1. A hold is taken only while Running: once the gate is Ending, Hold
 *      refuses, and the caller must not start its stretch. So nothing that
 *      starts after the close is waited for.
 *   2. Close returns when no hold is left, or after its limit: a stretch
 *      that hangs (a stuck disk) never keeps a closed window's process alive
 *      for more than a few seconds.
 *   3. Holds are counted; each Hold that succeeded is matched by one Release.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// How long a closed updater waits for a held stretch; a commit and a
// settings save take milliseconds.
inline constexpr uint32_t PROCESS_END_HOLD_LIMIT_MILLISECONDS = 5000;

class EndGate {
public:
  // Holds the end for a stretch; false (nothing held) once the gate is Ending.
  bool Hold();
  // Lets go of one hold taken by Hold.
  void Release();
  // Ends the Running state and waits up to `limitMilliseconds` until no hold
  // is left. True when none is left; false when the limit passed first.
  bool Close(uint32_t limitMilliseconds);

private:
  std::mutex lock_;
  std::condition_variable released_;
  int holds_ = 0;
  bool ending_ = false;
};

// The process's gate; never destroyed.
extern EndGate processEnd;

inline bool HoldProcessEnd() { return processEnd.Hold(); }
inline void ReleaseProcessEnd() { processEnd.Release(); }
