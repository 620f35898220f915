/*
 * Processes, threads and processor placement.
 *
 * The only place where the updater asks the operating system about running
 * processes, moves itself between processors or changes its scheduling
 * priority. Nothing here reports errors beyond a boolean: the callers treat a
 * refused request as "carry on as before".
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Executable file names (no path) of every process running now, this one
// included. Returns false when the process list cannot be read.
bool SnapshotProcessNames(std::vector<std::string>& names);

// Number of processors the system has online.
unsigned OnlineProcessorCount();

// Processor affinity of the calling thread, as a mask of processors 0 to 31.
// Threads started later inherit it, so setting it on the main thread before
// any other thread exists places the whole process.
uint32_t ReadAffinityMask();
// Restricts the calling thread to the processors of the mask. A mask of 0, or
// one naming no processor of the system, is refused (false) and nothing changes.
bool WriteAffinityMask(uint32_t mask);

// Restricts the calling thread to the one processor numbered `processor`,
// whatever its number (the mask above reaches only processors 0 to 31). False,
// and nothing changes, when the system has no such processor online.
bool PinToProcessor(unsigned processor);

// What RaiseToHighestPriority changed, so that it can be put back. Its words
// belong to the backend (a scheduling policy, priority and niceness on Linux;
// a priority class and a thread priority on Windows).
struct SavedPriority {
  int32_t words[4] = {};
};
// Raises the calling thread to the highest priority the system grants
// (real-time where permitted, else as high as permitted) and returns what it
// replaced.
SavedPriority RaiseToHighestPriority();
// Puts back what RaiseToHighestPriority replaced.
void RestorePriority(const SavedPriority& saved);

// Runs `body` on a new thread with the default stack size; the thread is never
// joined. Returns false when no thread could be started.
bool StartDetachedThread(std::function<void()> body);

// Ends the process at once with `exitCode`. Standard output and standard
// error are flushed first; no destructor of process-wide state runs and no
// thread is waited for, so a thread still running never meets state torn
// down under it.
[[noreturn]] void EndProcess(int exitCode);

}  // namespace platform
