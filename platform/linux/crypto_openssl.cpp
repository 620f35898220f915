/*
 * SHA-256 and ECDSA P-256 verification of crypto.h on libcrypto (OpenSSL 3,
 * EVP interface only).
 *
 * The key and the signature come from outside (a build setting, an object in
 * the store), so both are checked before libcrypto is asked to verify: the key
 * must be a complete DER SubjectPublicKeyInfo, nothing after it, of an EC key
 * on prime256v1 that passes libcrypto's public-key check. Every failure
 * clears libcrypto's per-thread error queue, so no stale error survives into
 * a later call on the same thread.
 */
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace platform {

// ---- Sha256 -----------------------------------------------------------------

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool failed = false;  // a step failed, or Finish already ran
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    state_->failed = true;
    ERR_clear_error();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::Update(const uint8_t* data, size_t size) {
  if (state_->failed || size == 0) return;
  if (EVP_DigestUpdate(state_->context, data, size) != 1) {
    state_->failed = true;
    ERR_clear_error();
  }
}

bool Sha256::Finish(uint8_t (&digest)[SHA256_DIGEST_SIZE]) {
  std::memset(digest, 0, sizeof digest);
  unsigned int length = 0;
  bool ok = !state_->failed &&
            EVP_DigestFinal_ex(state_->context, digest, &length) == 1 &&
            length == SHA256_DIGEST_SIZE;
  state_->failed = true;  // spent
  if (!ok) {
    std::memset(digest, 0, sizeof digest);
    ERR_clear_error();
  }
  return ok;
}

// ---- P-256 verification -----------------------------------------------------

namespace {

constexpr size_t P256_SCALAR_SIZE = P256_SIGNATURE_SIZE / 2;  // r and s, 32 bytes each
// A DER SubjectPublicKeyInfo of a P-256 key is 91 bytes uncompressed, 59
// compressed; anything far larger is not one, whatever it claims inside.
constexpr size_t LARGEST_PUBLIC_KEY_DER = 1024;
// The name libcrypto gives the one curve we accept (NIST P-256).
constexpr char kP256GroupName[] = SN_X9_62_prime256v1;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using SignaturePtr = std::unique_ptr<ECDSA_SIG, SignatureFree>;

bool IsOnP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char groupName[64] = {};
  size_t nameLength = 0;
  // Keys with explicit curve parameters have no group name and are refused:
  // a named curve is the only form both backends read.
  if (EVP_PKEY_get_group_name(key, groupName, sizeof groupName, &nameLength) != 1) {
    return false;
  }
  return nameLength == std::strlen(kP256GroupName) &&
         std::strcmp(groupName, kP256GroupName) == 0;
}

// The key in `der`, or null when it is not a whole DER SubjectPublicKeyInfo
// of a valid point on P-256.
KeyPtr DecodeP256PublicKey(const uint8_t* der, size_t size) {
  if (der == nullptr || size == 0 || size > LARGEST_PUBLIC_KEY_DER) return nullptr;
  const unsigned char* cursor = der;
  KeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(size)));
  if (!key || cursor != der + size) return nullptr;  // trailing bytes: not one key
  if (!IsOnP256(key.get())) return nullptr;
  KeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!context || EVP_PKEY_public_check(context.get()) != 1) return nullptr;
  return key;
}

// r || s as the DER ECDSA-Sig-Value libcrypto verifies; empty on failure.
std::vector<uint8_t> ToDerSignature(const uint8_t (&signature)[P256_SIGNATURE_SIZE]) {
  SignaturePtr value(ECDSA_SIG_new());
  if (!value) return {};
  BIGNUM* r = BN_bin2bn(signature, static_cast<int>(P256_SCALAR_SIZE), nullptr);
  BIGNUM* s = BN_bin2bn(signature + P256_SCALAR_SIZE, static_cast<int>(P256_SCALAR_SIZE),
                       nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(value.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  int length = i2d_ECDSA_SIG(value.get(), nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_ECDSA_SIG(value.get(), &cursor) != length) return {};
  return der;
}

bool VerifyWithKey(EVP_PKEY* key, const uint8_t* message, size_t messageSize,
                   const std::vector<uint8_t>& derSignature) {
  DigestContextPtr context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  static const uint8_t kNothing = 0;  // libcrypto wants a pointer even for no bytes
  return EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(),
                          message != nullptr ? message : &kNothing, messageSize) == 1;
}

}  // namespace

bool IsP256PublicKey(const uint8_t* publicKeyDer, size_t publicKeySize) {
  bool valid = DecodeP256PublicKey(publicKeyDer, publicKeySize) != nullptr;
  ERR_clear_error();
  return valid;
}

bool VerifyP256Signature(const uint8_t* publicKeyDer, size_t publicKeySize,
                         const uint8_t* message, size_t messageSize,
                         const uint8_t (&signature)[P256_SIGNATURE_SIZE]) {
  bool verified = false;
  KeyPtr key = DecodeP256PublicKey(publicKeyDer, publicKeySize);
  if (key && (message != nullptr || messageSize == 0)) {
    std::vector<uint8_t> der = ToDerSignature(signature);
    verified = !der.empty() && VerifyWithKey(key.get(), message, messageSize, der);
  }
  ERR_clear_error();
  return verified;
}

}  // namespace platform
