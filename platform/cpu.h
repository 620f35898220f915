/*
 * The processor and the machine it sits in: CPUID, the time-stamp counter,
 * total physical memory and the operating system's version.
 *
 * CPUID and the time-stamp counter act on the processor the calling thread
 * runs on now; pin the thread first (processes.h) to read a chosen one. On
 * processors without these instructions every result is 0.
 */
#pragma once

#include <cstdint>

namespace platform {

// The four registers one CPUID leaf returns.
struct CpuidResult {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Executes CPUID for `leaf` (sub-leaf 0) on the current processor. The caller
// checks the highest leaf first: a leaf above it returns whatever the
// processor makes of it.
CpuidResult Cpuid(uint32_t leaf);

// The processor's time-stamp counter, in ticks.
uint64_t ReadTimeStampCounter();

// Total physical memory in bytes; false when the system does not say.
bool TotalPhysicalMemory(uint64_t& bytes);

// The running operating system's major and minor version numbers (on Linux
// the kernel release, "6.1.0-18-amd64" giving 6 and 1); false when the
// version cannot be read, with both left 0.
bool OperatingSystemVersion(uint32_t& major, uint32_t& minor);

}  // namespace platform
