/*
 * AES-128 (FIPS-197) with a small streaming framework around it.
 *
 * The key is not passed around: both key expansions read the process-wide
 * slot `settingsKey`, which the settings file code fills before every
 * encryption or decryption. A CipherContext runs one direction over one pass
 * of data in one of four chaining modes; its update and final steps report
 * status codes (0 or CIPHER_ERR_*). The two buffer routines wrap all of that
 * for the settings file: ECB, PKCS#7, one fresh allocation per call.
 *
 * Nothing here locks: the tables are built by the first key expansion, and
 * only one user of `settingsKey` may run at a time.
 */
#pragma once

#include <cstdint>
#include <memory>

inline constexpr int CIPHER_BLOCK_SIZE = 16;
inline constexpr int CIPHER_KEY_WORDS = 4;          // AES-128: ten rounds
inline constexpr int CIPHER_SCHEDULE_WORDS = 44;    // eleven round keys of four words

// Status codes of the framework steps; 0 is success.
inline constexpr int CIPHER_OK = 0;
inline constexpr int CIPHER_ERR_ARGUMENT = 4097;   // aliased buffers, unknown mode or padding
inline constexpr int CIPHER_ERR_PADDING = 4099;    // the last block does not end in valid padding
inline constexpr int CIPHER_ERR_UNPADDED = 4100;   // PAD_NONE encryption ends mid-block
inline constexpr int CIPHER_ERR_LENGTH = 4101;     // ciphertext length not a multiple of 16

enum CipherMode : int32_t { MODE_ECB = 1, MODE_CBC = 2, MODE_OFB = 3, MODE_CFB = 4 };
enum PaddingKind : int32_t { PAD_NONE = 1, PAD_PKCS7 = 2 };
enum CipherDirection : int32_t { CIPHER_ENCRYPT = 1, CIPHER_DECRYPT = 2 };

struct KeySchedule {
  int32_t keyLength;                          // in 32-bit words; always CIPHER_KEY_WORDS
  uint32_t roundKeys[CIPHER_SCHEDULE_WORDS];
};

struct CipherContext {
  int32_t mode;                               // a CipherMode
  int32_t padding;                            // a PaddingKind
  uint8_t iv[CIPHER_BLOCK_SIZE];
  uint8_t chain[CIPHER_BLOCK_SIZE];           // chaining value (not used by ECB)
  uint8_t partial[CIPHER_BLOCK_SIZE];         // input held back between steps
  uint32_t partialLength;                     // 0-15 encrypting, 0-16 decrypting
  KeySchedule schedule;
};

// The key slot read by both key expansions.
extern uint8_t settingsKey[CIPHER_BLOCK_SIZE];
// True once BuildCipherTables has run; the tables never change afterwards.
extern bool tablesBuilt;

void BuildCipherTables();

// Round keys 0-10 of the FIPS-197 expansion of `settingsKey`.
void ExpandEncryptKey(KeySchedule& schedule);
// The equivalent inverse cipher's schedule: round key 10, then 9-1 passed
// through InvMixColumns, then round key 0. Always returns 0.
int ExpandDecryptKey(KeySchedule& schedule);

void EncryptBlock(const KeySchedule& schedule, uint8_t block[CIPHER_BLOCK_SIZE]);
void DecryptBlock(const KeySchedule& schedule, uint8_t block[CIPHER_BLOCK_SIZE]);

// OFB and CFB run the forward cipher in both directions; ECB and CBC hold a
// decryption schedule when they decrypt.
void CipherSetUp(CipherContext& context, CipherDirection direction, int32_t mode,
                 int32_t padding, const uint8_t iv[CIPHER_BLOCK_SIZE]);

// Update steps: transform every whole block they can and hold back the rest
// (an encrypting context 0-15 bytes, a decrypting one the last 1-16 bytes, so
// that its final step sees the padded block). `output` needs room for
// inputLength + 16 bytes. A step that would produce output refuses an output
// that starts where the input does (CIPHER_ERR_ARGUMENT, context unchanged).
int EncryptUpdate(CipherContext& context, const uint8_t* input, uint32_t inputLength,
                  uint8_t* output, uint32_t& outputLength);
int DecryptUpdate(CipherContext& context, const uint8_t* input, uint32_t inputLength,
                  uint8_t* output, uint32_t& outputLength);

// Final steps: `output` needs room for 16 bytes; the caller places it right
// behind what the update steps produced. The context is spent afterwards.
int EncryptFinal(CipherContext& context, uint8_t* output, uint32_t& outputLength);
int DecryptFinal(CipherContext& context, uint8_t* output, uint32_t& outputLength);

// The number of pad bytes that end `lastBlock` (0 for PAD_NONE), or
// CIPHER_ERR_PADDING, or CIPHER_ERR_ARGUMENT for an unknown padding kind.
int CheckPadding(const uint8_t lastBlock[CIPHER_BLOCK_SIZE], int32_t padding);

// ECB, PKCS#7, zero iv, key from `settingsKey`. On success `output` owns a
// fresh buffer of `outputLength` bytes and the result is 0; on any failure the
// result is -1 and both out parameters are left as they were.
int EncryptBuffer(const uint8_t* input, int32_t inputLength,
                  std::unique_ptr<uint8_t[]>& output, int32_t& outputLength);
int DecryptBuffer(const uint8_t* input, int32_t inputLength,
                  std::unique_ptr<uint8_t[]>& output, int32_t& outputLength);
