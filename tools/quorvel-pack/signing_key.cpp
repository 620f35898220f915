/*
 * SigningKey on libcrypto (OpenSSL 3, EVP interface). Passphrase prompts are
 * refused rather than answered: the tool runs in scripts, and an encrypted
 * key file is reported as one it cannot read.
 */
#include "signing_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr size_t P256_SCALAR_SIZE = platform::P256_SIGNATURE_SIZE / 2;
constexpr char kP256GroupName[] = SN_X9_62_prime256v1;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// Answers a passphrase prompt with "no passphrase", so reading an encrypted
// key fails instead of waiting on the terminal.
int RefusePassphrase(char*, int, int, void*) { return -1; }

bool IsP256(EVP_PKEY* key) {
  char name[64] = {};
  size_t length = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_group_name(key, name, sizeof name, &length) == 1 &&
         std::strcmp(name, kP256GroupName) == 0;
}

bool WriteAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

SigningKey::SigningKey(SigningKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

bool SigningKey::Generate() {
  EVP_PKEY_free(std::exchange(key_, nullptr));
  key_ = EVP_EC_gen("P-256");
  ERR_clear_error();
  return key_ != nullptr;
}

bool SigningKey::ReadPemFile(const std::string& path, std::string& error) {
  EVP_PKEY_free(std::exchange(key_, nullptr));
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    error = "cannot read " + path;
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(file.get(), nullptr, RefusePassphrase, nullptr);
  ERR_clear_error();
  if (key == nullptr) {
    error = path + " holds no unencrypted PEM private key";
    return false;
  }
  if (!IsP256(key)) {
    EVP_PKEY_free(key);
    error = path + " holds a key that is not a P-256 key";
    return false;
  }
  key_ = key;
  return true;
}

bool SigningKey::WritePemFile(const std::string& path, std::string& error) const {
  std::unique_ptr<BIO, BioFree> memory(BIO_new(BIO_s_mem()));
  // Without a cipher, PEM_write_bio_PrivateKey writes PKCS#8 ("PRIVATE KEY").
  if (key_ == nullptr || !memory ||
      PEM_write_bio_PrivateKey(memory.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    error = "cannot encode the private key";
    return false;
  }
  char* pem = nullptr;
  long pemLength = BIO_get_mem_data(memory.get(), &pem);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? path + " already exists; a key file is never replaced"
                            : "cannot create " + path;
    return false;
  }
  bool written = fchmod(fd, 0600) == 0 && pemLength > 0 &&
                 WriteAllTo(fd, pem, static_cast<size_t>(pemLength)) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written) {
    unlink(path.c_str());
    error = "cannot write " + path;
  }
  return written;  // the memory BIO clears its buffer when freed
}

std::vector<uint8_t> SigningKey::PublicKeyDer() const {
  if (key_ == nullptr) return {};
  int length = i2d_PUBKEY(key_, nullptr);
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_PUBKEY(key_, &cursor) != length) {
    ERR_clear_error();
    return {};
  }
  return der;
}

bool SigningKey::Sign(const std::string& message,
                      uint8_t (&signature)[platform::P256_SIGNATURE_SIZE]) const {
  std::memset(signature, 0, sizeof signature);
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  size_t derLength = 0;
  if (key_ == nullptr || !context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &derLength,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  std::vector<unsigned char> der(derLength);
  if (EVP_DigestSign(context.get(), der.data(), &derLength,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, SignatureFree> value(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
  if (!value) {
    ERR_clear_error();
    return false;
  }
  // Each scalar fills exactly 32 bytes: a shorter one is padded with leading
  // zeros, as the 64-byte form requires.
  const BIGNUM* r = ECDSA_SIG_get0_r(value.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(value.get());
  if (BN_bn2binpad(r, signature, P256_SCALAR_SIZE) != static_cast<int>(P256_SCALAR_SIZE) ||
      BN_bn2binpad(s, signature + P256_SCALAR_SIZE, P256_SCALAR_SIZE) !=
          static_cast<int>(P256_SCALAR_SIZE)) {
    std::memset(signature, 0, sizeof signature);
    ERR_clear_error();
    return false;
  }
  return true;
}
