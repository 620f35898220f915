/*
 * SigningKey on libcrypto (OpenSSL 3, EVP interface). Key files are written
 * as PKCS#8 under PBES2: scrypt derives the AES-256-CBC key from the
 * passphrase, with the parameters of `openssl pkcs8 -topk8 -scrypt`, which
 * reads them back. A passphrase is only ever taken from the caller, never
 * prompted for: the tool runs in scripts.
 */
#include "signing_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr size_t P256_SCALAR_SIZE = platform::P256_SIGNATURE_SIZE / 2;
constexpr char kP256GroupName[] = SN_X9_62_prime256v1;
// scrypt's cost (N), block size (r) and parallelism (p): 16 MiB of memory
// per derivation, within what libcrypto allows a key file to ask for (32 MiB).
constexpr uint64_t SCRYPT_COST = 1 << 14;
constexpr uint64_t SCRYPT_BLOCK_SIZE = 8;
constexpr uint64_t SCRYPT_PARALLELISM = 1;
constexpr int SCRYPT_SALT_SIZE = 16;  // random, new for every file

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct X509SigFree {
  void operator()(X509_SIG* sig) const { X509_SIG_free(sig); }
};

// What the passphrase callback is given, and what it tells back.
struct PassphraseRequest {
  const Passphrase* passphrase;  // null: none was given
  bool asked = false;            // the file is encrypted
};

// Answers libcrypto's request for the passphrase of an encrypted key file
// with the one given, or with "none" (so reading fails instead of
// prompting on a terminal).
int AnswerPassphrase(char* buffer, int size, int /*writing*/, void* context) {
  auto* request = static_cast<PassphraseRequest*>(context);
  request->asked = true;
  if (request->passphrase == nullptr) return -1;
  const std::string& text = request->passphrase->Text();
  if (text.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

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

Passphrase::~Passphrase() { OPENSSL_cleanse(text_.data(), text_.size()); }

void Passphrase::Assign(std::string& text) {
  OPENSSL_cleanse(text_.data(), text_.size());
  text_ = text;
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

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

bool SigningKey::ReadPemFile(const std::string& path, const Passphrase* passphrase,
                             std::string& error) {
  EVP_PKEY_free(std::exchange(key_, nullptr));
  protected_ = false;
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    error = "cannot read " + path;
    ERR_clear_error();
    return false;
  }
  PassphraseRequest request{passphrase};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(file.get(), nullptr, AnswerPassphrase, &request);
  ERR_clear_error();
  if (key == nullptr) {
    if (!request.asked) {
      error = path + " holds no PEM private key";
    } else if (passphrase == nullptr) {
      error = path + " is passphrase-protected: give --passphrase-file FILE or --passphrase-fd N";
    } else {
      error = path + " does not open with this passphrase (a wrong passphrase, or a damaged file)";
    }
    return false;
  }
  if (!IsP256(key)) {
    EVP_PKEY_free(key);
    error = path + " holds a key that is not a P-256 key";
    return false;
  }
  key_ = key;
  protected_ = request.asked;
  return true;
}

bool SigningKey::WriteProtectedPemFile(const std::string& path, const Passphrase& passphrase,
                                       std::string& error) const {
  std::unique_ptr<BIO, BioFree> memory(BIO_new(BIO_s_mem()));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> plain(key_ ? EVP_PKEY2PKCS8(key_) : nullptr);
  X509_ALGOR* scheme = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, SCRYPT_SALT_SIZE, nullptr, SCRYPT_COST,
                                             SCRYPT_BLOCK_SIZE, SCRYPT_PARALLELISM);
  const std::string& text = passphrase.Text();
  std::unique_ptr<X509_SIG, X509SigFree> encrypted(
      plain && scheme ? PKCS8_set0_pbe(text.data(), static_cast<int>(text.size()), plain.get(), scheme)
                      : nullptr);
  if (!encrypted) X509_ALGOR_free(scheme);  // owned by `encrypted` once it is made
  if (!memory || !encrypted || PEM_write_bio_PKCS8(memory.get(), encrypted.get()) != 1) {
    ERR_clear_error();
    error = "cannot encrypt the private key";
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
  return written;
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
