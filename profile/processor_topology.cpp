/*
 * Processor topology: the derived-field arithmetic, the visit of every
 * logical processor, and the package count (see processor_topology.h).
 */
#include "profile/processor_topology.h"

#include <cstring>

#include "platform/processes.h"

ProcessorRecord processorTable[PROCESSOR_TABLE_SIZE] = {};
uint32_t procIdCounts[PROC_ID_COUNT_SIZE] = {};

namespace {

uint32_t Bits(uint32_t value, unsigned high, unsigned low) {
  return (value >> low) & ((uint32_t{1} << (high - low + 1)) - 1);
}

// nProcId never reaches PROC_ID_COUNT_SIZE for a record read off CPUID (see
// the header); the check keeps a hand-made record from writing past the end.
void TallyPackage(uint32_t procId) {
  if (procId < PROC_ID_COUNT_SIZE) {
    ++procIdCounts[procId];
  }
}

// Pins the thread to processor i and reads it. A refused move leaves the
// thread where it was; its CPUID then stands for processor i, as the system
// gives us nothing better.
ProcessorRecord ProbeProcessor(const TopologyMachine& machine, unsigned i) {
  machine.pinToProcessor(i);
  return ReadProcessorRecord(machine.cpuid);
}

void KeepRecord(unsigned i, const ProcessorRecord& record) {
  if (i < PROCESSOR_TABLE_SIZE) {
    processorTable[i] = record;
  }
}

uint32_t CountedPackages() {
  uint32_t packages = 0;
  for (uint32_t count : procIdCounts) {
    packages += count != 0 ? 1 : 0;
  }
  return packages;
}

}  // namespace

void DeriveProcessorFields(ProcessorRecord& record) {
  // nApicIdCoreIdSize is a 4-bit field, so every shift below stays under 16.
  const uint32_t coreIdSize = record.nApicIdCoreIdSize & 0xF;
  record.nMNC = coreIdSize != 0 ? uint32_t{1} << coreIdSize : record.nNC + 1;
  record.nCPUCoresperProcessor = record.nNC + 1;
  if (record.HTT == 0 || record.CmpLegacy == 1) {
    record.nThreadsperCPUCore = 1;
  } else {
    // Both come from 8-bit CPUID fields (masked again for hand-made records):
    // positive, and the divisor is never 0.
    const int32_t logical = static_cast<int32_t>(record.nLogicalProcessorCount & 0xFF);
    const int32_t cores = static_cast<int32_t>(record.nNC & 0xFF) + 1;
    record.nThreadsperCPUCore = static_cast<uint32_t>(logical / cores);
  }
  const uint32_t width = coreIdSize != 0 ? coreIdSize : 1;
  const uint32_t mask = (uint32_t{1} << width) - 1;
  record.nProcId = (record.nLocalApicId & ~mask) >> width;
  record.nCoreId = record.nLocalApicId & mask;
}

ProcessorRecord ReadProcessorRecord(const CpuidReader& cpuid) {
  ProcessorRecord record{};
  record.maxStdLeaf = cpuid(CPUID_VENDOR_LEAF).eax;
  if (record.maxStdLeaf >= CPUID_FEATURE_LEAF) {
    platform::CpuidResult features = cpuid(CPUID_FEATURE_LEAF);
    record.nLocalApicId = Bits(features.ebx, 31, 24);
    record.nLogicalProcessorCount = Bits(features.ebx, 23, 16);
    record.HTT = Bits(features.edx, 28, 28);
  }
  record.maxExtLeaf = cpuid(CPUID_EXTENDED_BASE).eax;
  if (record.maxExtLeaf >= CPUID_EXTENDED_FEATURE_LEAF) {
    record.CmpLegacy = Bits(cpuid(CPUID_EXTENDED_FEATURE_LEAF).ecx, 1, 1);
  }
  if (record.maxExtLeaf >= CPUID_ADDRESS_SIZE_LEAF) {
    platform::CpuidResult sizes = cpuid(CPUID_ADDRESS_SIZE_LEAF);
    record.nApicIdCoreIdSize = Bits(sizes.ecx, 15, 12);
    record.nNC = Bits(sizes.ecx, 7, 0);
  }
  DeriveProcessorFields(record);
  return record;
}

TopologyResult ProbeTopologyOn(const TopologyMachine& machine) {
  std::memset(processorTable, 0, sizeof processorTable);
  std::memset(procIdCounts, 0, sizeof procIdCounts);
  TopologyResult result{};
  const unsigned processors = machine.countProcessors();
  result.startApicId = Bits(machine.cpuid(CPUID_FEATURE_LEAF).ebx, 31, 24);
  for (unsigned i = 0; i < processors; ++i) {
    ProcessorRecord record = ProbeProcessor(machine, i);
    KeepRecord(i, record);
    TallyPackage(record.nProcId);
  }
  // Back to the processor we started on, numbered by its APIC ID; if the
  // system has no processor of that number, we stay on the last one visited.
  machine.pinToProcessor(result.startApicId);
  result.nProcCount = CountedPackages();
  result.nLogicalCount = processors;
  return result;
}

TopologyMachine ThisMachine() {
  TopologyMachine machine;
  machine.countProcessors = [] { return static_cast<unsigned>(CountLogicalProcessors()); };
  machine.pinToProcessor = [](unsigned processor) { return platform::PinToProcessor(processor); };
  machine.cpuid = [](uint32_t leaf) { return platform::Cpuid(leaf); };
  return machine;
}

int CountLogicalProcessors() { return static_cast<int>(platform::OnlineProcessorCount()); }

int ProbeTopology() {
  TopologyResult result = ProbeTopologyOn(ThisMachine());
  machineProfile.nProcCount = result.nProcCount;
  machineProfile.nLogicalCount = result.nLogicalCount;
  return 0;
}
