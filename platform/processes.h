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

// One process of a snapshot.
struct ProcessEntry {
  std::string name;        // executable file name, no path
  uint32_t id = 0;         // process id, as CurrentProcessId() gives this one's
  // When the process started, in the backend's units (clock ticks since boot
  // on Linux, 100 ns units on Windows): later starts are larger. Compare it
  // only between entries of one snapshot.
  uint64_t startTime = 0;
  // The process has ended but is still listed (a zombie not yet reaped by its
  // parent, or one in the middle of being taken down).
  bool exited = false;
};

// Every process listed now, this one included. False when the list cannot be
// read. A process that ends while the list is read may be missing from it.
bool SnapshotProcesses(std::vector<ProcessEntry>& processes);

// This process's id as SnapshotProcesses lists it.
uint32_t CurrentProcessId();

// From now on a close request that reaches the process from outside any
// window (SIGTERM and SIGINT on Linux) no longer ends it but is only
// recorded: CloseRequested() turns true, and the graphics kit's window
// counts it as a close. Called first thing in main, so that a request in the
// first moments ends the process the way a closed window does (exit code 0,
// at a point where nothing is half done); Update.exe on Linux calls it even
// before the libraries' initialisers run (platform/linux/early_close.cpp).
void CatchCloseRequests();
// True once CatchCloseRequests has caught a close request.
bool CloseRequested();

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
