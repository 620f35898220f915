/*
 * ApplyDelta on every system: deltas made by the Linux generator (the
 * fixtures in data/) rebuild the same bytes here, also where a match reads
 * the file being written back, and damaged deltas, a wrong base and files
 * that cannot be read or written each come to their own outcome, with
 * nothing left at the output's name. The header's layout
 * is pinned byte for byte: Update.exe reads it from the first bytes that
 * arrive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delta_programs.h"
#include "package/delta_apply.h"
#include "package/delta_format.h"
#include "platform/files.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::BytesFromHex;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// data/point_release.delta: quorvel-pack delta of PointRelease(300) from
// 1.2.3 to 1.2.4 (data/README.md).
constexpr uint32_t FIXTURE_FUNCTIONS = 300;

// Read from the source tree, so the tests need it at run time and not just to build.
Bytes Fixture(const char* name = "point_release.delta") {
  return ReadFileBytes(std::string(test_config::kSourceDir) + "/tests/package/data/" + name);
}

// Changes a field and serialises the header again, which renews its checksum. The change thus gets
// past the checksum and meets the checks behind it, unlike a bit turned over with Flipped. The
// body is left as it was.
Bytes Rewritten(const Bytes& delta, const std::function<void(DeltaHeader&)>& change) {
  DeltaHeader header;
  // An EXPECT, because ASSERT can only be used in functions that return void.
  EXPECT_TRUE(ParseDeltaHeader(delta.data(), delta.size(), header));
  change(header);
  uint8_t bytes[DELTA_HEADER_SIZE];
  SerializeDeltaHeader(header, bytes);
  Bytes result = delta;
  std::copy(bytes, bytes + DELTA_HEADER_SIZE, result.begin());
  return result;
}

// The size must not exceed the length of the bytes, or the end iterator would lie outside them.
Bytes Cut(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)); }

// Takes the bytes by value, so the shared fixture stays intact. The bits must not be 0, or nothing
// changes.
Bytes Flipped(Bytes bytes, size_t at, uint8_t bits) {
  bytes[at] ^= bits;
  return bytes;
}

class DeltaApply : public ::testing::Test {
protected:
  // Puts an old file, a delta and a leftover output in place before the call. Because of the
  // leftover, a missing output afterwards means it was removed and not just never written.
  DeltaApplyResult Apply(const Bytes& old, const Bytes& delta) {
    WriteFileBytes(folder / "old", old);
    WriteFileBytes(folder / "delta", delta);
    WriteFileBytes(folder / "new", {'s', 't', 'a', 'l', 'e'});  // replaced or removed, never kept
    return ApplyDelta(folder / "old", folder / "delta", folder / "new");
  }
  // Built in memory with the function count the fixture was made from. If the generator or the
  // count changes, the stored delta no longer fits and has to be made again.
  const delta_programs::Release release = delta_programs::PointRelease(FIXTURE_FUNCTIONS);
  const Bytes fixture = Fixture();
  TempDir folder;
};

TEST_F(DeltaApply, ADeltaMadeOnLinuxRebuildsTheSameBytes) {
  ASSERT_GT(fixture.size(), DELTA_HEADER_SIZE);
  DeltaHeader header;
  ASSERT_TRUE(ParseDeltaHeader(fixture.data(), fixture.size(), header));
  // Comparing the sizes first separates a fixture that no longer matches the release from a fault
  // in applying it.
  EXPECT_EQ(header.oldSize, release.old.size());
  EXPECT_EQ(header.newSize, release.neu.size());
  ASSERT_EQ(Apply(release.old, fixture), DeltaApplyResult::Applied);
  EXPECT_EQ(ReadFileBytes(folder / "new"), release.neu);
}

TEST_F(DeltaApply, AMatchFurtherBackThanTheRingIsReadBackFromTheFileBeingWritten) {
  // data/far_repeat.delta: the new file's first 4 KiB again after 4.5 MiB,
  // read back through a second handle on the file being written.
  const delta_programs::Release far = delta_programs::FarRepeat();
  ASSERT_EQ(Apply(far.old, Fixture("far_repeat.delta")), DeltaApplyResult::Applied);
  EXPECT_EQ(ReadFileBytes(folder / "new"), far.neu);
}

// One way to spoil an apply. Delta and old file each pass through their own function, and a row
// spoils one of the two.
struct Damage {
  const char* name;
  std::function<Bytes(const Bytes& fixture)> delta;
  std::function<Bytes(const Bytes& old)> old;
  std::vector<DeltaApplyResult> outcomes;  // any of these
};

// Stands for the side of a row that is left undamaged.
Bytes Same(const Bytes& bytes) { return bytes; }

std::vector<Damage> Damages() {
  using R = DeltaApplyResult;
  const std::vector<R> malformed{R::Malformed};
  // For damage that may either stop the decoding or let it run to the end with wrong bytes. Which
  // of the two happens depends on where it falls in the stream, so both are accepted.
  const std::vector<R> refused{R::Malformed, R::WrongResult};
  // Bits flipped in the header are malformed because its checksum no longer fits. The rows with
  // Rewritten have a valid checksum: a changed digest then gets as far as WrongResult, and a size
  // over the limit is still refused as malformed. An old file of another length is a WrongBase,
  // but one of the right length with other bytes is found out only by its result.
  return {
      {"empty_file", [](const Bytes&) { return Bytes{}; }, Same, malformed},
      {"cut_inside_the_header", [](const Bytes& d) { return Cut(d, 60); }, Same, malformed},
      {"only_the_header", [](const Bytes& d) { return Cut(d, DELTA_HEADER_SIZE); }, Same, malformed},
      {"cut_after_the_first_body_bytes", [](const Bytes& d) { return Cut(d, DELTA_HEADER_SIZE + 3); }, Same, malformed},
      {"cut_in_the_middle", [](const Bytes& d) { return Cut(d, d.size() / 2); }, Same, malformed},
      {"last_byte_missing", [](const Bytes& d) { return Cut(d, d.size() - 1); }, Same, malformed},
      {"a_byte_after_the_end", [](const Bytes& d) { Bytes b = d; b.push_back(0); return b; }, Same, malformed},
      {"not_a_delta", [](const Bytes& d) { return Flipped(d, 0, 0x20); }, Same, malformed},
      {"another_format_version", [](const Bytes& d) { return Flipped(d, 8, 0x02); }, Same, malformed},
      {"flipped_bit_in_the_sizes", [](const Bytes& d) { return Flipped(d, 41, 0x10); }, Same, malformed},
      {"flipped_bit_in_the_new_digest", [](const Bytes& d) { return Flipped(d, 100, 0x01); }, Same, malformed},
      {"flipped_bit_in_the_checksum", [](const Bytes& d) { return Flipped(d, 121, 0x80); }, Same, malformed},
      {"flipped_bit_in_the_first_body_byte", [](const Bytes& d) { return Flipped(d, DELTA_HEADER_SIZE, 0x01); }, Same, refused},
      {"flipped_bit_early_in_the_body", [](const Bytes& d) { return Flipped(d, DELTA_HEADER_SIZE + 20, 0x04); }, Same, refused},
      {"flipped_bit_late_in_the_body", [](const Bytes& d) { return Flipped(d, d.size() - 30, 0x40); }, Same, refused},
      {"old_file_one_byte_longer", Same, [](const Bytes& o) { Bytes b = o; b.push_back(1); return b; }, {R::WrongBase}},
      {"old_file_empty", Same, [](const Bytes&) { return Bytes{}; }, {R::WrongBase}},
      {"old_file_of_the_same_size_changed", Same, [](const Bytes& o) { return Flipped(o, o.size() / 2, 0xFF); }, {R::WrongResult}},
      {"a_new_digest_that_is_not_the_result's",
       [](const Bytes& d) { return Rewritten(d, [](DeltaHeader& h) { h.newSha256[0] ^= 1; }); }, Same, {R::WrongResult}},
      {"a_new_size_one_byte_short",
       [](const Bytes& d) { return Rewritten(d, [](DeltaHeader& h) { --h.newSize; }); }, Same, refused},
      {"a_new_size_one_byte_long",
       [](const Bytes& d) { return Rewritten(d, [](DeltaHeader& h) { ++h.newSize; }); }, Same, refused},
      {"a_new_size_over_the_limit",
       [](const Bytes& d) { return Rewritten(d, [](DeltaHeader& h) { h.newSize = DELTA_MAX_FILE_SIZE + 1; }); }, Same, malformed},
      {"an_old_size_over_the_limit",
       [](const Bytes& d) { return Rewritten(d, [](DeltaHeader& h) { h.oldSize = uint64_t{1} << 40; }); }, Same, malformed},
  };
}

class DamagedDelta : public DeltaApply, public ::testing::WithParamInterface<Damage> {};

// Applies one row's damage. Whatever the outcome, the leftover that Apply wrote must be gone as
// well, so that nobody takes a stale file for the new one.
TEST_P(DamagedDelta, IsRefusedAndLeavesNoOutput) {
  const Damage& damage = GetParam();
  const DeltaApplyResult result = Apply(damage.old(release.old), damage.delta(fixture));
  EXPECT_NE(std::find(damage.outcomes.begin(), damage.outcomes.end(), result), damage.outcomes.end())
      << DescribeDeltaApplyResult(result);
  EXPECT_FALSE(platform::FileExists(folder / "new"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDelta, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           std::string name = info.param.name;
                           // Googletest allows only letters, digits and underscores in these
                           // names, so the apostrophe in a row's name is replaced. The names must
                           // also stay distinct from one another.
                           for (char& c : name) if (c == '\'') c = '_';
                           return name;
                         });

// Calls ApplyDelta directly, without the leftover output. The third call fails on the writing side
// because the output's folder does not exist.
TEST_F(DeltaApply, FilesThatCannotBeReadOrWritten) {
  WriteFileBytes(folder / "old", release.old);
  WriteFileBytes(folder / "delta", fixture);
  EXPECT_EQ(ApplyDelta(folder / "missing", folder / "delta", folder / "new"), DeltaApplyResult::ReadFailed);
  EXPECT_EQ(ApplyDelta(folder / "old", folder / "missing", folder / "new"), DeltaApplyResult::ReadFailed);
  EXPECT_EQ(ApplyDelta(folder / "old", folder / "delta", folder / "no-folder/new"), DeltaApplyResult::WriteFailed);
  EXPECT_FALSE(platform::FileExists(folder / "new"));
}

TEST_F(DeltaApply, AFailingFileOperationIsReportedAndLeavesNoOutput) {
  // Every file operation of an apply in turn fails, as a full disk or a
  // vanished file would: each run either applies or names a read or write
  // failure, and never leaves a partial output.
  WriteFileBytes(folder / "old", release.old);
  WriteFileBytes(folder / "delta", fixture);
  bool applied = false;
  // Run 0 fails at the first file operation, run 1 at the second and so on, until a run has enough
  // operations to finish. The cap of 10000 only ends the loop if no run ever applies, and the
  // ASSERT after it then fails.
  for (int operations = 0; !applied && operations < 10000; ++operations) {
    SCOPED_TRACE(operations);
    platform::FailFileOperationsAfter(operations);
    const DeltaApplyResult result = ApplyDelta(folder / "old", folder / "delta", folder / "new");
    // Switched off before anything is checked, or FileExists and the reads below would be made to
    // fail too.
    platform::FailFileOperationsAfter(-1);
    applied = result == DeltaApplyResult::Applied;
    if (!applied) {
      EXPECT_TRUE(result == DeltaApplyResult::ReadFailed || result == DeltaApplyResult::WriteFailed)
          << DescribeDeltaApplyResult(result);
      EXPECT_FALSE(platform::FileExists(folder / "new"));
    }
  }
  ASSERT_TRUE(applied);
  EXPECT_EQ(ReadFileBytes(folder / "new"), release.neu);
}

// Pins the header by comparing it with bytes written out by hand. A round trip alone would not
// notice a field that moved in the writer and the parser alike.
TEST(DeltaHeaderLayout, FieldsStandWhereTheFormatSaysAndRoundTrip) {
  DeltaHeader header;
  header.fromVersion = {1, 2, 3};
  header.toVersion = {1, 2, 4};
  // Each byte of the number is different, so the byte order shows: it is stored as 04 03 02 01,
  // lowest byte first.
  header.oldSize = 0x01020304;
  header.newSize = 0x0A0B0C;
  // The two digests count up from 0x00 and from 0xE0, so swapped digests or a shift by one byte
  // cannot go unnoticed.
  for (int k = 0; k < 32; ++k) {
    header.oldSha256[k] = static_cast<uint8_t>(k);
    header.newSha256[k] = static_cast<uint8_t>(0xE0 + k);
  }
  uint8_t bytes[DELTA_HEADER_SIZE];
  SerializeDeltaHeader(header, bytes);
  const Bytes expected = BytesFromHex(
      "515644454c54411a" "02000000" "00000000"
      "010000000200000003000000" "010000000200000004000000"
      "0403020100000000" "0c0b0a0000000000"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
      "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  ASSERT_EQ(expected.size(), DELTA_HEADER_SIZE - 4);
  // Compares the first 120 of the 124 bytes. The last four are the checksum, covered by the known
  // CRC-32 check value on the next line and by the parse below.
  EXPECT_EQ(Bytes(bytes, bytes + DELTA_HEADER_SIZE - 4), expected);
  EXPECT_EQ(DeltaCrc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);

  DeltaHeader parsed;
  ASSERT_TRUE(ParseDeltaHeader(bytes, sizeof bytes, parsed));
  EXPECT_EQ(parsed.toVersion.patch, 4u);
  EXPECT_EQ(parsed.oldSize, header.oldSize);
  EXPECT_EQ(parsed.newSize, header.newSize);
  EXPECT_EQ(parsed.newSha256[31], 0xFF);
  EXPECT_FALSE(ParseDeltaHeader(bytes, DELTA_HEADER_SIZE - 1, parsed)) << "fewer bytes than a header";
  // The struct still held the values of the successful parse, so a zero here shows that the failed
  // one cleared it. Callers cannot count on earlier contents after a refusal.
  EXPECT_EQ(parsed.newSize, 0u) << "a refused header is cleared";
}

}  // namespace
