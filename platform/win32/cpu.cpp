/*
 * CPUID and the time-stamp counter through the compiler's intrinsics; memory
 * through GlobalMemoryStatusEx; the Windows version from the process
 * environment block, which no compatibility shim rewrites.
 */
#include "platform/cpu.h"

#include <windows.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define QUORVEL_HAS_X86 1
#else
#define QUORVEL_HAS_X86 0
#endif

// winnt.h names the intrinsic ReadTimeStampCounter() too, as a macro; the
// platform's function of that name is defined here.
#undef ReadTimeStampCounter

namespace platform {

namespace {

// Where the process environment block keeps OSMajorVersion, with
// OSMinorVersion in the next 32-bit word. The block is reached through the
// thread environment block, whose pointer to it stands at gs:0x60 (x86-64)
// or fs:0x30 (x86). The layout is fixed: debuggers and the loader rely on it.
#if defined(__x86_64__)
constexpr size_t PEB_OS_MAJOR_VERSION_OFFSET = 0x118;
#elif defined(__i386__)
constexpr size_t PEB_OS_MAJOR_VERSION_OFFSET = 0xA4;
#endif

const uint8_t* ProcessEnvironmentBlock() {
  uintptr_t block = 0;
#if defined(__x86_64__)
  __asm__("movq %%gs:0x60, %0" : "=r"(block));
#elif defined(__i386__)
  __asm__("movl %%fs:0x30, %0" : "=r"(block));
#endif
  return reinterpret_cast<const uint8_t*>(block);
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
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;  // 64 bytes on every Windows
  if (!GlobalMemoryStatusEx(&status)) {
    return false;
  }
  bytes = status.ullTotalPhys;
  return true;
}

bool OperatingSystemVersion(uint32_t& major, uint32_t& minor) {
  major = 0;
  minor = 0;
#if defined(__x86_64__) || defined(__i386__)
  const uint8_t* block = ProcessEnvironmentBlock();
  if (block == nullptr) {
    return false;
  }
  const auto* words = reinterpret_cast<const ULONG*>(block + PEB_OS_MAJOR_VERSION_OFFSET);
  major = words[0];
  minor = words[1];
  return true;
#else
  return false;
#endif
}

}  // namespace platform
