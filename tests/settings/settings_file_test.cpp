/*
 * config.cfg: the generator, the byte-exact layout checked by an independent
 * OpenSSL reader and writer, start-up and end-of-run behaviour in a real
 * folder, corrupt files set aside, and replacement that survives failures at
 * every step.
 */
#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "build_settings.h"
#include "profile/machine_profile.h"
#include "settings/reference_format.h"
#include "settings/settings_block.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ListFolder;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// Runs the settings code on real files in a temporary folder and uses reference_format as an
// independent judge of the bytes. A typical test plants a file, calls LoadSettings or
// SaveSettings, then compares the decoded file with the block in memory. The calls share
// process-wide state: settingsBlock, machineProfile and settingsSeed, of which the fixture resets
// the first two before each test. The failure tests also arm platform::FailFileOperationsAfter
// around the call under test and disarm it with -1 before they inspect the folder.
const std::string PREFIX = build_settings::kSettingsKeyPrefix;

// Builds the word from single bytes, so the little-endian file order is checked without relying on
// the host. Each byte is widened before the shift, which keeps a high byte of 0x80 or more out of
// the sign bit of an int.
uint32_t WordAt(const Bytes& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

void PutWordAt(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The C++ standard fixes the output of mt19937, so one seed gives the same bytes on each run and a
// failing case can be repeated.
Bytes RandomBytes(uint32_t seed, size_t size) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(random());
  }
  return bytes;
}

Bytes BlockBytes() { return Bytes(settingsBlock.bytes, settingsBlock.bytes + SETTINGS_BLOCK_SIZE); }

// Every test starts from a process that has not loaded anything yet.
class SettingsFileTest : public ::testing::Test {
protected:
  SettingsFileTest() {
    settingsBlock = SettingsBlock{};
    machineProfile = MachineProfile{};
    // Eight processors are above the point where byte 16 of a new block becomes 1, which the
    // default-block test relies on.
    machineProfile.nLogicalCount = 8;
  }
  // A test that stops early could leave the failure counter armed, and the next test would inherit
  // it.
  ~SettingsFileTest() override { platform::FailFileOperationsAfter(-1); }

  std::string Path() const { return folder / "config.cfg"; }
  std::string BadPath() const { return folder / "config.cfg.bad"; }
  reference_format::Stored DecodeOnDisk() const {
    auto stored = reference_format::Decode(ReadFileBytes(Path()), PREFIX);
    // A fatal assertion cannot be used in a function that returns a value, so a failed decode is
    // recorded here and the caller goes on with an empty Stored.
    EXPECT_TRUE(stored.has_value()) << "config.cfg does not decode";
    return stored.value_or(reference_format::Stored{});
  }

  TempDir folder;
};

// --- Generator -------------------------------------------------------------

TEST(MinStdNext, FollowsTheMinimalStandardSequence) {
  EXPECT_EQ(MinStdNext(1), 16807);
  int32_t s = 1;
  for (int i = 0; i < 10000; ++i) {
    s = MinStdNext(s);
  }
  // The well-known check value for this generator: 10000 steps from state 1.
  EXPECT_EQ(s, 1043618065);
  // Any state between 1 and 2^31 − 2 gives 16807 × s mod (2^31 − 1).
  std::mt19937 random(11);
  for (int i = 0; i < 10000; ++i) {
    // The remainder runs from 0 to 2^31 − 3, so adding 1 covers exactly the valid states, without
    // 0 and without the modulus, and cannot overflow.
    int32_t state = 1 + static_cast<int32_t>(random() % 2147483646u);
    ASSERT_EQ(MinStdNext(state), reference_format::Next(state)) << state;
  }
}

// The results must lie between 1 and 2^31 − 1. A multiple of the modulus gives the modulus instead
// of 0, as the cases 0 and 2147483647 show. A negative product is lifted by one modulus: −1 gives
// −16807, and −16807 + 2147483647 = 2147466840.
TEST(MinStdNext, StaysInRangeForEveryTickCountAsASignedState) {
  // Tick counts of 2^31 and more arrive as negative states.
  const struct {
    int32_t state;
    int32_t next;
  } cases[] = {
      {0, 2147483647},
      {-1, 2147466840},                  // ≡ 2^31 − 2
      {INT32_MIN, 2147466840},           // 2^31 ≡ 1, so −2^31 ≡ −1
      {2147483647, 2147483647},
      {-127773, 2836},                   // hi = −1, lo = 0: positive without the wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinStdNext(c.state), c.next) << c.state;
  }
}

// --- Layout, both directions ---------------------------------------------

struct Layout {
  size_t plaintextLength;
  size_t fileLength;
  // In file order: chunk count, chunk size, sealed chunk size, tail length, sealed tail size.
  uint32_t words[5];
};

// PKCS#7 adds at least one byte, so whole blocks grow by 16: 256 becomes 272 and 16 becomes 32,
// while 44 becomes 48 and 1 becomes 16. A 300-byte plaintext thus takes 272 + 48 + 24 = 344 bytes.
// The rows cover chunks without a tail, a tail without chunks, and both together; with no full
// chunk the sealed chunk size is 0, and with no tail the last word repeats it.
const Layout LAYOUTS[] = {
    {2048, 2200, {8, 256, 272, 0, 272}},
    {300, 344, {1, 256, 272, 44, 48}},
    {100, 136, {0, 256, 0, 100, 112}},
    {256, 296, {1, 256, 272, 0, 272}},
    {16, 56, {0, 256, 0, 16, 32}},
    {1, 40, {0, 256, 0, 1, 16}},
};

TEST_F(SettingsFileTest, WritesTheDocumentedLayoutThatAnotherReaderDecodes) {
  for (const Layout& layout : LAYOUTS) {
    SCOPED_TRACE(layout.plaintextLength);
    Bytes plaintext = RandomBytes(static_cast<uint32_t>(layout.plaintextLength), layout.plaintextLength);
    // The path stays the same through the loop, so from the second round on this also replaces an
    // existing file of another length.
    ASSERT_TRUE(WriteSettingsFile(plaintext.data(), plaintext.size(), Path()));
    Bytes file = ReadFileBytes(Path());
    EXPECT_EQ(file.size(), layout.fileLength);
    // The seed is the one trailer word stored unmasked; a reader needs it before it can unmask the
    // others.
    EXPECT_EQ(static_cast<int32_t>(WordAt(file, file.size() - 4)), settingsSeed);
    auto stored = reference_format::Decode(file, PREFIX);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->plaintext, plaintext);
    EXPECT_EQ(Bytes(stored->words, stored->words + 5), Bytes(layout.words, layout.words + 5));
    // A temporary file left behind by the write would show up in this listing.
    EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
  }
}

TEST_F(SettingsFileTest, ReadsWhatAnotherWriterStores) {
  for (const Layout& layout : LAYOUTS) {
    SCOPED_TRACE(layout.plaintextLength);
    Bytes plaintext = RandomBytes(3, layout.plaintextLength);
    const int32_t seed = 123456789 + static_cast<int32_t>(layout.plaintextLength);
    Bytes file = reference_format::Encode(plaintext, seed, PREFIX);
    ASSERT_EQ(file.size(), layout.fileLength);
    Bytes decoded;
    SettingsTrailer trailer{};
    ASSERT_EQ(DecodeSettingsFile(file.data(), file.size(), decoded, &trailer), SettingsFileFault::None);
    EXPECT_EQ(decoded, plaintext);
    EXPECT_EQ(trailer.seed, seed);
    // Decoding leaves the file's seed in the shared settingsSeed. EncodeSettingsFile takes no seed
    // argument, so the byte comparison at the end of this loop depends on it.
    EXPECT_EQ(settingsSeed, seed);
    const uint32_t words[5] = {trailer.chunkCount, trailer.chunkSize, trailer.sealedChunkSize,
                               trailer.tailLength, trailer.sealedTailSize};
    EXPECT_EQ(Bytes(words, words + 5), Bytes(layout.words, layout.words + 5));
    // Under the same seed the encoder gives back exactly the other writer's bytes.
    EXPECT_EQ(EncodeSettingsFile(plaintext.data(), plaintext.size()), file);
  }
}

// The key and the masks follow from the seed alone once the prefix is fixed, so a repeated seed
// would store the same plaintext as the same bytes.
TEST_F(SettingsFileTest, EveryWriteDrawsANewSeed) {
  Bytes plaintext = RandomBytes(5, 2048);
  std::vector<int32_t> seeds;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteSettingsFile(plaintext.data(), plaintext.size(), Path()));
    seeds.push_back(settingsSeed);
    EXPECT_EQ(DecodeOnDisk().plaintext, plaintext);
  }
  EXPECT_NE(seeds[0], seeds[1]);
  EXPECT_NE(seeds[1], seeds[2]);
}

// --- Start-up and end of run ---------------------------------------------

TEST_F(SettingsFileTest, CreatesTheDefaultBlockInAnEmptyFolder) {
  ASSERT_TRUE(LoadSettings(Path()));
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
  Bytes file = ReadFileBytes(Path());
  ASSERT_EQ(file.size(), 2200u);
  reference_format::Stored stored = DecodeOnDisk();
  // The block in memory and the one on disk must agree from the first start on, filler included.
  ASSERT_EQ(stored.plaintext, BlockBytes());
  const Bytes& block = stored.plaintext;
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(Bytes(block.begin() + 16, block.begin() + 21), (Bytes{1, 1, 1, 1, 0}));
  EXPECT_EQ(Bytes(block.begin() + 28, block.begin() + 48), Bytes(20, 0));  // version, words 40 and 44
  EXPECT_EQ(WordAt(block, 48), 9u);
  EXPECT_EQ(block[53], 0x4E);
  EXPECT_EQ(block[54], 0x7F);
  EXPECT_EQ(machineProfile.wLanguage, 9);
  // The rest is filler from the generator, not zeros.
  EXPECT_NE(Bytes(block.begin() + 55, block.end()), Bytes(block.size() - 55, 0));
}

TEST_F(SettingsFileTest, MarksManyProcessorsInTheNewBlock) {
  const struct {
    uint32_t logical;
    uint8_t byte16;
  } cases[] = {{1, 0}, {3, 0}, {4, 1}, {64, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logical);
    // Without the file LoadSettings has to build a new block. Otherwise the second round would
    // load the first round's block, and byte 16 would not reflect the new processor count.
    platform::RemoveFile(Path());
    machineProfile.nLogicalCount = c.logical;
    ASSERT_TRUE(LoadSettings(Path()));
    EXPECT_EQ(DecodeOnDisk().plaintext[16], c.byte16);
  }
}

TEST_F(SettingsFileTest, LoadsAnotherProgramsFileAndStoresItAgainUnderANewSeed) {
  Bytes block = RandomBytes(9, 2048);
  PutWordAt(block, 28, 7);          // patch
  PutWordAt(block, 32, 3);          // major
  PutWordAt(block, 36, 1);          // minor
  PutWordAt(block, 48, 0x00010804); // only the low 16 bits (2052) reach the profile
  Bytes original = reference_format::Encode(block, 42, PREFIX);
  WriteFileBytes(Path(), original);

  ASSERT_TRUE(LoadSettings(Path()));
  // The file order is patch, major, minor, unlike the order of VersionTriple; three different
  // values make a swapped pair visible.
  VersionTriple version = InstalledVersion();
  EXPECT_EQ(version.major, 3u);
  EXPECT_EQ(version.minor, 1u);
  EXPECT_EQ(version.patch, 7u);
  EXPECT_EQ(SettingsLanguage(), 0x00010804u);
  EXPECT_EQ(machineProfile.wLanguage, 2052);
  EXPECT_EQ(BlockBytes(), block);
  Bytes rewritten = ReadFileBytes(Path());
  // Loading also writes the file again, so the bytes change with the new seed although the
  // plaintext stays the same.
  EXPECT_NE(rewritten, original);
  EXPECT_EQ(DecodeOnDisk().plaintext, block);
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
}

TEST_F(SettingsFileTest, TwoStartsLeaveDifferentBytesOfTheSamePlaintext) {
  ASSERT_TRUE(LoadSettings(Path()));
  Bytes first = ReadFileBytes(Path());
  Bytes block = BlockBytes();
  // Cleared so that the second start has to take the block from the file and cannot pass on what
  // the first one left in memory.
  settingsBlock = SettingsBlock{};
  ASSERT_TRUE(LoadSettings(Path()));
  Bytes second = ReadFileBytes(Path());
  EXPECT_NE(first, second);
  EXPECT_EQ(BlockBytes(), block);
  EXPECT_EQ(reference_format::Decode(first, PREFIX)->plaintext,
            reference_format::Decode(second, PREFIX)->plaintext);
}

TEST_F(SettingsFileTest, CarriesPlaintextsOfOtherLengthsThroughStartUp) {
  // One length below the block size and one above it. With 300 bytes the block ends in 1748 zeros;
  // with 3000 bytes it holds the first 2048, and the other 952 exist only in the file.
  for (size_t length : {size_t{300}, size_t{3000}}) {
    SCOPED_TRACE(length);
    // Bytes from the previous round would otherwise hide a load that fills only part of the block.
    settingsBlock = SettingsBlock{};
    Bytes plaintext = RandomBytes(13, length);
    WriteFileBytes(Path(), reference_format::Encode(plaintext, 777, PREFIX));
    ASSERT_TRUE(LoadSettings(Path()));
    // The block holds the front; the rest of a shorter plaintext stays zero.
    size_t used = std::min(length, SETTINGS_BLOCK_SIZE);
    Bytes expected(plaintext.begin(), plaintext.begin() + static_cast<long>(used));
    expected.resize(SETTINGS_BLOCK_SIZE, 0);
    EXPECT_EQ(BlockBytes(), expected);
    // The file is stored again whole, bytes past the block included.
    EXPECT_EQ(DecodeOnDisk().plaintext, plaintext);
  }
}

TEST_F(SettingsFileTest, SavesTheAnnouncedVersion) {
  ASSERT_TRUE(LoadSettings(Path()));
  // The triple is major 4, minor 2, patch 19, which the file holds as 19, 4, 2 at offsets 28, 32
  // and 36.
  SetInstalledVersion(VersionTriple{4, 2, 19});
  SaveSettings(Path());
  Bytes block = DecodeOnDisk().plaintext;
  EXPECT_EQ(block, BlockBytes());
  EXPECT_EQ(WordAt(block, 28), 19u);
  EXPECT_EQ(WordAt(block, 32), 4u);
  EXPECT_EQ(WordAt(block, 36), 2u);
}

// An empty file counts neither as missing nor as corrupt: start-up succeeds, creates no defaults,
// sets nothing aside and leaves the file empty. The block stays zero, so the language is 0 and not
// the default 9, and the save at the end stores those 2048 zeros as a normal 2200-byte file.
TEST_F(SettingsFileTest, AnEmptyFileSurvivesStartUpAndIsFilledAtTheEnd) {
  WriteFileBytes(Path(), {});
  ASSERT_TRUE(LoadSettings(Path()));
  EXPECT_TRUE(ReadFileBytes(Path()).empty());
  EXPECT_EQ(BlockBytes(), Bytes(SETTINGS_BLOCK_SIZE, 0));
  EXPECT_EQ(machineProfile.wLanguage, 0);
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
  SaveSettings(Path());
  EXPECT_EQ(ReadFileBytes(Path()).size(), 2200u);
  EXPECT_EQ(DecodeOnDisk().plaintext, Bytes(SETTINGS_BLOCK_SIZE, 0));
}

TEST_F(SettingsFileTest, AFileThatCannotBeOpenedForWritingEndsTheRun) {
  // A folder under the file's name exists but cannot be opened read-write.
  ASSERT_EQ(mkdir(Path().c_str(), 0755), 0);
  EXPECT_FALSE(LoadSettings(Path()));
  // The folder must stay where it is: a failed open is not treated as a corrupt file to be
  // renamed.
  EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
}

// --- Files that do not describe themselves -------------------------------

struct Corruption {
  const char* name;
  // A plain function pointer, which only lambdas without captures convert to, so each case gets
  // the valid file as its argument.
  Bytes (*make)(const Bytes& valid);
  SettingsFileFault fault;   // what the reader reports
};

// The trailer masks are applied with XOR, so a flipped bit in the file flips the same bit of the
// unmasked word. On a word's lowest byte this turns a chunk count of 8 into 9 and a chunk size of
// 256 into 257.
Bytes FlipByte(const Bytes& valid, size_t offset) {
  Bytes bytes = valid;
  bytes[offset] ^= 0x01;
  return bytes;
}

// The valid file has 8 × 272 = 2176 sealed bytes and a trailer whose words start 24, 20, 16, 12, 8
// and 4 bytes before the end. Cutting the first byte leaves the trailer readable, so only the
// length disagrees; cutting the last byte shifts the trailer, and its words unmask to nonsense. In
// the padding case, offset 260 of a sealed chunk lies in its last 16-byte block, which holds
// nothing but padding, so the sizes still fit and only decryption can fail.
const Corruption CORRUPTIONS[] = {
    {"1 byte", [](const Bytes&) { return Bytes{0x42}; }, SettingsFileFault::TooShort},
    {"23 bytes", [](const Bytes& v) { return Bytes(v.end() - 23, v.end()); }, SettingsFileFault::TooShort},
    {"first byte cut off", [](const Bytes& v) { return Bytes(v.begin() + 1, v.end()); },
     SettingsFileFault::LengthMismatch},
    {"last byte cut off", [](const Bytes& v) { return Bytes(v.begin(), v.end() - 1); },
     SettingsFileFault::SizesOutOfRange},
    {"a chunk cut out", [](const Bytes& v) {
       Bytes b = v;
       // Removes exactly the second sealed chunk. The trailer still promises 8 × 272 + 24 = 2200
       // bytes, but 1928 remain.
       b.erase(b.begin() + 272, b.begin() + 544);
       return b;
     }, SettingsFileFault::LengthMismatch},
    {"a byte appended before the trailer", [](const Bytes& v) {
       Bytes b = v;
       // The trailer moves by one byte but stays intact, so its words still describe 2200 bytes in
       // a file of 2201.
       b.insert(b.end() - 24, 0x00);
       return b;
     }, SettingsFileFault::LengthMismatch},
    {"chunk count flipped", [](const Bytes& v) { return FlipByte(v, v.size() - 24); },
     SettingsFileFault::LengthMismatch},
    {"chunk count made huge", [](const Bytes& v) {
       Bytes b = v;
       // This is the top byte of the chunk count, so 8 becomes 2147483656. In 32-bit arithmetic
       // 2147483656 × 272 would wrap to 2176 and match the file length again; the expected fault
       // shows that the reader must compute the length more widely.
       b[b.size() - 21] ^= 0x80;
       return b;
     }, SettingsFileFault::LengthMismatch},
    {"chunk size flipped", [](const Bytes& v) { return FlipByte(v, v.size() - 20); },
     SettingsFileFault::SizesOutOfRange},
    {"sealed chunk size flipped", [](const Bytes& v) { return FlipByte(v, v.size() - 16); },
     SettingsFileFault::SizesOutOfRange},
    {"tail length flipped", [](const Bytes& v) { return FlipByte(v, v.size() - 12); },
     SettingsFileFault::SizesOutOfRange},
    {"sealed tail size flipped", [](const Bytes& v) { return FlipByte(v, v.size() - 8); },
     SettingsFileFault::SizesOutOfRange},
    {"seed flipped", [](const Bytes& v) { return FlipByte(v, v.size() - 4); },
     SettingsFileFault::SizesOutOfRange},
    {"pad block of chunk 3 flipped", [](const Bytes& v) { return FlipByte(v, 3 * 272 + 260); },
     SettingsFileFault::PieceUnreadable},
    {"2200 random bytes", [](const Bytes&) { return RandomBytes(99, 2200); },
     SettingsFileFault::SizesOutOfRange},
    {"24 zero bytes", [](const Bytes&) { return Bytes(24, 0); }, SettingsFileFault::SizesOutOfRange},
};

TEST_F(SettingsFileTest, ReaderNamesWhatIsWrongWithACorruptFile) {
  const Bytes valid = reference_format::Encode(RandomBytes(21, 2048), 1000003, PREFIX);
  for (const Corruption& c : CORRUPTIONS) {
    SCOPED_TRACE(c.name);
    Bytes corrupt = c.make(valid);
    // Starts filled, so that the check for an empty result proves the reader clears its output on
    // failure.
    Bytes plaintext{1, 2, 3};
    EXPECT_EQ(DecodeSettingsFile(corrupt.data(), corrupt.size(), plaintext), c.fault);
    EXPECT_TRUE(plaintext.empty());
  }
}

TEST_F(SettingsFileTest, SetsACorruptFileAsideAndStartsFromDefaults) {
  const Bytes valid = reference_format::Encode(RandomBytes(21, 2048), 1000003, PREFIX);
  for (const Corruption& c : CORRUPTIONS) {
    SCOPED_TRACE(c.name);
    settingsBlock = SettingsBlock{};
    // An older set-aside file is already in the way, and the newer corrupt one has to replace it.
    WriteFileBytes(BadPath(), {'o', 'l', 'd', 'e', 'r'});
    Bytes corrupt = c.make(valid);
    WriteFileBytes(Path(), corrupt);
    ASSERT_TRUE(LoadSettings(Path()));
    // The corrupt file is kept byte for byte, while config.cfg gets a fresh default block.
    EXPECT_EQ(ReadFileBytes(BadPath()), corrupt);
    reference_format::Stored stored = DecodeOnDisk();
    EXPECT_EQ(stored.plaintext, BlockBytes());
    EXPECT_EQ(SettingsLanguage(), 9u);
    EXPECT_EQ(machineProfile.wLanguage, 9);
    EXPECT_EQ(ListFolder(folder.path()), (std::vector<std::string>{"config.cfg", "config.cfg.bad"}));
  }
}

TEST_F(SettingsFileTest, SetsAsideAFileOverTheSizeLimitWithoutReadingIt) {
  // A sparse file: long, but cheap to make.
  WriteFileBytes(Path(), {});
  // One byte over the limit, the smallest size that must be refused.
  ASSERT_EQ(truncate(Path().c_str(), static_cast<off_t>(SETTINGS_FILE_MAX_SIZE + 1)), 0);
  platform::File file;
  ASSERT_TRUE(file.Open(Path(), platform::File::Mode::Read));
  Bytes plaintext;
  EXPECT_EQ(ReadSettingsFile(file, plaintext), SettingsFileFault::TooLarge);
  file.Close();
  ASSERT_TRUE(LoadSettings(Path()));
  struct stat info {};
  ASSERT_EQ(stat(BadPath().c_str(), &info), 0);
  // Comparing the size is enough to show that the file was moved whole, and it spares the test
  // from reading it.
  EXPECT_EQ(static_cast<size_t>(info.st_size), SETTINGS_FILE_MAX_SIZE + 1);
  EXPECT_EQ(DecodeOnDisk().plaintext, BlockBytes());
  EXPECT_EQ(SettingsLanguage(), 9u);
}

// --- Failures while replacing the file -----------------------------------

TEST_F(SettingsFileTest, AFailureAtAnyStepOfSavingKeepsTheOldFile) {
  const Bytes oldBlock = RandomBytes(31, 2048);
  const Bytes oldFile = reference_format::Encode(oldBlock, 5555, PREFIX);
  // The new block differs from the old one, so the file content alone tells whether a save went
  // through.
  std::memcpy(settingsBlock.bytes, RandomBytes(32, 2048).data(), SETTINGS_BLOCK_SIZE);
  // Each round lets one more file operation pass before the failure, until a save completes and
  // the loop breaks.
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    WriteFileBytes(Path(), oldFile);
    platform::FailFileOperationsAfter(failAt);
    SaveSettings(Path());
    platform::FailFileOperationsAfter(-1);
    // A failed save has to clean up its temporary file as well as leave the old file alone.
    EXPECT_EQ(ListFolder(folder.path()), std::vector<std::string>{"config.cfg"});
    if (ReadFileBytes(Path()) == oldFile) {
      // Keeps the open-ended loop from running forever if no save ever gets through.
      ASSERT_LT(failAt, 50);
      continue;
    }
    EXPECT_EQ(DecodeOnDisk().plaintext, BlockBytes());
    // New content after fewer passed operations would mean that the rounds had not failed each
    // step of the replacement.
    EXPECT_GE(failAt, 3) << "open, write, sync and rename all ran";
    break;
  }
}

TEST_F(SettingsFileTest, AFailureAtAnyStepOfStartUpLosesNothing) {
  const Bytes block = RandomBytes(41, 2048);
  const Bytes validFile = reference_format::Encode(block, 8888, PREFIX);
  // Changes the chunk size from 256 to 257, which the reader rejects before it decrypts anything.
  const Bytes corruptFile = FlipByte(validFile, validFile.size() - 20);
  for (const Bytes* original : {&validFile, &corruptFile}) {
    const bool corrupt = original == &corruptFile;
    for (int failAt = 0;; ++failAt) {
      SCOPED_TRACE(std::string(corrupt ? "corrupt" : "valid") + " file, failure " + std::to_string(failAt));
      // A copy set aside in the previous round would otherwise count as proof that this round kept
      // the corrupt bytes.
      platform::RemoveFile(BadPath());
      WriteFileBytes(Path(), *original);
      platform::FailFileOperationsAfter(failAt);
      bool loaded = LoadSettings(Path());
      // Disarmed before the checks, so that looking at the folder does not meet the failure meant
      // for LoadSettings.
      platform::FailFileOperationsAfter(-1);
      std::vector<std::string> names = ListFolder(folder.path());
      EXPECT_EQ(std::count(names.begin(), names.end(), "config.cfg.tmp"), 0);
      if (corrupt) {
        // The unusable bytes are always kept, under one name or the other.
        bool kept = ReadFileBytes(Path()) == *original ||
                    (platform::FileExists(BadPath()) && ReadFileBytes(BadPath()) == *original);
        EXPECT_TRUE(kept);
      } else if (platform::FileExists(Path())) {
        // A valid file may hold the old bytes or the rewritten ones, depending on where the
        // failure struck; both must decode to the same block.
        EXPECT_EQ(DecodeOnDisk().plaintext, block);
      } else {
        ADD_FAILURE() << "config.cfg is gone";
      }
      // The return value alone does not show that the file was replaced. The loop ends only when
      // loading succeeded and config.cfg has new bytes: the same block under a new seed for the
      // valid file, defaults for the corrupt one.
      if (loaded && platform::FileExists(Path()) && ReadFileBytes(Path()) != *original) {
        break;
      }
      ASSERT_LT(failAt, 50);
    }
  }
}

}  // namespace
