/*
 * CPUID and the time-stamp counter through the compiler's intrinsics; memory
 * and the kernel release through sysinfo(2) and uname(2).
 */
#include "platform/cpu.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define QUORVEL_HAS_X86 1
#else
#define QUORVEL_HAS_X86 0
#endif

namespace platform {

namespace {

// Reads a decimal number at `text`, stopping at the first non-digit; false
// when there is no digit or the number does not fit 32 bits.
bool ReadDecimal(const char*& text, uint32_t& value) {
  value = 0;
  const char* start = text;
  while (*text >= '0' && *text <= '9') {
    uint32_t digit = static_cast<uint32_t>(*text - '0');
    if (value > (UINT32_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
    ++text;
  }
  return text != start;
}

}  // namespace

CpuidResult Cpuid(uint32_t leaf) {
  CpuidResult result;
#if QUORVEL_HAS_X86
  // __cpuid, not __get_cpuid: the latter refuses leaves above the maximum,
  // and the caller decides that itself from leaf 0 and 0x80000000.
  __cpuid(leaf, result.eax, result.ebx, result.ecx, result.edx);
#else
  (void)leaf;
#endif
  return result;
}

uint64_t ReadTimeStampCounter() {
#if QUORVEL_HAS_X86
  return __rdtsc();
#else
  return 0;
#endif
}

bool TotalPhysicalMemory(uint64_t& bytes) {
  bytes = 0;
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    return false;
  }
  bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  return true;
}

bool OperatingSystemVersion(uint32_t& major, uint32_t& minor) {
  major = 0;
  minor = 0;
  struct utsname names {};
  if (uname(&names) != 0) {
    return false;
  }
  const char* release = names.release;
  uint32_t first = 0;
  uint32_t second = 0;
  if (!ReadDecimal(release, first) || *release != '.') {
    return false;
  }
  ++release;
  if (!ReadDecimal(release, second)) {
    return false;
  }
  major = first;
  minor = second;
  return true;
}

}  // namespace platform
