/*
 * The package codec: the known coded forms, the fast encoder against the
 * encoder as written (reference_lz77.h) on a corpus of hard and ordinary
 * blocks, and a decoder that refuses broken streams without reading or
 * writing out of bounds (every buffer is exactly sized, for the sanitizers).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "package/lz77.h"
#include "reference_lz77.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

// The unit must not be empty unless size is 0, since the index is taken modulo its length.
Bytes Repeat(const std::string& unit, size_t size) {
  Bytes bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(unit[k % unit.size()]);
  return bytes;
}

// Compress into an output of exactly length + 6 bytes, cleared first.
template <typename Encoder>
int32_t Code(Encoder& codec, const Bytes& input, Bytes& coded) {
  coded.assign(input.size() + LZ77_OUTPUT_SLACK, 0);
  int32_t result = codec.Compress(input.data(), static_cast<int32_t>(input.size()), coded.data());
  // Results 0 (not coded) and -1 (block too large) both leave coded empty, so callers tell them
  // apart by the returned value.
  coded.resize(result > 0 ? static_cast<size_t>(result) : 0);
  return result;
}

// Decompress from a heap copy of exactly the coded bytes into exactly
// `length` bytes.
int32_t Decode(LZ77& codec, const Bytes& coded, size_t length, Bytes& output) {
  // At least one byte is allocated, so an empty stream or a zero length still comes with a real
  // buffer.
  std::unique_ptr<uint8_t[]> in(new uint8_t[std::max<size_t>(coded.size(), 1)]);
  std::copy(coded.begin(), coded.end(), in.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[std::max<size_t>(length, 1)]);
  int32_t result = codec.Decompress(out.get(), static_cast<int32_t>(length), in.get(),
                                    static_cast<int32_t>(coded.size()));
  // The copy is made whatever the result, but its bytes mean something only when the result is 1.
  output.assign(out.get(), out.get() + length);
  return result;
}

// One codec serves all these tests, so a block's coded form must not depend on the blocks coded
// before it.
CCompressLZ77& Codec() {
  static CCompressLZ77 codec;
  return codec;
}

// The result is the coded size in bytes, 0 when coding would not make the block shorter, or -1
// above 65536 bytes.
struct KnownForm {
  const char* name;
  Bytes input;
  int32_t result;
  Bytes coded; // checked when not empty
};

TEST(Lz77, KnownCodedForms) {
  Bytes counting(80);
  for (size_t k = 0; k < 80; ++k) counting[k] = static_cast<uint8_t>(k % 40);
  // Sizes are bits rounded up to whole bytes: 378 bits fill 47 bytes and part of another, so the
  // result is 48. The 49-bit form needs 7 bytes, no fewer than its 7 input bytes, so the result is
  // 0.
  const KnownForm cases[] = {
      {"eight a: literal, literal, match 2 from 0, match 4 from 0", Bytes(8, 'a'), 4,
       {0x30, 0x98, 0x66, 0x80}},
      {"abc six times", Repeat("abc", 18), 7, {0x30, 0x98, 0x8C, 0x78, 0x72, 0x39, 0x60}},
      {"0..39 twice: 40 literals and one 6-bit-offset match, 378 bits", counting, 48, {}},
      {"65536 a: two literals and fifteen doubling matches", Bytes(65536, 'a'), 48, {}},
      {"empty", {}, 0, {}},
      {"one byte", Text("x"), 0, {}},
      {"two bytes", Text("aa"), 0, {}},
      {"three bytes", Text("aaa"), 0, {}},
      {"coded form exactly as long as the input (49 bits)", Text("abaaaaa"), 0, {}},
      {"65537 bytes", Bytes(65537, 'a'), -1, {}},
  };
  for (const KnownForm& row : cases) {
    SCOPED_TRACE(row.name);
    Bytes coded;
    ASSERT_EQ(Code(Codec(), row.input, coded), row.result);
    // Rows without listed bytes are checked by their coded size and the round trip alone.
    if (!row.coded.empty()) {
      EXPECT_EQ(coded, row.coded);
    }
    if (row.result > 0) {
      Bytes back;
      ASSERT_EQ(Decode(Codec(), coded, row.input.size(), back), 1);
      EXPECT_EQ(back, row.input);
    }
  }
}

TEST(Lz77, DecompressRefusesBlocksAboveTheLimitAndWritesNothing) {
  // One byte above the limit, filled with a marker: a decoder that produced even its first literal
  // before checking the length would change the buffer.
  Bytes output(65537, 0xEE);
  const uint8_t coded[4] = {0x30, 0x98, 0x66, 0x80};
  EXPECT_EQ(Codec().Decompress(output.data(), 65537, coded, 4), 0);
  EXPECT_EQ(output, Bytes(65537, 0xEE));
}

// ---------------------------------------------------- fast against reference

std::vector<Bytes> ExecutableSamples() {
  std::vector<Bytes> samples;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
    // The size filter guarantees that both slices below, which reach up to byte 262144, lie inside
    // the file.
    if (entry.is_regular_file() && entry.file_size() > 300000) names.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes the choice of samples repeatable on one system.
  std::sort(names.begin(), names.end());
  // The step spreads the choice over the list, and its minimum of 1 keeps the loop moving with
  // fewer than three names. With 10 names it takes numbers 0, 3 and 6; two full 65536-byte blocks
  // from each reach the limit of 6.
  for (size_t k = 0; k < names.size() && samples.size() < 6; k += std::max<size_t>(1, names.size() / 3)) {
    std::ifstream in(names[k], std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples.emplace_back(bytes.begin() + 65536, bytes.begin() + 2 * 65536);
    samples.emplace_back(bytes.begin() + 196608, bytes.begin() + 262144);
  }
  return samples;
}

Bytes EnglishLike(size_t size, uint32_t seed) {
  static const char* words[] = {"the ", "update ", "package ", "of ", "a ", "note ", "taking ",
                                "application ", "is ", "installed ", "when ", "newer ", "version ",
                                "arrives. ", "Quorvel ", "keeps ", "prev\n"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) text += words[random() % std::size(words)];
  return Text(text.substr(0, size));
}

// A kind's make returns exactly size bytes and draws any randomness from the seed alone; the
// regular kinds ignore the seed.
struct CorpusKind {
  const char* name;
  std::function<Bytes(size_t size, uint32_t seed)> make;
};

const CorpusKind KINDS[] = {
    {"random bytes",
     [](size_t size, uint32_t seed) {
       std::mt19937 random(seed);
       Bytes b(size);
       for (auto& x : b) x = static_cast<uint8_t>(random());
       return b;
     }},
    {"two-letter random",
     [](size_t size, uint32_t seed) {
       std::mt19937 random(seed);
       Bytes b(size);
       for (auto& x : b) x = "ab"[random() % 2];
       return b;
     }},
    {"one long run", [](size_t size, uint32_t) { return Bytes(size, 0); }},
    {"runs of random lengths",
     [](size_t size, uint32_t seed) {
       std::mt19937 random(seed);
       Bytes b;
       while (b.size() < size) b.insert(b.end(), random() % 40 + 1, static_cast<uint8_t>(random() % 3));
       // The last run may go past the requested size, so the surplus is cut off.
       b.resize(size);
       return b;
     }},
    {"abc repeated", [](size_t size, uint32_t) { return Repeat("abc", size); }},
    {"aab repeated", [](size_t size, uint32_t) { return Repeat("aab", size); }},
    {"period 7 with rare changes",
     [](size_t size, uint32_t seed) {
       std::mt19937 random(seed);
       Bytes b = Repeat("abcdefg", size);
       // The comparison yields 1 for about one byte in 300, which flips that byte's lowest bit and
       // breaks the long repeats at irregular places.
       for (auto& x : b) x = static_cast<uint8_t>(x ^ (random() % 300 == 0));
       return b;
     }},
    {"thue-morse",
     [](size_t size, uint32_t) {
       Bytes b(size);
       // The letter follows the parity of the one bits in k, so the block begins abbabaab: it is
       // full of repeats, yet never has the same piece three times in a row.
       for (size_t k = 0; k < size; ++k) b[k] = static_cast<uint8_t>('a' + __builtin_popcountll(k) % 2);
       return b;
     }},
    {"text", EnglishLike},
};

// Every width of the offset field, with its edges where blocks are small;
// the large classes once each (the reference is slow there), and both ends
// of the largest block.
std::vector<size_t> SizeClasses() {
  std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 6, 7, 9, 100, 1000};
  for (size_t power = 8; power <= 65536; power *= 2) {
    // Up to 4096 the sizes on both sides of each power are added too: 8 brings 7 and 9. Those two
    // are already in the list and simply run twice.
    if (power <= 4096) {
      sizes.push_back(power - 1);
      sizes.push_back(power + 1);
    }
    sizes.push_back(power);
  }
  sizes.push_back(65535);
  return sizes;
}

// Compares the result first, then the bytes, then the round trip. A failed ASSERT here leaves only
// this function, so a caller's loop goes on to its next block.
void ExpectSameAsReference(const Bytes& input) {
  static reference_lz77::Encoder reference;
  Bytes fast;
  Bytes expected;
  int32_t fastResult = Code(Codec(), input, fast);
  ASSERT_EQ(fastResult, Code(reference, input, expected)) << input.size() << " bytes";
  ASSERT_EQ(fast, expected) << input.size() << " bytes";
  if (fastResult > 0) {
    Bytes back;
    ASSERT_EQ(Decode(Codec(), fast, input.size(), back), 1);
    ASSERT_EQ(back, input);
  }
}

TEST(Lz77FastEncoder, EqualsTheReferenceOnEveryKindAndSizeClass) {
  for (const CorpusKind& kind : KINDS) {
    for (size_t size : SizeClasses()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes");
      // Seeding with the size gives each size its own content and the same content on every run.
      ExpectSameAsReference(kind.make(size, static_cast<uint32_t>(size)));
    }
  }
}

TEST(Lz77FastEncoder, EqualsTheReferenceOnExecutables) {
  std::vector<Bytes> samples = ExecutableSamples();
  ASSERT_FALSE(samples.empty()) << "no executables in /usr/bin";
  for (size_t k = 0; k < samples.size(); ++k) {
    SCOPED_TRACE("executable sample " + std::to_string(k));
    ExpectSameAsReference(samples[k]);
    // The start of the same sample also covers a short block whose size is not a power of two.
    ExpectSameAsReference(Bytes(samples[k].begin(), samples[k].begin() + 1237));
  }
}

// Blocks stitched from pieces of every kind, so that sources of one kind
// meet positions of another. Replay a failure with its seed.
TEST(Lz77FastEncoder, EqualsTheReferenceOnMixedBlocks) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Bytes block;
    // The remainder runs from 0 to 65536, so both an empty block and the largest allowed one can
    // occur.
    size_t size = random() % 65537;
    while (block.size() < size) {
      const CorpusKind& kind = KINDS[random() % std::size(KINDS)];
      Bytes piece = kind.make(random() % 3000 + 1, random());
      if (random() % 3 == 0 && !block.empty()) { // repeat an earlier stretch
        size_t from = random() % block.size();
        // The stretch is copied into piece first because a vector must not insert a range of its
        // own elements. Its end is clipped to the block: from 4500 in a block of 5000, at most 500
        // bytes are taken. An empty stretch adds nothing and the loop draws again.
        piece.assign(block.begin() + static_cast<long>(from),
                     block.begin() + static_cast<long>(std::min(block.size(), from + random() % 4000)));
      }
      block.insert(block.end(), piece.begin(), piece.end());
    }
    block.resize(size);
    ExpectSameAsReference(block);
  }
}

// ------------------------------------------------------------ broken streams

TEST(Lz77Decoder, RefusesEveryTruncationOfAValidStream) {
  Bytes input = EnglishLike(5000, 3);
  input.insert(input.end(), 3000, 'z');
  Bytes coded;
  ASSERT_GT(Code(Codec(), input, coded), 0);
  // Starts with no bytes at all and ends one byte short of the whole stream. Since the coded size
  // is the bit count rounded up, even the last cut removes bits that are needed.
  for (size_t cut = 0; cut < coded.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes back;
    EXPECT_EQ(Decode(Codec(), Bytes(coded.begin(), coded.begin() + static_cast<long>(cut)),
                     input.size(), back), 0);
  }
}

// The length is the output size asked of the decoder. The stream does not carry it, so the same
// four bytes that are valid for 8 bytes must be refused for 6 and for 9.
struct BrokenStream {
  const char* name;
  Bytes coded;
  size_t length;
};

// A match may copy only from bytes already produced, its source must end at or before the current
// position, and its length must fit in what is left of the output.
TEST(Lz77Decoder, RefusesStreamsThatBreakTheLimits) {
  const BrokenStream cases[] = {
      // literal a, literal a, then a match of 2 from offset 1: 1 + 2 > 2 bytes produced.
      {"source overlapping the current position", {0x30, 0x98, 0x68}, 8},
      {"match as the first item", {0x80, 0x00}, 4},
      // two literals, then flag 1 and 16 one bits.
      {"length prefix of 16 one bits", {0x30, 0x98, 0x7F, 0xFF, 0xC0, 0x00, 0x00, 0x00}, 60000},
      // the eight-a stream asked for 6 bytes: its last match (4) runs past them.
      {"match past the output length", {0x30, 0x98, 0x66, 0x80}, 6},
      {"stream too short", {0x30, 0x98, 0x66, 0x80}, 9},
      {"nothing to decode", {}, 1},
  };
  for (const BrokenStream& row : cases) {
    SCOPED_TRACE(row.name);
    Bytes back;
    EXPECT_EQ(Decode(Codec(), row.coded, row.length, back), 0);
  }
  Bytes back;
  EXPECT_EQ(Decode(Codec(), {}, 0, back), 1) << "nothing to produce needs no bits";
}

// A flipped bit can leave a stream that still decodes, only to other bytes, so both results are
// accepted and the content is not compared. What counts is that the decoder stays inside the
// exactly sized buffers.
TEST(Lz77Decoder, SurvivesFlippedBits) {
  Bytes input = EnglishLike(3000, 9);
  Bytes coded;
  ASSERT_GT(Code(Codec(), input, coded), 0);
  std::mt19937 random(77);
  for (int round = 0; round < 2000; ++round) {
    // Each round damages a fresh copy, so there is always exactly one wrong bit.
    Bytes damaged = coded;
    damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    Bytes back;
    int32_t result = Decode(Codec(), damaged, input.size(), back);
    EXPECT_TRUE(result == 0 || result == 1);
  }
}

// Bits count from the highest bit of each byte. In the row with 4, 4, 4 the low half of 0xA5
// replaces the low half of 0xFF, which gives 0xF5. A count of zero or less copies nothing.
TEST(Lz77, CopyBitsKeepsTheBitsAroundTheField) {
  const struct {
    int destinationBit, sourceBit, count;
    Bytes expected;
  } cases[] = {
      {0, 0, 8, {0xA5, 0x00}},
      {3, 0, 8, {0xF4, 0xBF}}, // 111 10100101 11111 in a field of ones
      {4, 4, 4, {0xF5, 0xFF}},
      {0, 0, 0, {0xFF, 0xFF}},
      {2, 0, -3, {0xFF, 0xFF}},
  };
  const uint8_t source[2] = {0xA5, 0x00};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.destinationBit);
    // Only the first row starts from zeros, which shows that one bits are set. The others start
    // from ones, where a copy that merely added one bits, without clearing the field, would fail.
    Bytes destination = row.destinationBit == 0 && row.count == 8 ? Bytes{0, 0} : Bytes{0xFF, 0xFF};
    CopyBits(destination.data(), row.destinationBit, source, row.sourceBit, row.count);
    EXPECT_EQ(destination, row.expected);
  }
}

}  // namespace
