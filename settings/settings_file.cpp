/*
 * The stored form of the settings: key completion, encoding and checked
 * decoding, and the start-up and end-of-run steps (see settings_file.h).
 */
#include "settings/settings_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "build_settings.h"
#include "platform/clock.h"
#include "profile/machine_profile.h"
#include "settings/cipher.h"
#include "settings/settings_block.h"

// Turns the plaintext settings into their encrypted file and back. Encoding seals the plaintext
// chunk by chunk and appends a trailer of five masked words and the plain seed; decoding starts
// from that seed, unmasks and checks the sizes, and only then rebuilds the key and decrypts. Both
// directions overwrite settingsSeed and settingsKey, so they must not overlap. Loading stores a
// readable file again under a new seed, or sets an unreadable one aside and creates a default
// block.
int32_t settingsSeed = 0;

namespace {

constexpr int32_t MINSTD_MODULUS = 2147483647;  // 2^31 - 1
constexpr int32_t MINSTD_MULTIPLIER = 16807;
// 16807 × 127773 + 2836 = 2147483647. The remainder is smaller than the quotient, which keeps both
// products in MinStdNext below the modulus.
constexpr int32_t SCHRAGE_QUOTIENT = 127773;    // modulus / multiplier
constexpr int32_t SCHRAGE_REMAINDER = 2836;     // modulus % multiplier
// A fresh seed is the tick count advanced this many steps.
constexpr int SEED_STEPS = 9999;
constexpr size_t KEY_PREFIX_LENGTH = 8;
// One mask for each trailer word except the seed, which stays plain because the masks are derived
// from it.
constexpr int TRAILER_MASKS = 5;

// sizeof counts the terminating zero. The prefix must fill exactly key bytes 0-7, since the seed
// supplies bytes 8-15.
static_assert(sizeof build_settings::kSettingsKeyPrefix == KEY_PREFIX_LENGTH + 1,
              "the settings key prefix is eight characters");

// Offsets and default values of the new block, beyond the named fields.
constexpr size_t BLOCK_MANY_PROCESSORS_OFFSET = 16;
constexpr size_t BLOCK_FLAGS_OFFSET = 17;          // bytes 17-19 are 1, byte 20 is 0
constexpr size_t BLOCK_ZERO_WORD_OFFSETS[] = {40, 44};
constexpr size_t BLOCK_MARKER_OFFSET = 53;         // 16-bit 0x7F4E
constexpr uint16_t BLOCK_MARKER = 0x7F4E;

uint32_t LoadWord(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreWord(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The tick count as the generator's signed state, never 0 (0 is a fixed
// point of the generator's modulus).
int32_t NonZeroTickState() {
  uint32_t ticks = platform::TickCount();
  while (ticks == 0) {
    ticks = platform::TickCount();
  }
  // Counts of 2^31 and above become negative here, which MinStdNext accepts.
  return static_cast<int32_t>(ticks);
}

// The masks are the five generator states that follow the seed, so the decoder can rebuild them
// from the seed alone.
void TrailerMasks(int32_t seed, uint32_t masks[TRAILER_MASKS]) {
  int32_t s = seed;
  for (int i = 0; i < TRAILER_MASKS; ++i) {
    s = MinStdNext(s);
    masks[i] = static_cast<uint32_t>(s);
  }
}

// Makes `seed` the current one and derives the whole key from it, replacing both globals. Encoding
// and decoding share this path, so equal seeds give equal keys.
void UseKeyOfSeed(int32_t seed) {
  std::memcpy(settingsKey, build_settings::kSettingsKeyPrefix, KEY_PREFIX_LENGTH);
  settingsSeed = seed;
  CompleteSettingsKey(false);
}

// Size of the stored form of `length` plaintext bytes.
uint64_t StoredSize(uint64_t length) {
  uint64_t tail = length % SETTINGS_CHUNK_SIZE;
  // PKCS#7 adds at least one byte: a tail of 20 takes 16 × (1 + 1) = 32 bytes, and so does a tail
  // of 16. An empty tail is not sealed at all.
  uint64_t sealedTail = tail > 0 ? CIPHER_BLOCK_SIZE * (tail / CIPHER_BLOCK_SIZE + 1) : 0;
  return length / SETTINGS_CHUNK_SIZE * SETTINGS_SEALED_CHUNK_SIZE + sealedTail +
         SETTINGS_TRAILER_SIZE;
}

// Appends the encryption of one piece; false when EncryptBuffer fails.
bool AppendSealed(std::vector<uint8_t>& out, const uint8_t* piece, uint32_t length,
                  uint32_t& sealedLength) {
  std::unique_ptr<uint8_t[]> sealed;
  int32_t sealedSize = 0;
  if (EncryptBuffer(piece, static_cast<int32_t>(length), sealed, sealedSize) != 0) {
    return false;
  }
  // The buffer is allocated larger than the ciphertext, so only the reported size is copied.
  out.insert(out.end(), sealed.get(), sealed.get() + sealedSize);
  sealedLength = static_cast<uint32_t>(sealedSize);
  return true;
}

// Appends the decryption of one piece, which must come out `expected` bytes long.
bool AppendOpened(std::vector<uint8_t>& out, const uint8_t* piece, uint32_t sealedLength,
                  uint32_t expected) {
  std::unique_ptr<uint8_t[]> opened;
  int32_t openedSize = 0;
  // Valid padding alone is not enough: 32 sealed bytes can open to anything from 16 to 31, so the
  // length must also match what the trailer promised.
  if (DecryptBuffer(piece, static_cast<int32_t>(sealedLength), opened, openedSize) != 0 ||
      static_cast<uint32_t>(openedSize) != expected) {
    return false;
  }
  out.insert(out.end(), opened.get(), opened.get() + openedSize);
  return true;
}

// The trailer any writer of the format produces for N chunks and R tail bytes.
bool TrailerIsCanonical(const SettingsTrailer& t) {
  if (t.chunkSize != SETTINGS_CHUNK_SIZE || t.tailLength >= SETTINGS_CHUNK_SIZE) {
    return false;
  }
  // Without full chunks the sealed chunk size is stored as 0, as the encoder's untouched `q`
  // leaves it.
  uint32_t q = t.chunkCount > 0 ? SETTINGS_SEALED_CHUNK_SIZE : 0;
  uint32_t tail = t.tailLength;
  // Without a tail this word repeats `q` instead of being 0, matching the encoder.
  uint32_t expectedT = tail > 0 ? CIPHER_BLOCK_SIZE * (tail / CIPHER_BLOCK_SIZE + 1) : q;
  return t.sealedChunkSize == q && t.sealedTailSize == expectedT;
}

void FillDefaultBlock() {
  uint8_t* block = settingsBlock.bytes;
  int32_t state = NonZeroTickState();
  // The filler must go in first: the stores below overwrite parts of it, and running this loop
  // later would destroy the named fields.
  for (size_t i = 0; i < SETTINGS_BLOCK_SIZE; ++i) {
    state = MinStdNext(state);
    block[i] = static_cast<uint8_t>(state);
  }
  block[0] = 0;
  // Read from the machine profile, so the processor count must be known before a default block is
  // made.
  block[BLOCK_MANY_PROCESSORS_OFFSET] =
      machineProfile.nLogicalCount >= SETTINGS_MANY_PROCESSORS ? 1 : 0;
  std::memset(block + BLOCK_FLAGS_OFFSET, 1, 3);
  block[BLOCK_FLAGS_OFFSET + 3] = 0;
  // Writes through settingsBlock to bytes 28-39, the same memory that `block` points to.
  SetInstalledVersion(VersionTriple{});
  for (size_t offset : BLOCK_ZERO_WORD_OFFSETS) {
    StoreWord(block + offset, 0);
  }
  StoreWord(block + SETTINGS_LANGUAGE_OFFSET, SETTINGS_DEFAULT_LANGUAGE);
  // The marker starts at an odd offset and goes in low byte first: 0x4E at 53, 0x7F at 54.
  block[BLOCK_MARKER_OFFSET] = static_cast<uint8_t>(BLOCK_MARKER & 0xFF);
  block[BLOCK_MARKER_OFFSET + 1] = static_cast<uint8_t>(BLOCK_MARKER >> 8);
}

void UseLoadedPlaintext(const std::vector<uint8_t>& plaintext) {
  // Clearing first leaves zeros behind a plaintext shorter than the block; a longer one is cut to
  // the block's size here.
  std::memset(settingsBlock.bytes, 0, SETTINGS_BLOCK_SIZE);
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!plaintext.empty()) {
    std::memcpy(settingsBlock.bytes, plaintext.data(),
                std::min(plaintext.size(), SETTINGS_BLOCK_SIZE));
  }
}

}  // namespace

// Computes 16807 × state mod 2^31 - 1 without 64-bit arithmetic. For 127774, hi = 1 and lo = 1,
// giving 16807 - 2836 = 13971. Results lie in 1 to 2147483647; state 0 gives 2147483647, which
// then repeats forever, hence the nonzero starting state.
int32_t MinStdNext(int32_t state) {
  // Schrage: every intermediate stays within 32 bits, for negative states too.
  int32_t hi = state / SCHRAGE_QUOTIENT;
  int32_t lo = state - SCHRAGE_QUOTIENT * hi;
  int32_t t = MINSTD_MULTIPLIER * lo - SCHRAGE_REMAINDER * hi;
  // State -1 gives -16807, which becomes 2147466840.
  if (t <= 0) {
    t += MINSTD_MODULUS;
  }
  return t;
}

// Fills only key bytes 8-15; the caller must have copied the prefix into bytes 0-7. With `fresh`
// false it derives them again from the current seed.
void CompleteSettingsKey(bool fresh) {
  if (fresh) {
    int32_t seed = NonZeroTickState();
    for (int i = 0; i < SEED_STEPS; ++i) {
      seed = MinStdNext(seed);
    }
    // Two writes within one tick would otherwise share a seed, and so a key
    // and masks; every write must draw a new one.
    if (seed == settingsSeed) {
      seed = MinStdNext(seed);
    }
    settingsSeed = seed;
  }
  // Steps a copy, because settingsSeed must keep the starting value that goes into the trailer.
  int32_t s = settingsSeed;
  for (size_t j = 0; j < KEY_PREFIX_LENGTH; ++j) {
    s = MinStdNext(s);
    settingsKey[KEY_PREFIX_LENGTH + j] = static_cast<uint8_t>(s);
  }
}

// Returns string literals, which stay valid for the whole run and must not be freed.
const char* DescribeSettingsFileFault(SettingsFileFault fault) {
  switch (fault) {
  case SettingsFileFault::None: return "the file is a valid settings file";
  case SettingsFileFault::CannotRead: return "the file cannot be read";
  case SettingsFileFault::TooShort: return "the file is shorter than its 24-byte trailer";
  case SettingsFileFault::TooLarge: return "the file is too large for a settings file";
  case SettingsFileFault::SizesOutOfRange:
    return "the trailer holds sizes that no settings file has (wrong key prefix or damaged trailer)";
  case SettingsFileFault::LengthMismatch: return "the trailer describes a file of another length";
  case SettingsFileFault::PieceUnreadable:
    return "a chunk does not decrypt to its size (wrong key prefix or damaged data)";
  }
  return "unknown fault";
}

// Uses the current settingsSeed and draws none itself. An empty result means empty input, too much
// input or a failed encryption.
std::vector<uint8_t> EncodeSettingsFile(const uint8_t* plaintext, size_t length) {
  std::vector<uint8_t> out;
  if (length == 0 || StoredSize(length) > SETTINGS_FILE_MAX_SIZE) {
    return out;
  }
  UseKeyOfSeed(settingsSeed);
  const auto chunks = static_cast<uint32_t>(length / SETTINGS_CHUNK_SIZE);
  const auto tail = static_cast<uint32_t>(length % SETTINGS_CHUNK_SIZE);
  out.reserve(static_cast<size_t>(StoredSize(length)));
  uint32_t q = 0, t = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    if (!AppendSealed(out, plaintext + size_t{i} * SETTINGS_CHUNK_SIZE, SETTINGS_CHUNK_SIZE, q)) {
      return {};
    }
  }
  if (tail > 0) {
    if (!AppendSealed(out, plaintext + size_t{chunks} * SETTINGS_CHUNK_SIZE, tail, t)) {
      return {};
    }
  } else {
    // TrailerIsCanonical accepts no other value for a file without a tail.
    t = q;
  }
  uint32_t masks[TRAILER_MASKS];
  TrailerMasks(settingsSeed, masks);
  // The order is part of the format: the decoder reads these words at offsets 0 to 20, with the
  // seed last.
  const uint32_t words[SETTINGS_TRAILER_WORDS] = {
      chunks ^ masks[0], SETTINGS_CHUNK_SIZE ^ masks[1], q ^ masks[2],
      tail ^ masks[3],   t ^ masks[4],                   static_cast<uint32_t>(settingsSeed)};
  for (uint32_t word : words) {
    uint8_t bytes[4];
    StoreWord(bytes, word);
    out.insert(out.end(), bytes, bytes + 4);
  }
  return out;
}

// On any fault `plaintext` comes back empty, while `trailer`, if given, holds the unmasked words
// once they have been read. Decoding pieces leaves the file's seed in settingsSeed, so the next
// write will not reuse it.
SettingsFileFault DecodeSettingsFile(const uint8_t* bytes, size_t size,
                                     std::vector<uint8_t>& plaintext, SettingsTrailer* trailer) {
  plaintext.clear();
  if (trailer != nullptr) {
    *trailer = SettingsTrailer{};
  }
  // An empty file counts as valid and yields an empty plaintext.
  if (size == 0) {
    return SettingsFileFault::None;
  }
  if (size < SETTINGS_TRAILER_SIZE) {
    return SettingsFileFault::TooShort;
  }
  if (size > SETTINGS_FILE_MAX_SIZE) {
    return SettingsFileFault::TooLarge;
  }
  const uint8_t* words = bytes + size - SETTINGS_TRAILER_SIZE;
  SettingsTrailer t{};
  // The seed has to be read first, since the other five words mean nothing until unmasked.
  t.seed = static_cast<int32_t>(LoadWord(words + 20));
  uint32_t masks[TRAILER_MASKS];
  TrailerMasks(t.seed, masks);
  t.chunkCount = LoadWord(words) ^ masks[0];
  t.chunkSize = LoadWord(words + 4) ^ masks[1];
  t.sealedChunkSize = LoadWord(words + 8) ^ masks[2];
  t.tailLength = LoadWord(words + 12) ^ masks[3];
  t.sealedTailSize = LoadWord(words + 16) ^ masks[4];
  if (trailer != nullptr) {
    *trailer = t;
  }
  if (!TrailerIsCanonical(t)) {
    return SettingsFileFault::SizesOutOfRange;
  }
  // At most 2^32 × 272 + 272 + 24: no overflow in 64 bits.
  uint64_t described = uint64_t{t.chunkCount} * t.sealedChunkSize +
                       (t.tailLength > 0 ? t.sealedTailSize : 0) + SETTINGS_TRAILER_SIZE;
  // The match must be exact: no chunks and a tail of 20 describe 32 + 24 = 56 bytes, so a 57-byte
  // file is refused.
  if (described != size) {
    return SettingsFileFault::LengthMismatch;
  }
  // From here on every piece lies inside `bytes`: their sizes sum to size - 24.
  UseKeyOfSeed(t.seed);
  plaintext.reserve(size_t{t.chunkCount} * SETTINGS_CHUNK_SIZE + t.tailLength);
  const uint8_t* piece = bytes;
  for (uint32_t i = 0; i < t.chunkCount; ++i, piece += t.sealedChunkSize) {
    if (!AppendOpened(plaintext, piece, t.sealedChunkSize, SETTINGS_CHUNK_SIZE)) {
      plaintext.clear();
      return SettingsFileFault::PieceUnreadable;
    }
  }
  // After the loop `piece` stands just behind the last full chunk, where the tail begins.
  if (t.tailLength > 0 && !AppendOpened(plaintext, piece, t.sealedTailSize, t.tailLength)) {
    plaintext.clear();
    return SettingsFileFault::PieceUnreadable;
  }
  return SettingsFileFault::None;
}

bool WriteSettingsFile(const uint8_t* plaintext, size_t length, const std::string& path) {
  // Nothing to store counts as success, and the file at `path` is not touched.
  if (length == 0) {
    return true;
  }
  std::memcpy(settingsKey, build_settings::kSettingsKeyPrefix, KEY_PREFIX_LENGTH);
  // The new seed must be set before encoding, which derives the key and masks from settingsSeed.
  CompleteSettingsKey(true);
  std::vector<uint8_t> stored = EncodeSettingsFile(plaintext, length);
  // The length is not zero here, so an empty result is a failure, and the old file stays in place.
  if (stored.empty()) {
    return false;
  }
  return platform::ReplaceFileAtomically(path, stored.data(), stored.size());
}

SettingsFileFault ReadSettingsFile(platform::File& file, std::vector<uint8_t>& plaintext,
                                   SettingsTrailer* trailer) {
  plaintext.clear();
  int64_t size = file.Size();
  if (size < 0) {
    return SettingsFileFault::CannotRead;
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(size) > SETTINGS_FILE_MAX_SIZE) {
    return SettingsFileFault::TooLarge;
  }
  std::vector<uint8_t> stored(static_cast<size_t>(size));
  if (!file.Seek(0) || !file.ReadExactly(stored.data(), stored.size())) {
    return SettingsFileFault::CannotRead;
  }
  return DecodeSettingsFile(stored.data(), stored.size(), plaintext, trailer);
}

// False means that an existing file could not be opened, read or set aside. A failed write does
// not change the result.
bool LoadSettings(const std::string& path) {
  if (platform::FileExists(path)) {
    platform::File file;
    if (!file.Open(path, platform::File::Mode::ReadWrite)) {
      return false;
    }
    std::vector<uint8_t> plaintext;
    SettingsFileFault fault = ReadSettingsFile(file, plaintext);
    // Closed before the rename or replacement below, which some systems refuse for an open file.
    file.Close();
    // A read failure says nothing about the contents, so the file stays where it is; only files
    // that were read and found invalid are renamed.
    if (fault == SettingsFileFault::CannotRead) {
      return false;
    }
    if (fault == SettingsFileFault::None) {
      UseLoadedPlaintext(plaintext);
      // Stored again whole, bytes past the block included, under a new seed.
      WriteSettingsFile(plaintext.data(), plaintext.size(), path);
    } else {
      // Never overwrite what could not be read: it may be all the user has.
      if (!platform::RenameFile(path, path + SETTINGS_BAD_SUFFIX)) {
        return false;
      }
      FillDefaultBlock();
      WriteSettingsFile(settingsBlock.bytes, SETTINGS_BLOCK_SIZE, path);
    }
  } else {
    FillDefaultBlock();
    WriteSettingsFile(settingsBlock.bytes, SETTINGS_BLOCK_SIZE, path);
  }
  // Runs after either branch has settled the block, so the profile gets the loaded or the default
  // language.
  machineProfile.wLanguage = static_cast<uint16_t>(SettingsLanguage() & 0xFFFF);
  return true;
}

void SaveSettings(const std::string& path) {
  // Each save draws a new seed, so the stored bytes change even when the block has not.
  WriteSettingsFile(settingsBlock.bytes, SETTINGS_BLOCK_SIZE, path);
}
