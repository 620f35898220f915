/*
 * Linux processes, threads and processor placement.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

namespace {

// A /proc/PID/stat line is far shorter: the name is at most 15 bytes, and the
// fields up to the start time are 22 numbers of at most 20 digits.
constexpr size_t STAT_LINE_SIZE = 1024;
// Fields of /proc/PID/stat after the name, counted from the state (field 3):
// the start time is field 22.
constexpr int STATE_FIELD = 0;
constexpr int START_TIME_FIELD = 22 - 3;

// Fills `entry` from one /proc/PID/stat line: the name is the text between
// the first '(' and the last ')', which may itself hold parentheses and
// spaces; the fields after it are separated by single spaces.
bool ParseStatLine(const char* line, ProcessEntry& entry) {
  const char* open = std::strchr(line, '(');
  const char* close = std::strrchr(line, ')');
  if (open == nullptr || close == nullptr || close < open) {
    return false;
  }
  entry.name.assign(open + 1, close);
  const char* field = close + 1;
  for (int index = 0; index <= START_TIME_FIELD; ++index) {
    while (*field == ' ') {
      ++field;
    }
    if (*field == '\0') {
      return false;
    }
    if (index == STATE_FIELD) {
      // Z: a zombie; X (x in old kernels): being taken down.
      entry.exited = *field == 'Z' || *field == 'X' || *field == 'x';
    } else if (index == START_TIME_FIELD) {
      char* end = nullptr;
      entry.startTime = std::strtoull(field, &end, 10);
      return end != field;
    }
    while (*field != ' ' && *field != '\0') {
      ++field;
    }
  }
  return false;
}

bool ReadStatEntry(const char* pid, ProcessEntry& entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) {
    return false;  // the process ended between listing and reading
  }
  char line[STAT_LINE_SIZE];
  size_t length = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  line[length] = '\0';
  entry.id = static_cast<uint32_t>(std::strtoul(pid, nullptr, 10));
  return ParseStatLine(line, entry);
}

bool IsPidName(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (const char* p = name; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
      return false;
    }
  }
  return true;
}

volatile std::sig_atomic_t closeRequestCaught = 0;

void RecordCloseRequest(int /*signal*/) { closeRequestCaught = 1; }

}  // namespace

bool SnapshotProcesses(std::vector<ProcessEntry>& processes) {
  processes.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return false;
  }
  ProcessEntry entry;
  while (const dirent* item = readdir(proc)) {
    if (IsPidName(item->d_name) && ReadStatEntry(item->d_name, entry)) {
      processes.push_back(entry);
    }
  }
  closedir(proc);
  return true;
}

uint32_t CurrentProcessId() {
  // /proc may belong to another process namespace than the caller's own
  // getpid(); /proc/self names this process the way the snapshot lists it.
  char target[32];
  ssize_t length = readlink("/proc/self", target, sizeof target - 1);
  if (length > 0) {
    target[length] = '\0';
    if (IsPidName(target)) {
      return static_cast<uint32_t>(std::strtoul(target, nullptr, 10));
    }
  }
  return static_cast<uint32_t>(getpid());
}

void CatchCloseRequests() {
  struct sigaction action {};
  action.sa_handler = RecordCloseRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

bool CloseRequested() { return closeRequestCaught != 0; }

unsigned OnlineProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

uint32_t ReadAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 0;
  }
  uint32_t mask = 0;
  for (unsigned cpu = 0; cpu < 32; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      mask |= uint32_t{1} << cpu;
    }
  }
  return mask;
}

bool WriteAffinityMask(uint32_t mask) {
  if (mask == 0) {
    return false;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned cpu = 0; cpu < 32; ++cpu) {
    if ((mask >> cpu) & 1) {
      CPU_SET(cpu, &set);
    }
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool PinToProcessor(unsigned processor) {
  // Far beyond any processor number the kernel hands out (CONFIG_NR_CPUS is
  // at most 8192); refusing here keeps the set's allocation small.
  constexpr unsigned PROCESSOR_NUMBER_LIMIT = 8192;
  if (processor >= PROCESSOR_NUMBER_LIMIT) {
    return false;
  }
  cpu_set_t* set = CPU_ALLOC(processor + 1);
  if (set == nullptr) {
    return false;
  }
  size_t setSize = CPU_ALLOC_SIZE(processor + 1);
  CPU_ZERO_S(setSize, set);
  CPU_SET_S(processor, setSize, set);
  bool pinned = sched_setaffinity(0, setSize, set) == 0;
  CPU_FREE(set);
  return pinned;
}

SavedPriority RaiseToHighestPriority() {
  // The words: policy, real-time priority, niceness.
  SavedPriority saved;
  sched_param param{};
  int policy = sched_getscheduler(0);
  saved.words[0] = policy < 0 ? SCHED_OTHER : policy;
  if (sched_getparam(0, &param) == 0) {
    saved.words[1] = param.sched_priority;
  }
  errno = 0;
  int niceness = getpriority(PRIO_PROCESS, 0);
  saved.words[2] = errno == 0 ? niceness : 0;

  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) {
    return saved;
  }
  // Not permitted: take the lowest niceness this user may have.
  rlimit limit{};
  int lowest = 0;
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    lowest = 20 - static_cast<int>(limit.rlim_cur);
  }
  for (int candidate = -20; candidate <= lowest; ++candidate) {
    if (setpriority(PRIO_PROCESS, 0, candidate) == 0) {
      break;
    }
  }
  return saved;
}

void RestorePriority(const SavedPriority& saved) {
  sched_param param{};
  param.sched_priority = saved.words[1];
  sched_setscheduler(0, saved.words[0], &param);
  setpriority(PRIO_PROCESS, 0, saved.words[2]);
}

bool StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void EndProcess(int exitCode) {
  std::fflush(nullptr);
  _exit(exitCode);
}

}  // namespace platform
