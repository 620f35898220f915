/*
 * The cryptography of crypto.h from the system: CNG (bcrypt) for SHA-256,
 * HMAC-SHA1 and ECDSA P-256 verification, CryptoAPI (crypt32) for Base64 and
 * for reading a DER public key.
 *
 * The algorithm providers are opened once and kept for the process; CNG lets
 * every thread use them at once.
 */
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <climits>
#include <cstring>
#include <vector>

namespace platform {

namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

// A provider opened once per process, or null when the system refuses it.
BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, flags))) {
    return nullptr;
  }
  return provider;
}

BCRYPT_ALG_HANDLE HmacSha1Provider() {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA256_ALGORITHM, 0);
  return provider;
}

// A hash object, destroyed when it goes away.
class HashObject {
public:
  HashObject(BCRYPT_ALG_HANDLE provider, const std::string& key) {
    if (provider == nullptr || key.size() > ULONG_MAX) {
      return;
    }
    auto* keyBytes = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    if (!Succeeded(BCryptCreateHash(provider, &hash_, nullptr, 0, key.empty() ? nullptr : keyBytes,
                                    static_cast<ULONG>(key.size()), 0))) {
      hash_ = nullptr;
    }
  }
  ~HashObject() {
    if (hash_ != nullptr) {
      BCryptDestroyHash(hash_);
    }
  }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;

  // Adds `size` bytes, in pieces that fit CNG's 32-bit counts.
  bool Add(const uint8_t* data, size_t size) {
    while (hash_ != nullptr && size > 0) {
      const ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
      if (!Succeeded(BCryptHashData(hash_, const_cast<PUCHAR>(data), piece, 0))) {
        return false;
      }
      data += piece;
      size -= piece;
    }
    return hash_ != nullptr;
  }
  bool Finish(uint8_t* digest, ULONG size) {
    return hash_ != nullptr && Succeeded(BCryptFinishHash(hash_, digest, size, 0));
  }

private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// Base64's alphabet and padding, checked before the system decodes: it would
// skip line breaks and other characters silently.
bool IsWellFormedBase64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return false;
    }
  }
  return true;
}

// The object identifiers of an elliptic-curve key and of the P-256 curve.
constexpr char EC_PUBLIC_KEY_OID[] = "1.2.840.10045.2.1";
// The curve's OID as DER, the way the key's algorithm parameters hold it.
constexpr uint8_t P256_CURVE_DER[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A decoded SubjectPublicKeyInfo, freed with LocalFree.
struct DecodedKeyInfo {
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  ~DecodedKeyInfo() { LocalFree(info); }
};

bool DecodeP256KeyInfo(const uint8_t* der, size_t size, DecodedKeyInfo& decoded) {
  if (der == nullptr || size == 0 || size > ULONG_MAX) return false;
  DWORD decodedSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, static_cast<DWORD>(size),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded.info, &decodedSize)) {
    decoded.info = nullptr;
    return false;
  }
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = decoded.info->Algorithm;
  return algorithm.pszObjId != nullptr && std::strcmp(algorithm.pszObjId, EC_PUBLIC_KEY_OID) == 0 &&
         algorithm.Parameters.cbData == sizeof P256_CURVE_DER &&
         std::memcmp(algorithm.Parameters.pbData, P256_CURVE_DER, sizeof P256_CURVE_DER) == 0;
}

}  // namespace

bool HmacSha1(const std::string& key, const std::string& message,
              uint8_t (&digest)[SHA1_DIGEST_SIZE]) {
  HashObject hmac(HmacSha1Provider(), key);
  if (!hmac.Add(reinterpret_cast<const uint8_t*>(message.data()), message.size()) ||
      !hmac.Finish(digest, SHA1_DIGEST_SIZE)) {
    std::memset(digest, 0, SHA1_DIGEST_SIZE);
    return false;
  }
  return true;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  if (size == 0 || size > ULONG_MAX / 2) {
    return std::string();
  }
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, nullptr, &length) || length == 0) {
    return std::string();
  }
  std::string encoded(length, '\0');  // the count includes the terminator
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, encoded.data(), &length)) {
    return std::string();
  }
  encoded.resize(length);  // now without the terminator
  return encoded;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (!IsWellFormedBase64(text) || text.size() > ULONG_MAX) {
    return false;
  }
  if (text.empty()) {
    return true;
  }
  DWORD length = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr,
                            &length, nullptr, nullptr)) {
    return false;
  }
  bytes.resize(length);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &length, nullptr, nullptr)) {
    bytes.clear();
    return false;
  }
  bytes.resize(length);
  return true;
}

struct Sha256::State {
  HashObject hash{Sha256Provider(), std::string()};
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const uint8_t* data, size_t size) {
  if (!state_->failed && !state_->hash.Add(data, size)) {
    state_->failed = true;
  }
}

bool Sha256::Finish(uint8_t (&digest)[SHA256_DIGEST_SIZE]) {
  const bool finished = !state_->failed && state_->hash.Finish(digest, SHA256_DIGEST_SIZE);
  state_->failed = true;  // spent
  return finished;
}

bool VerifyP256Signature(const uint8_t* publicKeyDer, size_t publicKeySize, const uint8_t* message,
                         size_t messageSize, const uint8_t (&signature)[P256_SIGNATURE_SIZE]) {
  DecodedKeyInfo decoded;
  if (!DecodeP256KeyInfo(publicKeyDer, publicKeySize, decoded)) {
    return false;
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, decoded.info, 0, nullptr, &key)) {
    return false;
  }
  Sha256 hash;
  hash.Update(message, messageSize);
  uint8_t digest[SHA256_DIGEST_SIZE];
  bool valid = hash.Finish(digest) &&
               Succeeded(BCryptVerifySignature(key, nullptr, digest, sizeof digest,
                                               const_cast<PUCHAR>(signature), P256_SIGNATURE_SIZE, 0));
  BCryptDestroyKey(key);
  return valid;
}

}  // namespace platform
