/*
 * The decoder's items one by one, on bodies written item by item through
 * the same models and range coder the generator uses: each kind of item
 * (literals, matches into the old file and into the new file's own earlier
 * bytes, near matches, repeated distances, copies) makes the bytes the
 * format says, also when its source lies beyond the decoder's ring and is
 * read back from the file being written; and items that reach before the
 * start of both files, past the old file's end or past the declared new
 * size are refused as malformed, with nothing left at the output's name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delta_copy_coding.h"
#include "delta_programs.h"
#include "package/delta_apply.h"
#include "package/delta_format.h"
#include "package/delta_items.h"
#include "package/delta_models.h"
#include "package/delta_window.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "range_encoder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// Writes a body with no reference predictions, one item at a time, and
// works out the bytes each item makes from the old file followed by what
// is made so far (the sequence distances count back through). An item
// whose source lies outside that sequence makes nothing here: the decoder
// must refuse it.
class BodyWriter {
public:
  explicit BodyWriter(Bytes old) : old_(std::move(old)), history_(old_.size()), coder_(body_) {
    coder_.DirectBits(0, 8);  // no reference kinds, so no shift tables
  }

  void Literal(uint8_t byte) {
    coder_.Bit(models_.isMatch[history_.state][PositionState()], 0);
    const uint8_t previous = made_.empty() ? 0 : made_.back();
    if (history_.state < ITEM_STATES_LITERAL) {
      models_.literal.Code(coder_, byte, previous);
    } else {
      models_.literal.CodeMatched(coder_, byte, previous, SourceByte(history_.repeats[0], 0));
    }
    history_.Literal();
    made_.push_back(byte);
  }

  // A match at a distance coded in full.
  void Match(uint64_t distance, uint64_t length) {
    NewDistanceBits(false, length);
    models_.distance.Code(coder_, distance, DistanceLengthState(length));
    Make(distance, length, [&](bool fromOld) { history_.NewDistance(distance, fromOld); });
  }

  // A match at the alignment's distance plus `change`.
  void Near(int64_t change, uint64_t length) {
    NewDistanceBits(true, length);
    models_.nearChange.Code(coder_, ZigZag(change));
    const uint64_t distance = history_.alignment + static_cast<uint64_t>(change);
    Make(distance, length, [&](bool fromOld) { history_.NewDistance(distance, fromOld); });
  }

  // The repeated distance `index`; length 1 at index 0 is the short repeat.
  void Repeat(int index, uint64_t length) {
    const uint32_t state = history_.state;
    const uint32_t positionState = PositionState();
    coder_.Bit(models_.isMatch[state][positionState], 1);
    coder_.Bit(models_.isRepeat[state], 1);
    coder_.Bit(models_.isRepeat0[state], index != 0);
    if (index == 0) {
      coder_.Bit(models_.isRepeat0Long[state][positionState], length != 1);
    } else {
      coder_.Bit(models_.isRepeat1[state], index != 1);
      if (index != 1) coder_.Bit(models_.isRepeat2[state], index != 2);
    }
    if (index != 0 || length != 1) models_.repeatLength.Code(coder_, length, positionState);
    const uint64_t distance = history_.repeats[index];
    Make(distance, length, [&](bool fromOld) {
      if (index == 0 && length == 1) {
        history_.ShortRepeated(fromOld);
      } else {
        history_.Repeated(index, fromOld);
      }
    });
  }

  // Old bytes at the alignment's distance plus `change`, unchanged.
  void Copy(int64_t change, uint64_t length) {
    const uint32_t state = history_.state;
    coder_.Bit(models_.isMatch[state][PositionState()], 1);
    coder_.Bit(models_.isRepeat[state], 0);
    coder_.Bit(models_.isCopy[state], 1);
    models_.copy.length.Code(coder_, length - 1);
    models_.copy.distanceChange.Code(coder_, ZigZag(change));
    CodeDifferences(coder_, models_.copy, copyContext_, CopyDifferences{}, length, false);
    const uint64_t distance = history_.alignment + static_cast<uint64_t>(change);
    Make(distance, length, [&](bool) { history_.NewDistance(distance, true); });
  }

  const Bytes& Old() const { return old_; }
  const Bytes& Made() const { return made_; }

  // The whole delta: a header declaring `newSize` (what was made when 0)
  // and the digests of the old file and of what was made, then the body.
  Bytes Delta(uint64_t newSize = 0) {
    coder_.Finish();
    DeltaHeader header;
    header.fromVersion = {1, 2, 3};
    header.toVersion = {1, 2, 4};
    header.oldSize = old_.size();
    header.newSize = newSize != 0 ? newSize : made_.size();
    Digest(old_, header.oldSha256);
    Digest(made_, header.newSha256);
    uint8_t bytes[DELTA_HEADER_SIZE];
    SerializeDeltaHeader(header, bytes);
    Bytes delta(bytes, bytes + DELTA_HEADER_SIZE);
    delta.insert(delta.end(), body_.begin(), body_.end());
    return delta;
  }

private:
  uint32_t PositionState() const { return static_cast<uint32_t>(made_.size() & (POSITION_STATES - 1)); }

  void NewDistanceBits(bool near, uint64_t length) {
    const uint32_t state = history_.state;
    const uint32_t positionState = PositionState();
    coder_.Bit(models_.isMatch[state][positionState], 1);
    coder_.Bit(models_.isRepeat[state], 0);
    coder_.Bit(models_.isCopy[state], 0);
    coder_.Bit(models_.isNear[state], near);
    models_.matchLength.Code(coder_, length, positionState);
  }

  // The byte `offset` into the source `distance` back, 0 outside.
  uint8_t SourceByte(uint64_t distance, uint64_t offset) const {
    const uint64_t at = old_.size() + made_.size() - distance + offset;
    return at < old_.size() ? old_[at] : made_[at - old_.size()];
  }

  void Make(uint64_t distance, uint64_t length, const std::function<void(bool)>& advance) {
    const uint64_t reach = old_.size() + made_.size();
    if (distance == 0 || distance > reach) return;
    advance(reach - distance < old_.size());
    // Byte by byte: a source nearer than its length runs on into the bytes
    // the match makes.
    for (uint64_t k = 0; k < length; ++k) {
      const uint8_t byte = SourceByte(distance + k, k);
      made_.push_back(byte);
    }
  }

  static void Digest(const Bytes& bytes, uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]) {
    platform::Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    ASSERT_TRUE(sha.Finish(digest));
  }

  Bytes old_;
  DeltaModels models_;
  ItemHistory history_;
  Bytes body_;
  RangeEncoder coder_;
  CopyContext copyContext_;
  Bytes made_;
};

Bytes Text(size_t size) {
  Bytes bytes;
  const std::string words = "the quick brown fox jumps over the lazy dog; ";
  while (bytes.size() < size) bytes.insert(bytes.end(), words.begin(), words.end());
  bytes.resize(size);
  return bytes;
}

using delta_programs::Noise;

class DeltaItems : public ::testing::Test {
protected:
  DeltaApplyResult Apply(const Bytes& old, const Bytes& delta) {
    WriteFileBytes(folder / "old", old);
    WriteFileBytes(folder / "delta", delta);
    return ApplyDelta(folder / "old", folder / "delta", folder / "new");
  }
  TempDir folder;
};

TEST_F(DeltaItems, EveryKindMakesTheBytesItNames) {
  const Bytes text = Text(300);
  BodyWriter body(text);
  body.Literal('A');
  body.Literal('B');
  body.Match(2, 9);    // into the bytes it makes: ABABABABA
  body.Literal('!');   // after a match: coded against the byte the match would give next
  body.Copy(12, 20);   // old bytes 0..19, at the alignment the new position gives
  body.Near(0, 8);     // on along the same alignment: old 20..27
  body.Near(-30, 6);   // 30 bytes further on in the old file: old 58..63
  body.Repeat(2, 5);   // the copy's distance again: old 34..38
  body.Repeat(0, 1);   // and one byte more: old 39
  body.Repeat(3, 4);   // the first match's distance: the two bytes before, twice
  body.Match(66, 15);  // from 10 bytes before the old file's end on into the new file's start
  body.Match(71, 12);  // the new file's own first bytes

  Bytes expected;
  const auto old = [&](size_t from, size_t to) { expected.insert(expected.end(), text.begin() + from, text.begin() + to); };
  const auto again = [&](size_t from, size_t count) {
    for (size_t k = 0; k < count; ++k) expected.push_back(expected[from + k]);
  };
  for (char c : std::string("ABABABABABA!")) expected.push_back(static_cast<uint8_t>(c));
  old(0, 28);
  old(58, 64);
  old(34, 40);
  again(50, 4);
  old(290, 300);
  again(0, 5);
  again(0, 12);
  ASSERT_EQ(body.Made(), expected);
  ASSERT_EQ(Apply(text, body.Delta()), DeltaApplyResult::Applied);
  EXPECT_EQ(ReadFileBytes(folder / "new"), expected);
}

TEST_F(DeltaItems, SourcesBeyondTheRingAreReadBackFromTheFileBeingWritten) {
  // The whole old file copied, then its first megabyte again from the new
  // file, more than the ring's size back, and a literal coded against a
  // byte as far back.
  const uint64_t size = DeltaWindow::RECENT_SIZE + (uint64_t{1} << 20);
  BodyWriter body(Noise(static_cast<size_t>(size), 1));
  body.Copy(0, size);
  body.Match(size, 1u << 20);
  body.Literal(0x5A);
  body.Match(size + 7, 3000);
  ASSERT_EQ(body.Made().size(), size + (1u << 20) + 3001);
  ASSERT_EQ(Apply(body.Old(), body.Delta()), DeltaApplyResult::Applied);
  EXPECT_EQ(ReadFileBytes(folder / "new"), body.Made());
}

struct Hostile {
  const char* name;
  size_t oldSize;
  std::function<void(BodyWriter&)> items;
  uint64_t newSize;  // the size the header declares
};

std::vector<Hostile> HostileBodies() {
  return {
      {"match_before_the_start_of_both_files", 100, [](BodyWriter& b) { b.Literal('x'); b.Match(102, 4); }, 50},
      {"match_into_the_new_file_before_a_byte_is_made", 0, [](BodyWriter& b) { b.Match(1, 4); }, 50},
      {"match_at_the_largest_distance", 100, [](BodyWriter& b) { b.Match(uint64_t{1} << 32, 4); }, 50},
      {"repeat_of_the_starting_distance_without_an_old_file", 0,
       [](BodyWriter& b) { b.Literal('x'); b.Repeat(0, 3); }, 50},
      {"short_repeat_without_an_old_file", 0, [](BodyWriter& b) { b.Literal('x'); b.Repeat(0, 1); }, 50},
      {"near_match_at_distance_zero", 100, [](BodyWriter& b) { b.Near(-100, 4); }, 50},
      {"near_match_below_distance_zero", 100, [](BodyWriter& b) { b.Near(-105, 4); }, 50},
      {"near_match_before_the_start_of_both_files", 100, [](BodyWriter& b) { b.Near(1, 4); }, 50},
      {"copy_past_the_old_file's_end", 100, [](BodyWriter& b) { b.Copy(0, 101); }, 200},
      {"copy_starting_at_the_old_file's_end", 100, [](BodyWriter& b) { b.Copy(-100, 1); }, 200},
      {"copy_from_the_new_file", 100, [](BodyWriter& b) { b.Literal('x'); b.Literal('y'); b.Copy(-99, 1); }, 50},
      {"copy_before_the_start_of_both_files", 100, [](BodyWriter& b) { b.Copy(1, 4); }, 50},
      {"match_longer_than_what_is_left", 100, [](BodyWriter& b) { b.Literal('x'); b.Match(1, 10); }, 10},
      {"repeat_longer_than_what_is_left", 100, [](BodyWriter& b) { b.Repeat(1, 51); }, 50},
      {"copy_longer_than_what_is_left", 100, [](BodyWriter& b) { b.Copy(0, 60); }, 50},
      {"long_match_far_past_the_declared_size", 100, [](BodyWriter& b) { b.Match(100, 1000000); }, 50},
  };
}

class HostileItem : public DeltaItems, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileItem, IsRefusedAsMalformed) {
  const Hostile& hostile = GetParam();
  BodyWriter body(Text(hostile.oldSize));
  hostile.items(body);
  const DeltaApplyResult result = Apply(body.Old(), body.Delta(hostile.newSize));
  EXPECT_EQ(result, DeltaApplyResult::Malformed) << DescribeDeltaApplyResult(result);
  EXPECT_FALSE(platform::FileExists(folder / "new"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileItem, ::testing::ValuesIn(HostileBodies()),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) if (c == '\'') c = '_';
                           return name;
                         });

}  // namespace
