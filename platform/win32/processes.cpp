/*
 * Windows processes, threads and processor placement: the Toolhelp process
 * snapshot, the process affinity mask, priority classes, threads started
 * through the C runtime.
 *
 * Affinity on Windows belongs to the process: the mask set here moves every
 * thread of it, and threads started later run under it too, which is what
 * the updater's probe wants from its main thread.
 */
#include "platform/processes.h"

#include <windows.h>
#include <process.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/win32/handle.h"
#include "platform/win32/wide_text.h"

namespace platform {

namespace {

using win32::OwnedHandle;

// The bits of a process affinity mask: processors 0 to 63 (0 to 31 in a
// 32-bit process) of the process's processor group.
constexpr unsigned AFFINITY_BITS = sizeof(DWORD_PTR) * 8;

// Looked up at run time: a 32-bit updater may run on systems that lack
// IsWow64Process (before XP SP2) and must then take GetSystemInfo's count.
using IsWow64ProcessCall = BOOL(WINAPI*)(HANDLE, PBOOL);
using GetNativeSystemInfoCall = void(WINAPI*)(LPSYSTEM_INFO);

template <typename Call>
Call Kernel32Function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) {
    return nullptr;
  }
  // The cast from FARPROC is how every run-time lookup of a function works.
  return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

bool RunsUnderWow64() {
  auto isWow64Process = Kernel32Function<IsWow64ProcessCall>("IsWow64Process");
  BOOL wow64 = FALSE;
  return isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

DWORD_PTR SystemAffinityMask() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? system : 0;
}

// When `process` started (its creation time, 100 ns units since 1601) and
// whether it has ended. A process this one may not open (another user's, a
// protected one) keeps start 0 and counts as running: as far as anyone here
// can tell, it is the oldest.
void ReadStartAndEnd(ProcessEntry& process) {
  OwnedHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, process.id));
  if (!handle.valid()) {
    return;
  }
  FILETIME created{};
  FILETIME ended{};
  FILETIME kernel{};
  FILETIME user{};
  if (GetProcessTimes(handle.get(), &created, &ended, &kernel, &user)) {
    process.startTime = uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
  }
  process.exited = WaitForSingleObject(handle.get(), 0) == WAIT_OBJECT_0;
}

// Close requests from outside any window: the console's Ctrl+C, Ctrl+Break
// and close, the counterparts of SIGINT and SIGTERM. A GUI program has no
// console unless started from one; the handler costs nothing then.
std::atomic<bool> closeRequested{false};

BOOL WINAPI RecordCloseRequest(DWORD event) noexcept {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  closeRequested.store(true);
  return TRUE;
}

// The body of a thread started by StartDetachedThread, owned by the thread.
unsigned __stdcall RunThreadBody(void* context) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
  try {
    (*body)();
  } catch (...) {
    // Nothing may leave a thread's entry; the body reports its own failures.
  }
  return 0;
}

}  // namespace

bool SnapshotProcesses(std::vector<ProcessEntry>& processes) {
  processes.clear();
  OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) {
    return false;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) {
    return false;
  }
  do {
    ProcessEntry process;
    process.name = win32::WideToUtf8(entry.szExeFile);
    process.id = entry.th32ProcessID;
    ReadStartAndEnd(process);
    processes.push_back(std::move(process));
  } while (Process32NextW(snapshot.get(), &entry));
  return true;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

void CatchCloseRequests() { SetConsoleCtrlHandler(RecordCloseRequest, TRUE); }

bool CloseRequested() { return closeRequested.load(); }

unsigned OnlineProcessorCount() {
  SYSTEM_INFO info{};
  auto getNativeSystemInfo = Kernel32Function<GetNativeSystemInfoCall>("GetNativeSystemInfo");
  if (RunsUnderWow64() && getNativeSystemInfo != nullptr) {
    getNativeSystemInfo(&info);
  } else {
    GetSystemInfo(&info);
  }
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

uint32_t ReadAffinityMask() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    return 0;
  }
  return static_cast<uint32_t>(process & 0xFFFFFFFFu);
}

bool WriteAffinityMask(uint32_t mask) {
  // The system refuses a mask outside its own; checking first keeps the
  // refusal free of side effects on every Windows version.
  const DWORD_PTR wanted = mask;
  if (wanted == 0 || (wanted & ~SystemAffinityMask()) != 0) {
    return false;
  }
  return SetProcessAffinityMask(GetCurrentProcess(), wanted) != 0;
}

bool PinToProcessor(unsigned processor) {
  if (processor >= AFFINITY_BITS) {
    return false;
  }
  const DWORD_PTR wanted = DWORD_PTR{1} << processor;
  if ((wanted & SystemAffinityMask()) == 0) {
    return false;
  }
  return SetProcessAffinityMask(GetCurrentProcess(), wanted) != 0;
}

SavedPriority RaiseToHighestPriority() {
  // The words: the process's priority class, the thread's priority.
  SavedPriority saved;
  saved.words[0] = static_cast<int32_t>(GetPriorityClass(GetCurrentProcess()));
  saved.words[1] = GetThreadPriority(GetCurrentThread());
  // Without the right to real time, Windows grants HIGH_PRIORITY_CLASS
  // instead; either way the call does what it may.
  SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  return saved;
}

void RestorePriority(const SavedPriority& saved) {
  // The thread first, then the class: the reverse of raising.
  if (saved.words[1] != THREAD_PRIORITY_ERROR_RETURN) {
    SetThreadPriority(GetCurrentThread(), saved.words[1]);
  }
  if (saved.words[0] != 0) {
    SetPriorityClass(GetCurrentProcess(), static_cast<DWORD>(saved.words[0]));
  }
}

bool StartDetachedThread(std::function<void()> body) {
  auto* owned = new (std::nothrow) std::function<void()>(std::move(body));
  if (owned == nullptr) {
    return false;
  }
  // The C runtime's own start, so that the runtime's per-thread state is set
  // up for the body; the default stack size (0).
  uintptr_t thread = _beginthreadex(nullptr, 0, RunThreadBody, owned, 0, nullptr);
  if (thread == 0) {
    delete owned;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));  // detached: nobody waits for it
  return true;
}

void EndProcess(int exitCode) {
  std::fflush(nullptr);
  // Not ExitProcess: that would still run the runtime's exit handlers and the
  // libraries' detach code while other threads' state is in use.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  // TerminateProcess of the calling process does not return; should it ever,
  // the process still ends here.
  ExitProcess(static_cast<UINT>(exitCode));
}

}  // namespace platform
