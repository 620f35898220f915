/*
 * Processor topology: how many logical processors the machine has and how
 * many distinct processor packages they belong to.
 *
 * ProbeTopology visits every logical processor in turn, pinned to it, reads
 * its CPUID leaves into `processorTable`, and splits each initial APIC ID into
 * a package number (nProcId) and a core number (nCoreId). Afterwards the
 * calling thread stays pinned to the processor numbered by the APIC ID it
 * started on (or, if the system refuses that number, to the last one
 * visited); run it on the main thread before any other thread exists and the
 * whole process inherits that placement.
 *
 * The arithmetic is kept apart from the machine: ReadProcessorRecord and
 * ProbeTopologyOn take their CPUID results and processor moves from the
 * caller, so every case can be fed in by a test.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/cpu.h"
#include "profile/machine_profile.h"

// One logical processor as CPUID describes it. A field whose leaf lies above
// the highest leaf of its range stays 0.
struct ProcessorRecord {
  uint32_t maxStdLeaf;              // leaf 0, EAX
  uint32_t maxExtLeaf;              // leaf 0x80000000, EAX
  uint32_t nLogicalProcessorCount;  // leaf 1, EBX bits 23..16: per package
  uint32_t nLocalApicId;            // leaf 1, EBX bits 31..24: initial APIC ID
  uint32_t nApicIdCoreIdSize;       // leaf 0x80000008, ECX bits 15..12
  uint32_t nNC;                     // leaf 0x80000008, ECX bits 7..0: cores - 1
  uint32_t nMNC;                    // most cores a package can have
  uint32_t nCPUCoresperProcessor;   // nNC + 1
  uint32_t nThreadsperCPUCore;
  uint32_t nProcId;                 // package number
  uint32_t nCoreId;                 // core number within the package
  uint32_t CmpLegacy;               // leaf 0x80000001, ECX bit 1
  uint32_t HTT;                     // leaf 1, EDX bit 28
};

inline constexpr size_t PROCESSOR_TABLE_SIZE = 96;
// nProcId is an 8-bit APIC ID shifted right by at least one bit, so it is
// below 128; the counters cover every value it can take. Machines with more
// processors than the table holds are still counted in full (their records
// are read, tallied and not kept).
inline constexpr size_t PROC_ID_COUNT_SIZE = 256;

inline constexpr uint32_t CPUID_VENDOR_LEAF = 0;
inline constexpr uint32_t CPUID_FEATURE_LEAF = 1;
inline constexpr uint32_t CPUID_EXTENDED_BASE = 0x80000000;
inline constexpr uint32_t CPUID_EXTENDED_FEATURE_LEAF = 0x80000001;
inline constexpr uint32_t CPUID_ADDRESS_SIZE_LEAF = 0x80000008;  // core count, core-id width

// Entry i describes logical processor i; cleared by each topology probe.
extern ProcessorRecord processorTable[PROCESSOR_TABLE_SIZE];
// Entry p counts the logical processors whose nProcId is p.
extern uint32_t procIdCounts[PROC_ID_COUNT_SIZE];

using CpuidReader = std::function<platform::CpuidResult(uint32_t leaf)>;

// Fills the derived fields (nMNC, nCPUCoresperProcessor, nThreadsperCPUCore,
// nProcId, nCoreId) from the ones read off CPUID. A core-id width of 0 counts
// as width 1, mask 1: APIC IDs that differ only in bit 0 share a package.
void DeriveProcessorFields(ProcessorRecord& record);

// Reads one processor's leaves through `cpuid`, touching no leaf above the
// reported highest one, and derives the rest.
ProcessorRecord ReadProcessorRecord(const CpuidReader& cpuid);

// What the topology probe needs from the machine.
struct TopologyMachine {
  std::function<unsigned()> countProcessors;
  // Moves the calling thread onto processor n alone; false when refused.
  std::function<bool(unsigned processor)> pinToProcessor;
  CpuidReader cpuid;  // on whichever processor the thread runs now
};

struct TopologyResult {
  uint32_t nProcCount;     // distinct package numbers over all processors
  uint32_t nLogicalCount;  // logical processors
  uint32_t startApicId;    // APIC ID of the processor the probe began on
};

// The probe itself on a given machine: clears and fills processorTable and
// procIdCounts, leaves the thread pinned as described above.
TopologyResult ProbeTopologyOn(const TopologyMachine& machine);

// This machine, through the platform layer.
TopologyMachine ThisMachine();

// Number of logical processors of the system.
int CountLogicalProcessors();

// Probes this machine and stores nProcCount and nLogicalCount in
// machineProfile. Always returns 0.
int ProbeTopology();
