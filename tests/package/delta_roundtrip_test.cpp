/*
 * Deltas made by the generator and applied by the updater's ApplyDelta, on
 * small pairs that each show one mechanism: identical files, an empty side,
 * unrelated files, edits spread over many prediction chunks, and code
 * inserted before referenced functions (the references all over the file
 * move, and prediction must absorb them).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delta_generator.h"
#include "delta_programs.h"
#include "package/delta_apply.h"
#include "package/delta_format.h"
#include "package/delta_references.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

using delta_programs::Noise;

// Text-like bytes: a few hundred distinct words, so copies find matches.
Bytes Words(size_t size, uint32_t seed) {
  Bytes bytes;
  while (bytes.size() < size) {
    const uint32_t word = delta_programs::Mix(seed++) % 300;
    for (int k = 0; k < 3 + static_cast<int>(word % 5); ++k) bytes.push_back(static_cast<uint8_t>('a' + (word + k) % 26));
    bytes.push_back(' ');
  }
  bytes.resize(size);
  return bytes;
}

Bytes MakeDeltaOf(const Bytes& old, const Bytes& neu, ReferenceChoice references) {
  Bytes delta;
  EXPECT_TRUE(MakeDelta({old.data(), old.size(), {1, 2, 3}}, {neu.data(), neu.size(), {1, 2, 4}},
                        references, delta));
  return delta;
}

struct Pair {
  const char* name;
  Bytes old;
  Bytes neu;
  size_t largestDelta;  // what the mechanism must keep the delta under
};

std::vector<Pair> Pairs() {
  const delta_programs::Release release = delta_programs::PointRelease(600);
  Bytes edited = Words(300000, 7);
  for (size_t at = 1000; at < edited.size(); at += 9000) edited[at] = '#';
  Bytes inserted = Words(200000, 9);
  const Bytes insertion = Noise(3000, 4);
  inserted.insert(inserted.begin() + 100000, insertion.begin(), insertion.end());
  return {
      {"identical", Words(200000, 1), Words(200000, 1), 200},
      {"empty_old", {}, Words(5000, 2), 5000},
      {"empty_new", Words(5000, 2), {}, 200},
      {"both_empty", {}, {}, 200},
      {"unrelated_noise", Noise(20000, 3), Noise(30000, 5), 30000 + 600},
      {"edits_over_many_chunks", Words(300000, 7), edited, 800},
      {"noise_inserted_in_text", Words(200000, 9), inserted, 3000 + 400},
      {"code_inserted_before_referenced_functions", release.old, release.neu, 2000},
  };
}

class DeltaRoundTrip : public ::testing::TestWithParam<Pair> {
protected:
  TempDir folder;
};

TEST_P(DeltaRoundTrip, RebuildsTheNewFileExactlyAndStaysSmall) {
  const Pair& pair = GetParam();
  const Bytes delta = MakeDeltaOf(pair.old, pair.neu, ReferenceChoice::ByFormat);
  DeltaHeader header;
  ASSERT_TRUE(ParseDeltaHeader(delta.data(), delta.size(), header));
  EXPECT_EQ(header.oldSize, pair.old.size());
  EXPECT_EQ(header.newSize, pair.neu.size());
  EXPECT_LE(delta.size(), DELTA_HEADER_SIZE + pair.largestDelta);
  WriteFileBytes(folder / "old", pair.old);
  WriteFileBytes(folder / "delta", delta);
  ASSERT_EQ(ApplyDelta(folder / "old", folder / "delta", folder / "new"), DeltaApplyResult::Applied);
  EXPECT_EQ(ReadFileBytes(folder / "new"), pair.neu);
}

INSTANTIATE_TEST_SUITE_P(Pairs, DeltaRoundTrip, ::testing::ValuesIn(Pairs()),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

TEST(DeltaPrediction, AbsorbsTheReferencesThatInsertedCodeMoves) {
  const delta_programs::Release release = delta_programs::PointRelease(2000);
  const Bytes predicted = MakeDeltaOf(release.old, release.neu, ReferenceChoice::ByFormat);
  const Bytes plain = MakeDeltaOf(release.old, release.neu, ReferenceChoice::None);
  EXPECT_EQ(ReferenceKindsFor(release.old.data(), release.old.size()), REFERENCE_ALL)
      << "an x86-64 ELF gets every kind of prediction";
  // Without prediction every call, load and pointer across the insertion
  // differs; with it, what is left is the inserted function and the edit.
  EXPECT_LT(predicted.size() * 4, plain.size()) << predicted.size() << " against " << plain.size();
  TempDir folder;
  WriteFileBytes(folder / "old", release.old);
  WriteFileBytes(folder / "delta", predicted);
  ASSERT_EQ(ApplyDelta(folder / "old", folder / "delta", folder / "new"), DeltaApplyResult::Applied);
  EXPECT_EQ(ReadFileBytes(folder / "new"), release.neu);
}

TEST(DeltaPrediction, KindsFollowTheExecutableFormat) {
  Bytes pe64(512, 0);
  pe64[0] = 'M';
  pe64[1] = 'Z';
  pe64[60] = 0x80;
  pe64[0x80] = 'P';
  pe64[0x81] = 'E';
  pe64[0x84] = 0x64;
  pe64[0x85] = 0x86;
  Bytes pe32 = pe64;
  pe32[0x84] = 0x4C;
  pe32[0x85] = 0x01;
  Bytes elf32 = delta_programs::PointRelease(10).old;
  elf32[4] = 1;
  EXPECT_EQ(ReferenceKindsFor(pe64.data(), pe64.size()), REFERENCE_ALL);
  EXPECT_EQ(ReferenceKindsFor(pe32.data(), pe32.size()),
            REFERENCE_BRANCHES | REFERENCE_CONDITIONAL | REFERENCE_BASE_RELATIVE);
  EXPECT_EQ(ReferenceKindsFor(elf32.data(), elf32.size()), 0);
  EXPECT_EQ(ReferenceKindsFor(Words(1000, 1).data(), 1000), 0);
}

}  // namespace
