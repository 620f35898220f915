/*
 * The processor topology probe: the derived-field arithmetic and the package
 * count fed with CPUID results of made-up machines, then the real probe on
 * this machine.
 */
#include "profile/processor_topology.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/processes.h"

namespace {

using platform::CpuidResult;

// ---- derived fields --------------------------------------------------------

struct DeriveCase {
  const char* name;
  // read off CPUID
  uint32_t apicId, coreIdSize, nNC, logicalCount, htt, cmpLegacy;
  // derived
  uint32_t nMNC, cores, threads, procId, coreId;
};

void PrintTo(const DeriveCase& row, std::ostream* out) { *out << row.name; }

class DerivedFields : public testing::TestWithParam<DeriveCase> {};

// The expected values follow these rules: the package is the APIC ID shifted right by the core-id
// width, and the core is the bits shifted out. The core count is nNC + 1. Threads per core are the
// logical count divided by the cores, but only with HTT set and CmpLegacy clear; otherwise 1.
TEST_P(DerivedFields, FollowFromTheCpuidFields) {
  const DeriveCase& row = GetParam();
  // Starts from zeros, so a derived field that is left unset shows up as 0.
  ProcessorRecord record{};
  record.nLocalApicId = row.apicId;
  record.nApicIdCoreIdSize = row.coreIdSize;
  record.nNC = row.nNC;
  record.nLogicalProcessorCount = row.logicalCount;
  record.HTT = row.htt;
  record.CmpLegacy = row.cmpLegacy;
  // Reads its inputs from the record and writes the results back into the same record, so the
  // inputs must be filled in first.
  DeriveProcessorFields(record);
  EXPECT_EQ(record.nMNC, row.nMNC);
  EXPECT_EQ(record.nCPUCoresperProcessor, row.cores);
  EXPECT_EQ(record.nThreadsperCPUCore, row.threads);
  EXPECT_EQ(record.nProcId, row.procId);
  EXPECT_EQ(record.nCoreId, row.coreId);
}

// With width 2, APIC ID 5 gives package 5 >> 2 = 1 and core 5 & 3 = 1. Without a width, nMNC is
// nNC + 1, while a width of 4 makes it 16. Thread counts round down: 8 / 4 is 2, but 7 / 4 is 1.
// In the last row 255 + 1 must be computed wider than eight bits, or the divisor would wrap to 0;
// 255 / 256 then gives 0 threads.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerivedFields,
    testing::Values(
        // No core-id width: width 1, mask 1.
        DeriveCase{"NoWidthApic1", 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1},
        DeriveCase{"NoWidthApic2", 2, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0},
        DeriveCase{"NoWidthMncIsCoresPlusOne", 0, 0, 3, 0, 0, 0, 4, 4, 1, 0, 0},
        DeriveCase{"Width1", 3, 1, 1, 0, 0, 0, 2, 2, 1, 1, 1},
        DeriveCase{"Width2Apic3", 3, 2, 3, 0, 0, 0, 4, 4, 1, 0, 3},
        DeriveCase{"Width2Apic5", 5, 2, 3, 0, 0, 0, 4, 4, 1, 1, 1},
        DeriveCase{"Width4Apic255", 255, 4, 15, 0, 0, 0, 16, 16, 1, 15, 15},
        DeriveCase{"HttTwoThreadsPerCore", 0, 2, 3, 8, 1, 0, 4, 4, 2, 0, 0},
        DeriveCase{"HttRoundsDown", 0, 2, 3, 7, 1, 0, 4, 4, 1, 0, 0},
        DeriveCase{"CmpLegacyMeansOneThread", 0, 2, 3, 8, 1, 1, 4, 4, 1, 0, 0},
        DeriveCase{"NoHttMeansOneThread", 0, 2, 3, 8, 0, 0, 4, 4, 1, 0, 0},
        DeriveCase{"MostCoresNoDivideByZero", 0, 0, 255, 255, 1, 0, 256, 256, 0, 0, 0}),
    [](const testing::TestParamInfo<DeriveCase>& info) { return info.param.name; });

// ---- reading the leaves ----------------------------------------------------

// CPUID leaves of one made-up processor. Leaves it lacks answer with all
// bits set, so that reading one shows up in every field.
struct FakeProcessor {
  std::map<uint32_t, CpuidResult> leaves;

  // Looks the leaf up without inserting it, so a read leaves the processor unchanged.
  CpuidResult Read(uint32_t leaf) const {
    auto found = leaves.find(leaf);
    return found != leaves.end() ? found->second
                                 : CpuidResult{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  }
};

// Packs the values into the bit positions in which CPUID reports them. All five leaves are filled
// in whatever maxStd and maxExt say, so it is up to the code under test to respect those limits.
FakeProcessor MakeProcessor(uint32_t maxStd, uint32_t maxExt, uint32_t apicId,
                            uint32_t coreIdSize = 0, uint32_t nNC = 0, uint32_t logical = 0,
                            uint32_t htt = 0, uint32_t cmpLegacy = 0) {
  FakeProcessor processor;
  // CPUID spells the vendor name in the order ebx, edx, ecx, while the result lists ecx before
  // edx. That is why the last part of the name comes third here.
  processor.leaves[0] = {maxStd, 0x68747541, 0x444D4163, 0x69746E65};  // AuthenticAMD
  // The APIC ID takes bits 31 to 24 of ebx and the logical count bits 23 to 16; HTT is bit 28 of
  // edx. APIC ID 6 with 8 logical processors gives 0x06080000. Both values must fit in eight bits.
  processor.leaves[1] = {0, (apicId << 24) | (logical << 16), 0, htt << 28};
  processor.leaves[0x80000000] = {maxExt, 0, 0, 0};
  processor.leaves[0x80000001] = {0, 0, cmpLegacy << 1, 0};
  // The width starts at bit 12 and nNC fills the low bits: width 2 and nNC 3 give 0x2003.
  processor.leaves[0x80000008] = {0, 0, (coreIdSize << 12) | nNC, 0};
  return processor;
}

struct LeafCase {
  const char* name;
  uint32_t maxStd, maxExt;
  // The exact set of leaves the probe should ask for, so a leaf left out fails just as one too
  // many does.
  std::set<uint32_t> leavesRead;
  // Expected record fields. A field whose leaf lies above the reported limit must be 0.
  uint32_t apicId, htt, cmpLegacy, coreIdSize, nNC;
};

void PrintTo(const LeafCase& row, std::ostream* out) { *out << row.name; }

class LeafReading : public testing::TestWithParam<LeafCase> {};

// The made-up processor holds the same non-zero values in each row, and only the two limits
// change. An expected 0 therefore means that the leaf was skipped, not that the processor reported
// 0.
TEST_P(LeafReading, TouchesNoLeafAboveTheReportedHighest) {
  const LeafCase& row = GetParam();
  FakeProcessor processor = MakeProcessor(row.maxStd, row.maxExt, 6, 2, 3, 8, 1, 1);
  std::set<uint32_t> read;
  // The callback notes each leaf before answering. Since the notes are a set, the order of the
  // reads and repeated reads do not matter.
  ProcessorRecord record = ReadProcessorRecord([&](uint32_t leaf) {
    read.insert(leaf);
    return processor.Read(leaf);
  });
  EXPECT_EQ(read, row.leavesRead);
  EXPECT_EQ(record.maxStdLeaf, row.maxStd);
  EXPECT_EQ(record.maxExtLeaf, row.maxExt);
  EXPECT_EQ(record.nLocalApicId, row.apicId);
  EXPECT_EQ(record.HTT, row.htt);
  EXPECT_EQ(record.CmpLegacy, row.cmpLegacy);
  EXPECT_EQ(record.nApicIdCoreIdSize, row.coreIdSize);
  EXPECT_EQ(record.nNC, row.nNC);
}

// Leaves 0 and 0x80000000 are read in each row, because they report the limits themselves. A
// highest extended leaf of 0x80000007 is one short of the leaf with the width and nNC, so both
// stay 0 there.
INSTANTIATE_TEST_SUITE_P(
    Ranges, LeafReading,
    testing::Values(
        LeafCase{"NoFeatureLeaves", 0, 0x80000000, {0, 0x80000000}, 0, 0, 0, 0, 0},
        LeafCase{"NoExtendedLeaves", 1, 0, {0, 1, 0x80000000}, 6, 1, 0, 0, 0},
        LeafCase{"ExtendedFeaturesOnly", 1, 0x80000007, {0, 1, 0x80000000, 0x80000001}, 6, 1,
                 1, 0, 0},
        LeafCase{"Everything", 0xD, 0x80000008, {0, 1, 0x80000000, 0x80000001, 0x80000008}, 6,
                 1, 1, 2, 3}),
    [](const testing::TestParamInfo<LeafCase>& info) { return info.param.name; });

// ---- the probe on made-up machines ------------------------------------------

// Processors 0..n-1; the thread can be pinned to any of them and to nothing
// else. Starts on `current`.
struct FakeMachine {
  // The position in this list is the processor number, which is independent of the APIC ID the
  // processor reports.
  std::vector<FakeProcessor> processors;
  unsigned current = 0;
  std::vector<unsigned> pins;  // every move asked for

  // The three callbacks point back to this object, so it must stay alive and in place while the
  // probe uses them. They share `current`: a successful pin decides which processor the next CPUID
  // read describes.
  TopologyMachine Machine() {
    TopologyMachine machine;
    machine.countProcessors = [this] { return static_cast<unsigned>(processors.size()); };
    machine.pinToProcessor = [this](unsigned processor) {
      // Noted before the range check, so that refused moves can be tested too.
      pins.push_back(processor);
      // A refused move leaves the thread on the processor it was on.
      if (processor >= processors.size()) {
        return false;
      }
      current = processor;
      return true;
    };
    // Needs at least one processor in the list, since `current` starts at 0.
    machine.cpuid = [this](uint32_t leaf) { return processors[current].Read(leaf); };
    return machine;
  }
};

FakeMachine MachineWithApicIds(const std::vector<uint32_t>& apicIds, uint32_t coreIdSize) {
  FakeMachine machine;
  // Without a width the highest extended leaf ends below 0x80000008, so the probe sees a processor
  // that lacks the width leaf rather than one that reports a width of 0.
  const uint32_t maxExt = coreIdSize != 0 ? 0x80000008 : 0x80000001;
  for (uint32_t apicId : apicIds) {
    machine.processors.push_back(MakeProcessor(1, maxExt, apicId, coreIdSize, 0, 0));
  }
  return machine;
}

// Gives 0 to count - 1, used as APIC IDs. 256 is the largest useful count, as an APIC ID has eight
// bits here.
std::vector<uint32_t> Sequence(uint32_t count) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) {
    ids.push_back(i);
  }
  return ids;
}

struct TopologyCase {
  const char* name;
  std::vector<uint32_t> apicIds;
  uint32_t coreIdSize;
  uint32_t packages;
  // package and core of the first processors, as the table holds them
  std::vector<uint32_t> procIds;
  // Must be as long as procIds, which sets how many table entries are compared.
  std::vector<uint32_t> coreIds;
};

void PrintTo(const TopologyCase& row, std::ostream* out) { *out << row.name; }

class Topology : public testing::TestWithParam<TopologyCase> {};

TEST_P(Topology, CountsDistinctPackagesOverAllProcessors) {
  const TopologyCase& row = GetParam();
  FakeMachine fake = MachineWithApicIds(row.apicIds, row.coreIdSize);
  TopologyResult result = ProbeTopologyOn(fake.Machine());
  EXPECT_EQ(result.nLogicalCount, row.apicIds.size());
  EXPECT_EQ(result.nProcCount, row.packages);
  // The probe leaves its per-processor records in the global table, so they have to be checked
  // before another probe runs. Only the leading entries listed in the row are compared.
  for (size_t i = 0; i < row.procIds.size(); ++i) {
    EXPECT_EQ(processorTable[i].nProcId, row.procIds[i]) << "processor " << i;
    EXPECT_EQ(processorTable[i].nCoreId, row.coreIds[i]) << "processor " << i;
    EXPECT_EQ(processorTable[i].nLocalApicId, row.apicIds[i]) << "processor " << i;
  }
  // The distinct package count alone would hide a processor counted twice or not at all; the sum
  // over the packages shows it.
  uint32_t counted = 0;
  for (uint32_t count : procIdCounts) {
    counted += count;
  }
  EXPECT_EQ(counted, row.apicIds.size()) << "every processor counted once";
}

// With no width the package is the APIC ID divided by 2, so IDs 0 and 1 share package 0 while 2 is
// in package 1, and 100 IDs make 50 packages. Width 4 divides by 16, so 256 IDs make 16 packages.
INSTANTIATE_TEST_SUITE_P(
    Machines, Topology,
    testing::Values(
        TopologyCase{"ApicIds0And1ShareAPackage", {0, 1}, 0, 1, {0, 0}, {0, 1}},
        TopologyCase{"ApicIds0And2AreTwoPackages", {0, 2}, 0, 2, {0, 1}, {0, 0}},
        TopologyCase{"FourCoresOnePackage", {0, 1, 2, 3}, 2, 1, {0, 0, 0, 0}, {0, 1, 2, 3}},
        TopologyCase{"ApicId5IsPackage1Core1", {0, 5}, 2, 2, {0, 1}, {0, 1}},
        // Package numbers of 24 and more, and more processors than the table
        // holds: all counted, nothing written out of bounds.
        TopologyCase{"HundredProcessors", Sequence(100), 0, 50, {0, 0, 1, 1}, {0, 1, 0, 1}},
        TopologyCase{"EveryApicId", Sequence(256), 0, 128, {0, 0}, {0, 1}},
        TopologyCase{"EveryApicIdWidth4", Sequence(256), 4, 16, {0}, {0}}),
    [](const testing::TestParamInfo<TopologyCase>& info) { return info.param.name; });

TEST(Topology, VisitsEveryProcessorThenReturnsToTheStartApicId) {
  FakeMachine fake = MachineWithApicIds({0, 1, 2, 3}, 0);
  fake.current = 2;
  TopologyResult result = ProbeTopologyOn(fake.Machine());
  EXPECT_EQ(result.startApicId, 2u);
  // The last move uses the start APIC ID, here 2, as a processor number. The IDs equal the numbers
  // on this machine, so the thread ends where it began.
  EXPECT_EQ(fake.pins, (std::vector<unsigned>{0, 1, 2, 3, 2}));
  EXPECT_EQ(fake.current, 2u);
}

TEST(Topology, StaysOnTheLastProcessorWhenTheStartApicIdIsNoProcessor) {
  // APIC IDs need not be processor numbers: 8 here names no processor.
  FakeMachine fake = MachineWithApicIds({8, 9}, 0);
  TopologyResult result = ProbeTopologyOn(fake.Machine());
  EXPECT_EQ(result.startApicId, 8u);
  // The return to 8 is tried but refused, as there are only processors 0 and 1. The thread stays
  // on 1, the last one visited.
  EXPECT_EQ(fake.pins.back(), 8u);
  EXPECT_EQ(fake.current, 1u);
  // 8 and 9 both give package 4 when shifted right by one, hence a single package.
  EXPECT_EQ(result.nProcCount, 1u);
}

// The first probe fills eight entries and counts four packages, the second has two processors in
// one package. Without clearing, entry 4 would still hold APIC ID 4 and the old packages would
// still be counted.
TEST(Topology, ClearsTheTablesOfAnEarlierProbe) {
  FakeMachine big = MachineWithApicIds(Sequence(8), 0);
  ProbeTopologyOn(big.Machine());
  FakeMachine small = MachineWithApicIds({0, 1}, 0);
  TopologyResult result = ProbeTopologyOn(small.Machine());
  EXPECT_EQ(result.nProcCount, 1u);
  EXPECT_EQ(processorTable[4].nLocalApicId, 0u);
  EXPECT_EQ(processorTable[4].maxStdLeaf, 0u);
}

// ---- the real probe ---------------------------------------------------------

// Affinity is per thread on Linux: the probe runs on a thread of its own so
// that the test runner is not left pinned.
template <typename Body>
void OnFreshThread(Body body) {
  // Waits for the thread to end, so the body may use the caller's variables. An exception leaving
  // the body would end the whole program.
  std::thread(body).join();
}

// Processor 0 in the call's first argument means the calling thread, so this must run on the
// thread that is being examined. It returns an empty list if the affinity cannot be read.
std::vector<int> AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> processors;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        processors.push_back(cpu);
      }
    }
  }
  return processors;
}

TEST(RealTopology, CountsTheOnlineProcessorsAndLeavesTheThreadOnOne) {
  OnFreshThread([] {
    // Taken before the first pin, because afterwards the mask holds just the one processor.
    const std::vector<int> allowedBefore = AllowedProcessors();
    ASSERT_FALSE(allowedBefore.empty());
    // Start from a known processor, so that the start APIC ID is known too.
    ASSERT_TRUE(platform::PinToProcessor(static_cast<unsigned>(allowedBefore.front())));
    // The same eight bits the probe takes as its start APIC ID. It must be read after the pin, as
    // the scheduler could otherwise move the thread in between.
    const uint32_t startApicId = platform::Cpuid(1).ebx >> 24;

    // Clears the global profile, so the values checked below come from this probe.
    machineProfile = MachineProfile{};
    EXPECT_EQ(ProbeTopology(), 0);
    EXPECT_EQ(machineProfile.nLogicalCount,
              static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(machineProfile.nProcCount, 1u);
    EXPECT_LE(machineProfile.nProcCount, machineProfile.nLogicalCount);

    const std::vector<int> allowedAfter = AllowedProcessors();
    ASSERT_EQ(allowedAfter.size(), 1u) << "exactly one processor after the probe";
    // The probe uses the start APIC ID as a processor number on its way back. That can be
    // predicted only if the number names a processor this thread was allowed to use; otherwise
    // just the count of one is checked.
    const bool startIsAProcessor =
        std::find(allowedBefore.begin(), allowedBefore.end(), static_cast<int>(startApicId)) !=
        allowedBefore.end();
    if (startIsAProcessor) {
      EXPECT_EQ(allowedAfter.front(), static_cast<int>(startApicId));
    }
    // Stops at the table's size, because a machine may have more processors than the table holds.
    // An entry that was not filled would show a highest leaf of 0.
    for (uint32_t i = 0; i < machineProfile.nLogicalCount && i < PROCESSOR_TABLE_SIZE; ++i) {
      EXPECT_GE(processorTable[i].maxStdLeaf, 1u) << "processor " << i;
    }
  });
}

}  // namespace
