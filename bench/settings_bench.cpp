/*
 * Speed of the settings store: one AES block, the buffer routines on a
 * 256-byte chunk, and encoding and decoding the whole 2048-byte block, each
 * beside OpenSSL doing the same AES work as the reference of the same run.
 * Run with OPENSSL_ia32cap=~0x200000200000000 to compare against OpenSSL's
 * own table-driven AES instead of the processor's AES instructions.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "settings/cipher.h"
#include "settings/settings_file.h"

namespace {

const uint8_t KEY[16] = {'2', '7', '1', '8', '2', '8', '1', '8', 1, 2, 3, 4, 5, 6, 7, 8};

std::vector<uint8_t> Filler(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  return bytes;
}

void BM_EncryptBlock(benchmark::State& state) {
  std::memcpy(settingsKey, KEY, sizeof KEY);
  KeySchedule schedule;
  ExpandEncryptKey(schedule);
  uint8_t block[16] = {};
  for (auto _ : state) {
    EncryptBlock(schedule, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_EncryptBlock);

void BM_DecryptBlock(benchmark::State& state) {
  std::memcpy(settingsKey, KEY, sizeof KEY);
  KeySchedule schedule;
  ExpandDecryptKey(schedule);
  uint8_t block[16] = {};
  for (auto _ : state) {
    DecryptBlock(schedule, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_DecryptBlock);

void BM_OpenSslEncryptBlock(benchmark::State& state) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, KEY, nullptr);
  EVP_CIPHER_CTX_set_padding(context, 0);
  uint8_t block[16] = {}, out[32];
  int produced = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(context, out, &produced, block, 16);
    std::memcpy(block, out, 16);
    benchmark::DoNotOptimize(block);
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_OpenSslEncryptBlock);

// One settings chunk through EncryptBuffer: key expansion, 17 blocks, one allocation.
void BM_EncryptBufferChunk(benchmark::State& state) {
  std::memcpy(settingsKey, KEY, sizeof KEY);
  std::vector<uint8_t> chunk = Filler(SETTINGS_CHUNK_SIZE);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out;
    int32_t length = 0;
    EncryptBuffer(chunk.data(), static_cast<int32_t>(chunk.size()), out, length);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SETTINGS_CHUNK_SIZE);
}
BENCHMARK(BM_EncryptBufferChunk);

void BM_OpenSslEncryptChunk(benchmark::State& state) {
  std::vector<uint8_t> chunk = Filler(SETTINGS_CHUNK_SIZE), out(SETTINGS_CHUNK_SIZE + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0, finished = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, KEY, nullptr);
    EVP_EncryptUpdate(context, out.data(), &produced, chunk.data(), static_cast<int>(chunk.size()));
    EVP_EncryptFinal_ex(context, out.data() + produced, &finished);
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SETTINGS_CHUNK_SIZE);
}
BENCHMARK(BM_OpenSslEncryptChunk);

// The in-memory part of every start: the 2048-byte block encoded and decoded.
void BM_EncodeSettingsBlock(benchmark::State& state) {
  std::vector<uint8_t> block = Filler(2048);
  settingsSeed = 12345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeSettingsFile(block.data(), block.size()));
  }
}
BENCHMARK(BM_EncodeSettingsBlock);

void BM_DecodeSettingsBlock(benchmark::State& state) {
  std::vector<uint8_t> block = Filler(2048);
  settingsSeed = 12345;
  std::vector<uint8_t> stored = EncodeSettingsFile(block.data(), block.size());
  std::vector<uint8_t> plaintext;
  for (auto _ : state) {
    DecodeSettingsFile(stored.data(), stored.size(), plaintext);
    benchmark::DoNotOptimize(plaintext.data());
  }
}
BENCHMARK(BM_DecodeSettingsBlock);

}  // namespace

BENCHMARK_MAIN();
