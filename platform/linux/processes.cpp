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
#include <cstdio>
#include <cstring>
#include <thread>

namespace platform {

namespace {

// The process name of /proc/PID/stat: the text between the first '(' and the
// last ')', which may itself contain parentheses and spaces.
bool ReadStatName(const char* pid, std::string& name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) {
    return false;  // the process ended between listing and reading
  }
  char line[512];
  size_t length = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  line[length] = '\0';
  const char* open = std::strchr(line, '(');
  const char* close = std::strrchr(line, ')');
  if (open == nullptr || close == nullptr || close < open) {
    return false;
  }
  name.assign(open + 1, close);
  return true;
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

}  // namespace

bool SnapshotProcessNames(std::vector<std::string>& names) {
  names.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return false;
  }
  std::string name;
  while (const dirent* entry = readdir(proc)) {
    if (IsPidName(entry->d_name) && ReadStatName(entry->d_name, name)) {
      names.push_back(name);
    }
  }
  closedir(proc);
  return true;
}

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
