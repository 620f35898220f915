/*
 * The AES-128 engine against FIPS-197 and the NIST SP 800-38A vectors, against
 * OpenSSL on random keys, data and piece sizes, and the framework's status
 * codes at the edges that callers meet.
 */
#include "settings/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time and skips spaces between pairs: "0a 1b" reads 0a at 0, steps over the
// space at 2 and reads 1b at 3. A pair must not be split by a space, and a single digit left at
// the end is dropped.
Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    while (text[i] == ' ') {
      ++i;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The key is global state, and the passes below take no key argument, so this must be called
// before a key is expanded or a pass is run. The key must have at least 16 bytes, as its size is
// not checked.
void UseKey(const Bytes& key) { std::memcpy(settingsKey, key.data(), CIPHER_BLOCK_SIZE); }

// Runs a whole pass through the framework, feeding the input in pieces of the
// given sizes (cycled), and returns the output; `status` gets the first
// non-zero code, if any.
Bytes RunPass(CipherDirection direction, int32_t mode, int32_t padding, const Bytes& iv,
              const Bytes& input, const std::vector<uint32_t>& pieces, int& status) {
  CipherContext context;
  CipherSetUp(context, direction, mode, padding, iv.data());
  // Two spare blocks leave room for the bytes held back and for a block of padding.
  Bytes output(input.size() + 2 * CIPHER_BLOCK_SIZE);
  size_t consumed = 0, produced = 0;
  status = 0;
  // Empty input goes straight to the final step without an update. A piece of size 0 is allowed,
  // since k moves on to the next size, but a list with only zeros would never finish a non-empty
  // input.
  for (size_t k = 0; consumed < input.size(); ++k) {
    // Cuts the last piece to what is left: 64 bytes fed as {7, 30} arrive as 7, 30, 7 and 20.
    uint32_t piece = std::min<uint32_t>(pieces[k % pieces.size()],
                                        static_cast<uint32_t>(input.size() - consumed));
    uint32_t out = 0;
    status = direction == CIPHER_ENCRYPT
                 ? EncryptUpdate(context, input.data() + consumed, piece, output.data() + produced, out)
                 : DecryptUpdate(context, input.data() + consumed, piece, output.data() + produced, out);
    // A failed update ends the pass without the final step and drops the output made so far.
    if (status != 0) {
      return {};
    }
    consumed += piece;
    produced += out;
  }
  uint32_t out = 0;
  // The final step writes behind the output of the updates. Its status is handed on with whatever
  // output there is, so callers must check the status before they use the bytes.
  status = direction == CIPHER_ENCRYPT ? EncryptFinal(context, output.data() + produced, out)
                                       : DecryptFinal(context, output.data() + produced, out);
  // Cuts the oversized buffer down to the bytes really produced, so it can be compared directly
  // with an expected result.
  output.resize(produced + out);
  return output;
}

// --- Known answers -------------------------------------------------------

struct BlockVector {
  // Names the vector in the failure message.
  const char* source;
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};

const BlockVector BLOCK_VECTORS[] = {
    {"FIPS-197 appendix B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"FIPS-197 appendix C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"all zero", "00000000000000000000000000000000", "00000000000000000000000000000000",
     "66e94bd4ef8a2c3b884cfa59ca342b2e"},
};

TEST(CipherBlock, MatchesTheFips197Vectors) {
  for (const BlockVector& v : BLOCK_VECTORS) {
    SCOPED_TRACE(v.source);
    UseKey(Hex(v.key));
    // The two directions need separate schedules. Both are expanded from the global key, so UseKey
    // has to come first.
    KeySchedule forward, inverse;
    ExpandEncryptKey(forward);
    EXPECT_EQ(ExpandDecryptKey(inverse), 0);
    // Counted in 32-bit words: 4 words are the 16 bytes of the key.
    EXPECT_EQ(forward.keyLength, 4);
    EXPECT_EQ(inverse.keyLength, 4);
    Bytes block = Hex(v.plaintext);
    // Works in place. The ciphertext checked here is then the input of the decryption, which must
    // bring the plaintext back.
    EncryptBlock(forward, block.data());
    EXPECT_EQ(block, Hex(v.ciphertext));
    DecryptBlock(inverse, block.data());
    EXPECT_EQ(block, Hex(v.plaintext));
  }
}

TEST(CipherBlock, ExpandsTheKeyAsFips197AppendixA1) {
  UseKey(Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  KeySchedule forward, inverse;
  ExpandEncryptKey(forward);
  ExpandDecryptKey(inverse);
  // A round key is four words, so round 10 starts at word 40. Copying the words as bytes gives the
  // order in which the standard prints them.
  auto roundKey = [](const KeySchedule& s, int round) {
    Bytes bytes(16);
    std::memcpy(bytes.data(), s.roundKeys + 4 * round, 16);  // words hold the bytes little-endian
    return bytes;
  };
  EXPECT_EQ(roundKey(forward, 1), Hex("a0fafe1788542cb123a339392a6c7605"));
  EXPECT_EQ(roundKey(forward, 10), Hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
  // The equivalent inverse cipher's schedule starts and ends with the plain round keys.
  EXPECT_EQ(roundKey(inverse, 0), roundKey(forward, 10));
  // Just the two outer round keys can be compared like this. The equivalent inverse cipher
  // transforms those of rounds 1 to 9, so they differ from the forward ones.
  EXPECT_EQ(roundKey(inverse, 10), roundKey(forward, 0));
  // No test here builds the tables itself, so they must exist by the time a key has been expanded.
  EXPECT_TRUE(tablesBuilt);
}

// NIST SP 800-38A, appendix F: AES-128 in the four modes over the same data.
const char NIST_KEY[] = "2b7e151628aed2a6abf7158809cf4f3c";
// Handed over for ECB as well, which has no use for an IV.
const char NIST_IV[] = "000102030405060708090a0b0c0d0e0f";
// Four whole blocks, so even the block modes need no padding. Hex skips the spaces.
const char NIST_PLAINTEXT[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

struct ModeVector {
  const char* section;
  int32_t mode;
  const char* ciphertext;
};

// CFB and OFB agree in the first block, because both XOR the plaintext with the encrypted IV. They
// part from the second block on, where CFB feeds back ciphertext and OFB its key stream.
const ModeVector MODE_VECTORS[] = {
    {"F.1.1 ECB", MODE_ECB,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf "
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"F.2.1 CBC", MODE_CBC,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2 "
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"F.3.13 CFB128", MODE_CFB,
     "3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b "
     "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"F.5.1 OFB", MODE_OFB,
     "3b3fd92eb72dad20333449f8e83cfb4a 7789508d16918f03f53c52dac54ed825 "
     "9740051e9c5fecf64344f7a82260edcc 304c6528f659c77866a510d9c1d6ae5e"},
};

TEST(CipherModes, MatchTheNistVectorsWhateverThePieceSizes) {
  UseKey(Hex(NIST_KEY));
  // All data at once, block by block, byte by byte, and two feeds that cross block edges. The last
  // one gives 15, 17, 0, 15 and 17 bytes, so an empty update falls in the middle of the data.
  const std::vector<std::vector<uint32_t>> feeds = {{64}, {16}, {1}, {7, 30}, {15, 17, 0}};
  for (const ModeVector& v : MODE_VECTORS) {
    for (const auto& feed : feeds) {
      SCOPED_TRACE(std::string(v.section) + ", first piece " + std::to_string(feed[0]));
      int status = -1;
      Bytes sealed = RunPass(CIPHER_ENCRYPT, v.mode, PAD_NONE, Hex(NIST_IV), Hex(NIST_PLAINTEXT),
                             feed, status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(sealed, Hex(v.ciphertext));
      // Decrypts the published ciphertext and not our own, so a mistake shared by both directions
      // cannot cancel out.
      Bytes opened = RunPass(CIPHER_DECRYPT, v.mode, PAD_NONE, Hex(NIST_IV), Hex(v.ciphertext),
                             feed, status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(opened, Hex(NIST_PLAINTEXT));
    }
  }
}

// --- Agreement with OpenSSL ----------------------------------------------

const EVP_CIPHER* OpenSslCipher(int32_t mode) {
  // The default branch takes CFB with full-block feedback, and also any unknown mode, so callers
  // must pass one of the four modes.
  switch (mode) {
  case MODE_ECB: return EVP_aes_128_ecb();
  case MODE_CBC: return EVP_aes_128_cbc();
  case MODE_OFB: return EVP_aes_128_ofb();
  default: return EVP_aes_128_cfb128();
  }
}

// Encrypts or decrypts the whole input in one go as the reference result. `ok` is true only if
// each OpenSSL step succeeded; otherwise the returned bytes mean nothing.
Bytes OpenSslPass(bool encrypt, int32_t mode, bool pad, const Bytes& key, const Bytes& iv,
                  const Bytes& input, bool& ok) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // More room than needed: padding adds at most one block of 16 bytes.
  Bytes out(input.size() + 32);
  int produced = 0, finished = 0;
  // The chain stops at the first step that fails. Padding is set after the initialisation, because
  // the context must have its cipher by then.
  ok = EVP_CipherInit_ex(context, OpenSslCipher(mode), nullptr, key.data(), iv.data(),
                         encrypt ? 1 : 0) == 1 &&
       EVP_CIPHER_CTX_set_padding(context, pad ? 1 : 0) == 1 &&
       EVP_CipherUpdate(context, out.data(), &produced, input.data(),
                        static_cast<int>(input.size())) == 1 &&
       EVP_CipherFinal_ex(context, out.data() + produced, &finished) == 1;
  // Reached on failure too, since the chain above does not return early.
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<size_t>(produced + finished));
  return out;
}

// Takes the generator by reference so that its state moves on. With a copy, the key and the IV
// would come out the same.
Bytes RandomBytes(std::mt19937& random, size_t size) {
  Bytes bytes(size);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(random());
  }
  return bytes;
}

TEST(CipherModes, AgreeWithOpenSslOnRandomKeysDataAndPieces) {
  // A new seed for each run widens the coverage over time; the trace below prints it on failure so
  // that the run can be repeated.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 400; ++round) {
    // Relies on the four mode constants following one another from MODE_ECB. Each mode gets 100 of
    // the 400 rounds.
    const int32_t mode = MODE_ECB + round % 4;
    // ECB and CBC work on whole blocks, so these are the modes that need padding or a fitted
    // length. Padding is switched every four rounds: rounds 0 to 3 use it for these modes, rounds
    // 4 to 7 do not.
    const bool blockMode = mode == MODE_ECB || mode == MODE_CBC;
    Bytes key = RandomBytes(random, 16), iv = RandomBytes(random, 16);
    size_t length = random() % 200;
    // Unpadded block modes need whole blocks.
    bool pad = blockMode && (round / 4) % 2 == 0;
    if (blockMode && !pad) {
      // Rounds down to whole blocks: 150 becomes 144.
      length -= length % 16;
    }
    Bytes data = RandomBytes(random, length);
    // The first size is at least 1, so a pass always gets ahead. The second may be 0, which mixes
    // in empty updates.
    std::vector<uint32_t> feed = {1 + static_cast<uint32_t>(random() % 40),
                                  static_cast<uint32_t>(random() % 40)};
    SCOPED_TRACE("mode " + std::to_string(mode) + ", length " + std::to_string(length) +
                 (pad ? ", PKCS#7" : ", no padding"));
    // RunPass takes its key from the global, while OpenSslPass gets the same key as an argument.
    UseKey(key);
    bool ok = false;
    int status = -1;
    Bytes theirs = OpenSslPass(true, mode, pad, key, iv, data, ok);
    ASSERT_TRUE(ok);
    Bytes ours = RunPass(CIPHER_ENCRYPT, mode, pad ? PAD_PKCS7 : PAD_NONE, iv, data, feed, status);
    ASSERT_EQ(status, 0);
    // Stops the test at the first difference, so the trace shows the round that failed.
    ASSERT_EQ(ours, theirs);
    Bytes opened = RunPass(CIPHER_DECRYPT, mode, pad ? PAD_PKCS7 : PAD_NONE, iv, theirs, feed, status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(opened, data);
  }
}

// --- Buffer routines -----------------------------------------------------

TEST(CipherBuffers, RoundTripAtEveryLengthAndMatchOpenSsl) {
  Bytes key = Hex("3132333435363738a1b2c3d4e5f60718");
  UseKey(key);
  // A fixed seed makes the data the same in each run; the lengths are what varies here.
  std::mt19937 random(7);
  std::vector<int32_t> lengths;
  // Goes through each remainder of 16 many times, including 0, where a whole block of padding is
  // added.
  for (int32_t length = 0; length <= 300; ++length) {
    lengths.push_back(length);
  }
  lengths.push_back(2048);
  for (int32_t length : lengths) {
    SCOPED_TRACE(length);
    Bytes data = RandomBytes(random, static_cast<size_t>(length));
    std::unique_ptr<uint8_t[]> sealed, opened;
    int32_t sealedLength = -1, openedLength = -1;
    ASSERT_EQ(EncryptBuffer(data.data(), length, sealed, sealedLength), 0);
    // Padding always adds 1 to 16 bytes: lengths 0 and 15 give 16, length 16 gives 32 and length
    // 300 gives 304.
    ASSERT_EQ(sealedLength, 16 * (length / 16 + 1));
    bool ok = false;
    // The buffer routines must equal ECB with PKCS#7 padding. ECB ignores the IV, so its contents
    // do not matter.
    Bytes theirs = OpenSslPass(true, MODE_ECB, true, key, Bytes(16), data, ok);
    ASSERT_EQ(Bytes(sealed.get(), sealed.get() + sealedLength), theirs);
    ASSERT_EQ(DecryptBuffer(sealed.get(), sealedLength, opened, openedLength), 0);
    ASSERT_EQ(Bytes(opened.get(), opened.get() + openedLength), data);
  }
}

TEST(CipherBuffers, EmptyInputsGiveOnePadBlockAndNothing) {
  UseKey(Hex(NIST_KEY));
  std::unique_ptr<uint8_t[]> out;
  int32_t length = -1;
  // A null input is accepted when the length is 0.
  ASSERT_EQ(EncryptBuffer(nullptr, 0, out, length), 0);
  KeySchedule schedule;
  ExpandEncryptKey(schedule);
  // Padding an empty message gives sixteen bytes of value 16. Encrypting that block directly
  // yields the expected output without going through the buffer routine.
  Bytes padBlock(16, 16);
  EncryptBlock(schedule, padBlock.data());
  EXPECT_EQ(Bytes(out.get(), out.get() + length), padBlock);
  // Empty input decrypts to nothing and counts as success, although it holds no padding block.
  ASSERT_EQ(DecryptBuffer(nullptr, 0, out, length), 0);
  EXPECT_EQ(length, 0);
}

// The ECB encryption of `plaintext` (whole blocks) without padding, so that
// DecryptBuffer meets a last block of our choosing.
Bytes SealWithoutPadding(const Bytes& plaintext) {
  int status = -1;
  Bytes sealed = RunPass(CIPHER_ENCRYPT, MODE_ECB, PAD_NONE, Bytes(16), plaintext, {64}, status);
  // A non-fatal check, because googletest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_EQ(status, 0);
  return sealed;
}

TEST(CipherBuffers, RefuseWhatCannotBeDecryptedAndLeaveTheOutputsAlone) {
  UseKey(Hex(NIST_KEY));
  // Fifteen bytes of 7 and a final 1 form valid padding of one byte. Two of the bad blocks are
  // made from copies of it.
  Bytes good(16, 7);
  good.back() = 1;
  // The first two blocks claim 0 and 17 bytes of padding, both outside the allowed range of 1 to
  // 16.
  Bytes badPadding[] = {Bytes(16, 0), Bytes(16, 17), good, good};
  badPadding[2][14] = 2;
  badPadding[2][15] = 2;
  badPadding[2][14] = 3;            // ...0x03 0x02: count says 2, byte before is not 2
  // Two blocks of 16s, of which the last would be a full pad block. Index 20 is the fifth byte of
  // that second block, so the check has to look at all 16 bytes and not only at the last ones.
  badPadding[3].assign(32, 16);
  badPadding[3][20] = 15;           // a whole pad block with one wrong byte
  std::vector<Bytes> inputs = {Bytes(20, 1), Bytes(1, 1), Bytes(33, 1)};  // not whole blocks
  for (const Bytes& plain : badPadding) {
    inputs.push_back(SealWithoutPadding(plain));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<uint8_t[]> out;
    // An arbitrary mark that no real result here could produce, so any write to the length on
    // failure is noticed.
    int32_t length = 12345;
    EXPECT_EQ(DecryptBuffer(inputs[i].data(), static_cast<int32_t>(inputs[i].size()), out, length), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(length, 12345);
  }
}

TEST(CipherBuffers, RefuseNegativeLengthsAndResultsTooLongForTheirLength) {
  std::unique_ptr<uint8_t[]> out;
  int32_t length = 5;
  uint8_t byte = 0;
  // A negative length is refused, even -16, which is a multiple of the block size.
  EXPECT_EQ(EncryptBuffer(&byte, -1, out, length), -1);
  EXPECT_EQ(DecryptBuffer(&byte, -16, out, length), -1);
  // 16 × (⌊L/16⌋ + 1) would not fit the 32-bit output length: refused before
  // anything is read or allocated.
  EXPECT_EQ(EncryptBuffer(&byte, INT32_MAX, out, length), -1);
  // The smallest length that is refused for its size: 2147483632 / 16 is 134217727, and one block
  // more makes 2147483648, just above the largest 32-bit signed value. The buffer behind the
  // pointer is a single byte, so the data must not be read first.
  EXPECT_EQ(EncryptBuffer(&byte, INT32_MAX - 15, out, length), -1);
  EXPECT_EQ(length, 5);
}

// --- Status codes of the steps ---------------------------------------------

TEST(CipherSteps, CheckPaddingCountsOrRefuses) {
  struct Case {
    const char* name;
    Bytes block;
    int32_t padding;
    // The number of padding bytes to remove, or the error code.
    int expected;
  };
  // Blocks filled with one value, of which the lines below change single bytes. Index 13 is the
  // first of the three bytes that a count of 3 covers, so `broken` is wrong only at the far end of
  // its padding.
  Bytes one(16, 9), three(16, 3), broken(16, 3), zero(16, 9), big(16, 17);
  one[15] = 1;
  broken[13] = 4;
  zero[15] = 0;
  // The same block with a count of 0 fails under PKCS#7 but gives 0 without padding, because its
  // last byte is then plain data. An unknown padding kind is refused even though the block itself
  // would pass.
  const Case cases[] = {
      {"one pad byte", one, PAD_PKCS7, 1},
      {"a whole pad block", Bytes(16, 16), PAD_PKCS7, 16},
      {"three of three", three, PAD_PKCS7, 3},
      {"three, one of them wrong", broken, PAD_PKCS7, CIPHER_ERR_PADDING},
      {"count 0", zero, PAD_PKCS7, CIPHER_ERR_PADDING},
      {"count 17", big, PAD_PKCS7, CIPHER_ERR_PADDING},
      {"no padding counts nothing", zero, PAD_NONE, 0},
      {"unknown padding kind", one, 3, CIPHER_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPadding(c.block.data(), c.padding), c.expected) << c.name;
  }
}

TEST(CipherSteps, HoldBackAndReleaseBytesAtTheBlockEdges) {
  UseKey(Hex(NIST_KEY));
  struct Case {
    const char* name;
    CipherDirection direction;
    int32_t mode;
    int32_t padding;
    // An empty list goes directly to the final step, which tests a pass without any data.
    std::vector<uint32_t> updates;     // input lengths, in order
    std::vector<uint32_t> outputs;     // expected output length of each update
    int finalStatus;
    uint32_t finalOutput;              // expected when finalStatus is 0
  };
  // T is the number of held bytes plus the new ones. Encryption puts out each full block: 10 + 40
  // = 50 gives 48 and keeps 2, which the final step pads to 16. Decryption keeps the last full
  // block back, since it may contain padding: 16 give nothing yet, and 17 give 16 and keep 1. OFB
  // and CFB release the held bytes as they are, so 21 bytes come out as 16 and 5. Unknown modes
  // and padding kinds are reported by the final step; the short updates before it succeed.
  const Case cases[] = {
      {"encrypt T = 15 outputs nothing", CIPHER_ENCRYPT, MODE_ECB, PAD_PKCS7, {15}, {0}, 0, 16},
      {"encrypt T = 16 outputs all", CIPHER_ENCRYPT, MODE_ECB, PAD_NONE, {16}, {16}, 0, 0},
      {"encrypt 10 + 6 completes a block", CIPHER_ENCRYPT, MODE_CBC, PAD_NONE, {10, 6}, {0, 16}, 0, 0},
      {"encrypt 10 + 40 keeps 2", CIPHER_ENCRYPT, MODE_CBC, PAD_PKCS7, {10, 40}, {0, 48}, 0, 16},
      {"decrypt T = 16 holds the block", CIPHER_DECRYPT, MODE_ECB, PAD_NONE, {16}, {0}, 0, 16},
      {"decrypt T = 17 outputs 16, keeps 1", CIPHER_DECRYPT, MODE_ECB, PAD_NONE, {17}, {16},
       CIPHER_ERR_LENGTH, 0},
      {"decrypt 32 keeps the last block", CIPHER_DECRYPT, MODE_CBC, PAD_NONE, {32}, {16}, 0, 16},
      {"decrypt of nothing ends without a padding check", CIPHER_DECRYPT, MODE_ECB, PAD_PKCS7, {}, {}, 0, 0},
      {"unpadded encryption ending mid-block", CIPHER_ENCRYPT, MODE_ECB, PAD_NONE, {3}, {0},
       CIPHER_ERR_UNPADDED, 0},
      {"unpadded CBC encryption ending on a block", CIPHER_ENCRYPT, MODE_CBC, PAD_NONE, {32}, {32}, 0, 0},
      {"unknown padding kind, encrypting", CIPHER_ENCRYPT, MODE_ECB, 7, {3}, {0}, CIPHER_ERR_ARGUMENT, 0},
      {"unknown padding kind, decrypting", CIPHER_DECRYPT, MODE_CBC, 7, {16}, {0}, CIPHER_ERR_ARGUMENT, 0},
      {"ciphertext not whole blocks", CIPHER_DECRYPT, MODE_CBC, PAD_PKCS7, {20}, {16}, CIPHER_ERR_LENGTH, 0},
      {"OFB final gives the 5 held bytes", CIPHER_ENCRYPT, MODE_OFB, 99, {21}, {16}, 0, 5},
      {"CFB final gives the 5 held bytes", CIPHER_ENCRYPT, MODE_CFB, 99, {5}, {0}, 0, 5},
      {"OFB decrypt final gives 5", CIPHER_DECRYPT, MODE_OFB, PAD_PKCS7, {5}, {0}, 0, 5},
      {"CFB decrypt final gives 16 held", CIPHER_DECRYPT, MODE_CFB, PAD_NONE, {32}, {16}, 0, 16},
      {"unknown mode, encrypting", CIPHER_ENCRYPT, 5, PAD_PKCS7, {4}, {0}, CIPHER_ERR_ARGUMENT, 0},
      {"unknown mode, decrypting", CIPHER_DECRYPT, 0, PAD_PKCS7, {4}, {0}, CIPHER_ERR_ARGUMENT, 0},
  };
  // Each update reads from the start of this buffer, as only the lengths are tested and not the
  // resulting bytes.
  const Bytes data(64, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CipherContext context;
    // The IV is a temporary that is gone after this statement, so the context can work later only
    // with a copy taken during the call.
    CipherSetUp(context, c.direction, c.mode, c.padding, Bytes(16).data());
    Bytes out(128);
    size_t at = 0;
    for (size_t i = 0; i < c.updates.size(); ++i) {
      // Preset to a value that no row expects, so the step must write its count even when it
      // produces nothing.
      uint32_t produced = 999;
      int status = c.direction == CIPHER_ENCRYPT
                       ? EncryptUpdate(context, data.data(), c.updates[i], out.data() + at, produced)
                       : DecryptUpdate(context, data.data(), c.updates[i], out.data() + at, produced);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(produced, c.outputs[i]);
      at += produced;
    }
    uint32_t produced = 999;
    int status = c.direction == CIPHER_ENCRYPT ? EncryptFinal(context, out.data() + at, produced)
                                               : DecryptFinal(context, out.data() + at, produced);
    EXPECT_EQ(status, c.finalStatus);
    // After a failed final step the output length is not checked, because callers have no result
    // to use then.
    if (c.finalStatus == 0) {
      EXPECT_EQ(produced, c.finalOutput);
    }
  }
}

TEST(CipherSteps, RefuseAnOutputAtTheInputOnlyWhenTheyWouldWrite) {
  UseKey(Hex(NIST_KEY));
  for (CipherDirection direction : {CIPHER_ENCRYPT, CIPHER_DECRYPT}) {
    SCOPED_TRACE(direction);
    CipherContext context;
    CipherSetUp(context, direction, MODE_CBC, PAD_NONE, Hex(NIST_IV).data());
    // Lets both directions run through the same sequence. The context is captured by reference, so
    // the held bytes carry over from one call to the next.
    auto update = [&](const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& produced) {
      return direction == CIPHER_ENCRYPT ? EncryptUpdate(context, in, length, out, produced)
                                         : DecryptUpdate(context, in, length, out, produced);
    };
    Bytes data = Hex(NIST_PLAINTEXT);
    uint32_t produced = 0;
    // Buffering only: the same address is harmless.
    ASSERT_EQ(update(data.data(), 10, data.data(), produced), 0);
    // The 10 bytes stay in the context's partial block, so nothing is written over the input.
    EXPECT_EQ(produced, 0u);
    // Producing output: refused, and the context is as it was.
    EXPECT_EQ(update(data.data() + 10, 54, data.data() + 10, produced), CIPHER_ERR_ARGUMENT);
    // Room for the four blocks of the data and one more.
    Bytes out(80);
    // Repeats the refused call with a separate output. It can succeed only if the refusal neither
    // dropped the 10 held bytes nor took in any of the 54 new ones, which together make 64.
    ASSERT_EQ(update(data.data() + 10, 54, out.data(), produced), 0);
    uint32_t last = 0;
    ASSERT_EQ(direction == CIPHER_ENCRYPT ? EncryptFinal(context, out.data() + produced, last)
                                          : DecryptFinal(context, out.data() + produced, last), 0);
    out.resize(produced + last);
    int status = -1;
    // The result must equal an undisturbed pass over the same data. When decrypting, the plaintext
    // vector simply serves as ciphertext: without padding, any whole blocks can be decrypted.
    EXPECT_EQ(out, RunPass(direction, MODE_CBC, PAD_NONE, Hex(NIST_IV), Hex(NIST_PLAINTEXT), {64}, status));
  }
}

TEST(CipherSteps, RefuseAnUpdateWhoseOutputCountWouldOverflow) {
  UseKey(Hex(NIST_KEY));
  CipherContext context;
  CipherSetUp(context, CIPHER_ENCRYPT, MODE_ECB, PAD_NONE, Bytes(16).data());
  Bytes data(16, 1), out(32);
  uint32_t produced = 0;
  // Leaves 15 bytes in the context, one short of a block, so that the next update starts from the
  // fullest partial block.
  ASSERT_EQ(EncryptUpdate(context, data.data(), 15, out.data(), produced), 0);
  // 15 held + almost 4 GiB would make 2^32 bytes of output, which the 32-bit
  // count cannot report; the step refuses before reading the input.
  EXPECT_EQ(EncryptUpdate(context, data.data(), UINT32_MAX - 1, out.data(), produced),
            CIPHER_ERR_ARGUMENT);
  // 15 + 4294967294 is 2^32 + 13, which holds exactly 2^32 bytes of whole blocks; computed in 32
  // bits it would wrap to 13. After the refusal the 15 held bytes must still be there.
  EXPECT_EQ(context.partialLength, 15u);
}

}  // namespace
