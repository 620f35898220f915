/*
 * The independent settings reader and writer, on OpenSSL's EVP interface.
 */
#include "settings/reference_format.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace reference_format {

namespace {

// Turns a plaintext into its stored form and back: sealed 256-byte pieces, a sealed tail when
// bytes are left over, then a 24-byte trailer of five masked words and the bare seed. The seed
// starts two separate runs of Next, one for the last eight key bytes and one for the trailer
// masks. Decode therefore takes the seed from the last four bytes first, since it can neither
// unmask the sizes nor decrypt a piece without it.
constexpr uint64_t MODULUS = 2147483647;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The prefix comes first, then the low bytes of the eight states after the seed; AES-128 reads 16
// bytes, so the prefix must supply at least eight.
std::vector<uint8_t> KeyFor(int32_t seed, const std::string& prefix) {
  std::vector<uint8_t> key(prefix.begin(), prefix.end());
  int32_t s = seed;
  for (int i = 0; i < 8; ++i) {
    s = Next(s);
    key.push_back(static_cast<uint8_t>(s & 0xFF));
  }
  return key;
}

// One piece through AES-128-ECB with PKCS#7 padding; nothing when it fails.
std::optional<std::vector<uint8_t>> Crypt(bool encrypt, const std::vector<uint8_t>& key,
                                          const uint8_t* data, size_t size) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
  if (EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Padding adds up to 16 bytes when encrypting, so the buffer needs room beyond the input; it is
  // cut to the real length below.
  std::vector<uint8_t> out(size + 32);
  int produced = 0, finished = 0;
  if (EVP_CipherUpdate(context.get(), out.data(), &produced, data, static_cast<int>(size)) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + produced, &finished) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(produced + finished));
  return out;
}

void PutWord(std::vector<uint8_t>& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
}

uint32_t GetWord(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);  // little-endian host
  return word;
}

}  // namespace

int32_t Next(int32_t state) {
  return static_cast<int32_t>(static_cast<uint64_t>(state) * 16807 % MODULUS);
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& plaintext, int32_t seed,
                            const std::string& keyPrefix) {
  std::vector<uint8_t> key = KeyFor(seed, keyPrefix);
  uint32_t n = static_cast<uint32_t>(plaintext.size() / 256);
  uint32_t r = static_cast<uint32_t>(plaintext.size() % 256);
  uint32_t q = 0, t = 0;
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < n; ++i) {
    auto piece = *Crypt(true, key, plaintext.data() + 256 * i, 256);
    q = static_cast<uint32_t>(piece.size());
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // Without a tail the last word repeats q: 2048 bytes give 8, 256, 272, 0, 272, while 100 bytes
  // give 0, 256, 0, 100, 112.
  t = q;
  if (r > 0) {
    auto piece = *Crypt(true, key, plaintext.data() + 256 * n, r);
    t = static_cast<uint32_t>(piece.size());
    out.insert(out.end(), piece.begin(), piece.end());
  }
  const uint32_t plain[5] = {n, 256, q, r, t};
  int32_t m = seed;
  for (uint32_t word : plain) {
    m = Next(m);
    PutWord(out, word ^ static_cast<uint32_t>(m));
  }
  PutWord(out, static_cast<uint32_t>(seed));
  return out;
}

std::optional<Stored> Decode(const std::vector<uint8_t>& file, const std::string& keyPrefix) {
  if (file.size() < 24) {
    return std::nullopt;
  }
  Stored stored{};
  const uint8_t* trailer = file.data() + file.size() - 24;
  stored.seed = static_cast<int32_t>(GetWord(trailer + 20));
  int32_t m = stored.seed;
  for (int i = 0; i < 5; ++i) {
    m = Next(m);
    stored.words[i] = GetWord(trailer + 4 * i) ^ static_cast<uint32_t>(m);
  }
  uint64_t n = stored.words[0], q = stored.words[2], r = stored.words[3], t = stored.words[4];
  // The sizes are 64-bit here, so the product cannot wrap, and a match keeps the piece reads below
  // inside the file. For 300 bytes: 1 × 272 + 48 + 24 = 344.
  if (stored.words[1] != 256 || n * q + (r > 0 ? t : 0) + 24 != file.size()) {
    return std::nullopt;
  }
  std::vector<uint8_t> key = KeyFor(stored.seed, keyPrefix);
  for (uint64_t i = 0; i <= n; ++i) {
    bool tail = i == n;
    if (tail && r == 0) {
      break;
    }
    auto piece = Crypt(false, key, file.data() + i * q, tail ? t : q);
    if (!piece || piece->size() != (tail ? r : 256)) {
      return std::nullopt;
    }
    stored.plaintext.insert(stored.plaintext.end(), piece->begin(), piece->end());
  }
  return stored;
}

}  // namespace reference_format
