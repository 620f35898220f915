/*
 * Table-driven AES-128 and its chaining modes.
 *
 * State words are the block's bytes read little-endian, four to a word, so
 * byte 0 of a column sits in bits 0-7. Each round is then sixteen lookups in
 * four rotated round tables XORed with the round key; the last round, which
 * has no MixColumns, uses the S-box spread into the four byte positions. The
 * tables are computed from GF(2^8) once, at the first key expansion, rather
 * than stored.
 */
#include "settings/cipher.h"

#include <cstring>
#include <new>

uint8_t settingsKey[CIPHER_BLOCK_SIZE] = {};
bool tablesBuilt = false;

namespace {

constexpr int ROUNDS = 10;

uint8_t roundConstants[ROUNDS];
uint8_t forwardSbox[256];
uint8_t inverseSbox[256];
// forwardTable[k][x] = MixColumns applied to a column holding S(x) in row 0,
// rotated left by k bytes; inverseTable likewise with InvMixColumns and S^-1.
uint32_t forwardTable[4][256];
uint32_t inverseTable[4][256];
// forwardSboxWord[k][x] = S(x) in byte position k; inverseSboxWord likewise.
uint32_t forwardSboxWord[4][256];
uint32_t inverseSboxWord[4][256];

uint8_t Xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

uint32_t RotateLeft8(uint32_t x) { return (x << 8) | (x >> 24); }

uint8_t RotateByte(uint8_t x) { return static_cast<uint8_t>((x << 1) | (x >> 7)); }

uint32_t LoadWord(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreWord(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Product in GF(2^8) through the logarithm tables (0 has no logarithm).
uint8_t Multiply(const uint8_t* power, const uint8_t* logarithm, uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) {
    return 0;
  }
  return power[(logarithm[a] + logarithm[b]) % 255];
}

// S-box entry i: the multiplicative inverse followed by the affine map.
uint8_t SubstituteByte(const uint8_t* power, const uint8_t* logarithm, int i) {
  if (i == 0) {
    return 0x63;
  }
  uint8_t x = power[255 - logarithm[i]];
  uint8_t y = x;
  for (int bit = 0; bit < 4; ++bit) {
    y = RotateByte(y);
    x ^= y;
  }
  return static_cast<uint8_t>(x ^ 0x63);
}

uint32_t Byte(uint32_t word, int position) { return (word >> (8 * position)) & 0xFF; }

void XorBlock(uint8_t* target, const uint8_t* other) {
  for (int i = 0; i < CIPHER_BLOCK_SIZE; ++i) {
    target[i] ^= other[i];
  }
}

}  // namespace

void BuildCipherTables() {
  // Powers and logarithms of the generator 3; only needed while building.
  uint8_t power[256];
  uint8_t logarithm[256] = {};
  uint8_t x = 1;
  for (int i = 0; i < 256; ++i) {
    power[i] = x;
    logarithm[x] = static_cast<uint8_t>(i);
    x = static_cast<uint8_t>(x ^ Xtime(x));
  }
  x = 1;
  for (uint8_t& constant : roundConstants) {
    constant = x;
    x = Xtime(x);
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t s = SubstituteByte(power, logarithm, i);
    forwardSbox[i] = s;
    inverseSbox[s] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t s = forwardSbox[i];
    uint8_t doubled = Xtime(s);
    forwardTable[0][i] = uint32_t{doubled} ^ uint32_t{s} << 8 ^ uint32_t{s} << 16 ^
                         uint32_t(doubled ^ s) << 24;
    uint8_t r = inverseSbox[i];
    inverseTable[0][i] = uint32_t{Multiply(power, logarithm, 0x0E, r)} ^
                         uint32_t{Multiply(power, logarithm, 0x09, r)} << 8 ^
                         uint32_t{Multiply(power, logarithm, 0x0D, r)} << 16 ^
                         uint32_t{Multiply(power, logarithm, 0x0B, r)} << 24;
    for (int k = 1; k < 4; ++k) {
      forwardTable[k][i] = RotateLeft8(forwardTable[k - 1][i]);
      inverseTable[k][i] = RotateLeft8(inverseTable[k - 1][i]);
    }
    for (int k = 0; k < 4; ++k) {
      forwardSboxWord[k][i] = uint32_t{s} << (8 * k);
      inverseSboxWord[k][i] = uint32_t{r} << (8 * k);
    }
  }
  tablesBuilt = true;
}

void ExpandEncryptKey(KeySchedule& schedule) {
  if (!tablesBuilt) {
    BuildCipherTables();
  }
  schedule.keyLength = CIPHER_KEY_WORDS;
  uint32_t* rk = schedule.roundKeys;
  for (int i = 0; i < CIPHER_KEY_WORDS; ++i) {
    rk[i] = LoadWord(settingsKey + 4 * i);
  }
  for (int round = 0; round < ROUNDS; ++round, rk += 4) {
    // RotWord then SubWord of the last word, with the round constant in byte 0.
    uint32_t last = rk[3];
    rk[4] = rk[0] ^ roundConstants[round] ^ forwardSboxWord[0][Byte(last, 1)] ^
            forwardSboxWord[1][Byte(last, 2)] ^ forwardSboxWord[2][Byte(last, 3)] ^
            forwardSboxWord[3][Byte(last, 0)];
    rk[5] = rk[1] ^ rk[4];
    rk[6] = rk[2] ^ rk[5];
    rk[7] = rk[3] ^ rk[6];
  }
}

int ExpandDecryptKey(KeySchedule& schedule) {
  KeySchedule forward;
  ExpandEncryptKey(forward);
  schedule.keyLength = CIPHER_KEY_WORDS;
  uint32_t* out = schedule.roundKeys;
  for (int round = ROUNDS; round >= 0; --round) {
    const uint32_t* in = forward.roundKeys + 4 * round;
    for (int j = 0; j < 4; ++j) {
      uint32_t w = in[j];
      if (round == 0 || round == ROUNDS) {
        *out++ = w;
        continue;
      }
      // InvMixColumns(w): the inverse tables undo the S-box that S(x) puts in.
      *out++ = inverseTable[0][forwardSbox[Byte(w, 0)]] ^ inverseTable[1][forwardSbox[Byte(w, 1)]] ^
               inverseTable[2][forwardSbox[Byte(w, 2)]] ^ inverseTable[3][forwardSbox[Byte(w, 3)]];
    }
  }
  return 0;
}

namespace {

// Output column i of a round: one lookup per row in the given table set, row
// k taken from column i + k (ShiftRows) or, for the inverse cipher, from
// column i - k (InvShiftRows).
template <bool Inverse>
inline uint32_t Column(const uint32_t (&table)[4][256], const uint32_t s[4], int i) {
  constexpr int r1 = Inverse ? 3 : 1;
  constexpr int r3 = Inverse ? 1 : 3;
  return table[0][Byte(s[i], 0)] ^ table[1][Byte(s[(i + r1) & 3], 1)] ^
         table[2][Byte(s[(i + 2) & 3], 2)] ^ table[3][Byte(s[(i + r3) & 3], 3)];
}

template <bool Inverse>
inline void RunRounds(const uint32_t* rk, uint8_t block[CIPHER_BLOCK_SIZE]) {
  const auto& roundTable = Inverse ? inverseTable : forwardTable;
  const auto& lastTable = Inverse ? inverseSboxWord : forwardSboxWord;
  uint32_t s[4], t[4];
  for (int i = 0; i < 4; ++i) {
    s[i] = LoadWord(block + 4 * i) ^ rk[i];
  }
  for (int round = 1; round < ROUNDS; ++round) {
    rk += 4;
    t[0] = rk[0] ^ Column<Inverse>(roundTable, s, 0);
    t[1] = rk[1] ^ Column<Inverse>(roundTable, s, 1);
    t[2] = rk[2] ^ Column<Inverse>(roundTable, s, 2);
    t[3] = rk[3] ^ Column<Inverse>(roundTable, s, 3);
    s[0] = t[0];
    s[1] = t[1];
    s[2] = t[2];
    s[3] = t[3];
  }
  rk += 4;
  for (int i = 0; i < 4; ++i) {
    StoreWord(block + 4 * i, rk[i] ^ Column<Inverse>(lastTable, s, i));
  }
}

}  // namespace

void EncryptBlock(const KeySchedule& schedule, uint8_t block[CIPHER_BLOCK_SIZE]) {
  RunRounds<false>(schedule.roundKeys, block);
}

// The equivalent inverse cipher: the same round structure with the inverse
// tables, which is why the decryption schedule is prepared as it is.
void DecryptBlock(const KeySchedule& schedule, uint8_t block[CIPHER_BLOCK_SIZE]) {
  RunRounds<true>(schedule.roundKeys, block);
}

namespace {

bool KnownMode(int32_t mode) { return mode >= MODE_ECB && mode <= MODE_CFB; }

// One block through the context's mode. `in` and `out` may be the same block.
void TransformBlock(CipherContext& c, bool encrypting, const uint8_t* in, uint8_t* out) {
  uint8_t block[CIPHER_BLOCK_SIZE];
  std::memcpy(block, in, CIPHER_BLOCK_SIZE);
  switch (c.mode) {
  case MODE_ECB:
    encrypting ? EncryptBlock(c.schedule, block) : DecryptBlock(c.schedule, block);
    break;
  case MODE_CBC:
    if (encrypting) {
      XorBlock(block, c.chain);
      EncryptBlock(c.schedule, block);
      std::memcpy(c.chain, block, CIPHER_BLOCK_SIZE);
    } else {
      DecryptBlock(c.schedule, block);
      XorBlock(block, c.chain);
      std::memcpy(c.chain, in, CIPHER_BLOCK_SIZE);
    }
    break;
  case MODE_OFB:
    EncryptBlock(c.schedule, c.chain);
    XorBlock(block, c.chain);
    break;
  case MODE_CFB:
    EncryptBlock(c.schedule, c.chain);
    XorBlock(block, c.chain);
    // The feedback is always the ciphertext block.
    std::memcpy(c.chain, encrypting ? block : in, CIPHER_BLOCK_SIZE);
    break;
  default:
    break;
  }
  std::memcpy(out, block, CIPHER_BLOCK_SIZE);
}

// The shared body of both update steps. An encrypting context holds back
// fewer than 16 bytes; a decrypting one 1 to 16 (`holdWholeBlock`).
int Update(CipherContext& c, bool encrypting, const uint8_t* input, uint32_t inputLength,
           uint8_t* output, uint32_t& outputLength) {
  const uint64_t held = c.partialLength;
  const uint64_t total = held + inputLength;
  const uint64_t keep = encrypting ? total % CIPHER_BLOCK_SIZE
                                   : (total - 1) % CIPHER_BLOCK_SIZE + 1;
  if (total < CIPHER_BLOCK_SIZE || (!encrypting && total == CIPHER_BLOCK_SIZE)) {
    if (inputLength > 0) {
      std::memcpy(c.partial + held, input, inputLength);
    }
    c.partialLength = static_cast<uint32_t>(total);
    outputLength = 0;
    return CIPHER_OK;
  }
  // Refused before anything changes: aliased buffers, a mode that cannot run,
  // or an output count that the 32-bit length could not report.
  if (input == output || !KnownMode(c.mode) || total - keep > UINT32_MAX) {
    return CIPHER_ERR_ARGUMENT;
  }
  uint64_t used = CIPHER_BLOCK_SIZE - held;
  std::memcpy(c.partial + held, input, used);
  TransformBlock(c, encrypting, c.partial, output);
  uint64_t produced = CIPHER_BLOCK_SIZE;
  while (inputLength - used > keep) {
    TransformBlock(c, encrypting, input + used, output + produced);
    used += CIPHER_BLOCK_SIZE;
    produced += CIPHER_BLOCK_SIZE;
  }
  std::memcpy(c.partial, input + used, keep);
  c.partialLength = static_cast<uint32_t>(keep);
  outputLength = static_cast<uint32_t>(produced);
  return CIPHER_OK;
}

// OFB and CFB finish the same way in both directions: the held-back bytes
// meet one more block of keystream, and no padding is involved.
int StreamFinal(CipherContext& c, uint8_t* output, uint32_t& outputLength) {
  uint8_t keystream[CIPHER_BLOCK_SIZE];
  std::memcpy(keystream, c.chain, CIPHER_BLOCK_SIZE);
  EncryptBlock(c.schedule, keystream);
  for (uint32_t i = 0; i < c.partialLength; ++i) {
    output[i] = c.partial[i] ^ keystream[i];
  }
  outputLength = c.partialLength;
  return CIPHER_OK;
}

}  // namespace

void CipherSetUp(CipherContext& context, CipherDirection direction, int32_t mode,
                 int32_t padding, const uint8_t iv[CIPHER_BLOCK_SIZE]) {
  std::memset(&context, 0, sizeof context);
  context.mode = mode;
  context.padding = padding;
  std::memcpy(context.iv, iv, CIPHER_BLOCK_SIZE);
  bool inverse = direction == CIPHER_DECRYPT && (mode == MODE_ECB || mode == MODE_CBC);
  if (inverse) {
    ExpandDecryptKey(context.schedule);
  } else {
    ExpandEncryptKey(context.schedule);
  }
  context.partialLength = 0;
  if (mode != MODE_ECB) {
    std::memcpy(context.chain, iv, CIPHER_BLOCK_SIZE);
  }
}

int EncryptUpdate(CipherContext& context, const uint8_t* input, uint32_t inputLength,
                  uint8_t* output, uint32_t& outputLength) {
  return Update(context, true, input, inputLength, output, outputLength);
}

int DecryptUpdate(CipherContext& context, const uint8_t* input, uint32_t inputLength,
                  uint8_t* output, uint32_t& outputLength) {
  return Update(context, false, input, inputLength, output, outputLength);
}

int EncryptFinal(CipherContext& context, uint8_t* output, uint32_t& outputLength) {
  if (context.mode == MODE_OFB || context.mode == MODE_CFB) {
    return StreamFinal(context, output, outputLength);
  }
  if (!KnownMode(context.mode)) {
    return CIPHER_ERR_ARGUMENT;
  }
  const uint32_t held = context.partialLength;
  if (context.padding == PAD_NONE) {
    if (held != 0) {
      return CIPHER_ERR_UNPADDED;
    }
    outputLength = 0;
    return CIPHER_OK;
  }
  if (context.padding != PAD_PKCS7) {
    return CIPHER_ERR_ARGUMENT;
  }
  const auto pad = static_cast<uint8_t>(CIPHER_BLOCK_SIZE - held);
  std::memset(context.partial + held, pad, pad);
  TransformBlock(context, true, context.partial, output);
  outputLength = CIPHER_BLOCK_SIZE;
  return CIPHER_OK;
}

int DecryptFinal(CipherContext& context, uint8_t* output, uint32_t& outputLength) {
  if (context.mode == MODE_OFB || context.mode == MODE_CFB) {
    return StreamFinal(context, output, outputLength);
  }
  if (!KnownMode(context.mode)) {
    return CIPHER_ERR_ARGUMENT;
  }
  const uint32_t held = context.partialLength;
  if (held == 0) {
    outputLength = 0;
    return CIPHER_OK;
  }
  if (held != CIPHER_BLOCK_SIZE) {
    return CIPHER_ERR_LENGTH;
  }
  TransformBlock(context, false, context.partial, output);
  int padCount = CheckPadding(output, context.padding);
  if (padCount > CIPHER_BLOCK_SIZE) {
    return padCount;
  }
  outputLength = static_cast<uint32_t>(CIPHER_BLOCK_SIZE - padCount);
  return CIPHER_OK;
}

int CheckPadding(const uint8_t lastBlock[CIPHER_BLOCK_SIZE], int32_t padding) {
  if (padding == PAD_NONE) {
    return 0;
  }
  if (padding != PAD_PKCS7) {
    return CIPHER_ERR_ARGUMENT;
  }
  const int n = lastBlock[CIPHER_BLOCK_SIZE - 1];
  if (n == 0 || n > CIPHER_BLOCK_SIZE) {
    return CIPHER_ERR_PADDING;
  }
  for (int i = CIPHER_BLOCK_SIZE - n; i < CIPHER_BLOCK_SIZE; ++i) {
    if (lastBlock[i] != n) {
      return CIPHER_ERR_PADDING;
    }
  }
  return n;
}

namespace {

const uint8_t ZERO_IV[CIPHER_BLOCK_SIZE] = {};

// Runs one whole-buffer pass (update, then final right behind it) into a
// fresh zero-filled buffer of `capacity` bytes.
int RunBufferPass(CipherDirection direction, const uint8_t* input, int32_t inputLength,
                  size_t capacity, std::unique_ptr<uint8_t[]>& output, int32_t& outputLength) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]());
  if (!buffer) {
    return -1;
  }
  CipherContext context;
  CipherSetUp(context, direction, MODE_ECB, PAD_PKCS7, ZERO_IV);
  const auto length = static_cast<uint32_t>(inputLength);
  uint32_t updated = 0, finished = 0;
  bool encrypting = direction == CIPHER_ENCRYPT;
  int status = encrypting ? EncryptUpdate(context, input, length, buffer.get(), updated)
                          : DecryptUpdate(context, input, length, buffer.get(), updated);
  if (status == CIPHER_OK) {
    status = encrypting ? EncryptFinal(context, buffer.get() + updated, finished)
                        : DecryptFinal(context, buffer.get() + updated, finished);
  }
  if (status != CIPHER_OK) {
    return -1;
  }
  output = std::move(buffer);
  outputLength = static_cast<int32_t>(updated + finished);
  return 0;
}

}  // namespace

int EncryptBuffer(const uint8_t* input, int32_t inputLength,
                  std::unique_ptr<uint8_t[]>& output, int32_t& outputLength) {
  // The padded length 16 × (⌊L/16⌋ + 1) must itself fit the 32-bit result.
  if (inputLength < 0 || inputLength > INT32_MAX - CIPHER_BLOCK_SIZE) {
    return -1;
  }
  size_t padded = CIPHER_BLOCK_SIZE * (static_cast<size_t>(inputLength) / CIPHER_BLOCK_SIZE + 1);
  // Four spare bytes past the padded data, as the buffer has always had.
  return RunBufferPass(CIPHER_ENCRYPT, input, inputLength, padded + 4, output, outputLength);
}

int DecryptBuffer(const uint8_t* input, int32_t inputLength,
                  std::unique_ptr<uint8_t[]>& output, int32_t& outputLength) {
  if (inputLength < 0) {
    return -1;
  }
  return RunBufferPass(CIPHER_DECRYPT, input, inputLength,
                       static_cast<size_t>(inputLength) + 2, output, outputLength);
}
