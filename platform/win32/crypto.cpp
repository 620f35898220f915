/*
 * The cryptography of crypto.h from the system: CNG (bcrypt) for SHA-256,
 * HMAC-SHA1 and ECDSA P-256 verification, CryptoAPI (crypt32) for Base64 and
 * for reading a DER public key.
 *
 * The algorithm providers are opened once and kept for the process; CNG lets
 * every thread use them at once.
 *
 * A public key comes from outside (a build setting), so its DER is checked
 * here before the system reads it: one whole element, the P-256 curve, and
 * the uncompressed point, which is how keys are written and the only form
 * CryptoAPI imports; a compressed point is refused.
 */
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/portable/base64_text.h"
#include "platform/win32/p256_point.h"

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

// Base64 goes through the system in pieces: whole 3-byte groups in, whole
// 4-character groups out, so that the pieces' codes join into the code of
// the whole, and every count fits CryptoAPI's DWORDs.
constexpr size_t BASE64_PLAIN_PIECE = 3u << 20;
constexpr size_t BASE64_CODED_PIECE = 4u << 20;

bool EncodePiece(const uint8_t* data, size_t size, std::string& text) {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, nullptr, &length) || length == 0) {
    return false;
  }
  std::string piece(length, '\0');  // the count includes the terminator
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, piece.data(), &length)) {
    return false;
  }
  text.append(piece.data(), length);  // now without the terminator
  return true;
}

bool DecodePiece(const char* text, size_t size, std::string& bytes) {
  DWORD length = 0;
  if (!CryptStringToBinaryA(text, static_cast<DWORD>(size), CRYPT_STRING_BASE64, nullptr, &length, nullptr,
                            nullptr)) {
    return false;
  }
  const size_t start = bytes.size();
  bytes.resize(start + length);
  if (!CryptStringToBinaryA(text, static_cast<DWORD>(size), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data() + start), &length, nullptr, nullptr)) {
    return false;
  }
  bytes.resize(start + length);
  return true;
}

// A DER SubjectPublicKeyInfo of a P-256 key is 91 bytes; anything far larger
// is not one, whatever it claims inside.
constexpr size_t LARGEST_PUBLIC_KEY_DER = 1024;

// The object identifiers of an elliptic-curve key and of the P-256 curve.
constexpr char EC_PUBLIC_KEY_OID[] = "1.2.840.10045.2.1";
// The curve's OID as DER, the way the key's algorithm parameters hold it.
constexpr uint8_t P256_CURVE_DER[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A decoded SubjectPublicKeyInfo, freed with LocalFree.
struct DecodedKeyInfo {
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  ~DecodedKeyInfo() { LocalFree(info); }
};

// True when `der` is exactly one DER element: its header's length covers
// the rest of the bytes, no more and no less. The system's decoder would
// accept bytes after the element.
bool IsOneDerElement(const uint8_t* der, size_t size) {
  if (size < 2) return false;
  size_t length = der[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t lengthBytes = length & 0x7F;
    if (lengthBytes == 0 || lengthBytes > 3 || size < 2 + lengthBytes) return false;
    length = 0;
    for (size_t i = 0; i < lengthBytes; ++i) length = length << 8 | der[2 + i];
    header += lengthBytes;
  }
  return header + length == size;
}

// The uncompressed point (0x04, X, Y) of a P-256 key: the one form the
// system imports from a SubjectPublicKeyInfo.
constexpr size_t P256_UNCOMPRESSED_POINT_SIZE = 65;

bool DecodeP256KeyInfo(const uint8_t* der, size_t size, DecodedKeyInfo& decoded) {
  if (der == nullptr || size == 0 || size > LARGEST_PUBLIC_KEY_DER || !IsOneDerElement(der, size)) return false;
  DWORD decodedSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, static_cast<DWORD>(size),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded.info, &decodedSize)) {
    decoded.info = nullptr;
    return false;
  }
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = decoded.info->Algorithm;
  const CRYPT_BIT_BLOB& point = decoded.info->PublicKey;
  if (algorithm.pszObjId == nullptr || std::strcmp(algorithm.pszObjId, EC_PUBLIC_KEY_OID) != 0 ||
      algorithm.Parameters.cbData != sizeof P256_CURVE_DER ||
      std::memcmp(algorithm.Parameters.pbData, P256_CURVE_DER, sizeof P256_CURVE_DER) != 0 ||
      point.cUnusedBits != 0 || point.cbData != P256_UNCOMPRESSED_POINT_SIZE || point.pbData[0] != 0x04) {
    return false;
  }
  // CNG checks the point when it imports it; Wine's does not, so it is
  // checked here as well.
  uint8_t x[win32::P256_COORDINATE_SIZE];
  uint8_t y[win32::P256_COORDINATE_SIZE];
  std::memcpy(x, point.pbData + 1, sizeof x);
  std::memcpy(y, point.pbData + 1 + sizeof x, sizeof y);
  return win32::IsOnP256Curve(x, y);
}

// The key of a decoded P-256 SubjectPublicKeyInfo, checked by the system
// (it refuses a point that is not on the curve); null when refused.
BCRYPT_KEY_HANDLE ImportKey(const DecodedKeyInfo& decoded) {
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, decoded.info, 0, nullptr, &key)) {
    return nullptr;
  }
  return key;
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
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (size_t done = 0; done < size;) {
    const size_t length = std::min(size - done, BASE64_PLAIN_PIECE);
    if (!EncodePiece(data + done, length, text)) {
      return std::string();  // CryptoAPI refused: no memory
    }
    done += length;
  }
  return text;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (!portable::IsCanonicalBase64(text)) {
    return false;
  }
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3);
  for (size_t done = 0; done < text.size();) {
    const size_t length = std::min(text.size() - done, BASE64_CODED_PIECE);
    if (!DecodePiece(text.data() + done, length, decoded)) {
      return false;
    }
    done += length;
  }
  bytes = std::move(decoded);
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
  std::memset(digest, 0, sizeof digest);
  const bool finished = !state_->failed && state_->hash.Finish(digest, SHA256_DIGEST_SIZE);
  state_->failed = true;  // spent
  if (!finished) {
    std::memset(digest, 0, sizeof digest);
  }
  return finished;
}

bool VerifyP256Signature(const uint8_t* publicKeyDer, size_t publicKeySize, const uint8_t* message,
                         size_t messageSize, const uint8_t (&signature)[P256_SIGNATURE_SIZE]) {
  DecodedKeyInfo decoded;
  if (!DecodeP256KeyInfo(publicKeyDer, publicKeySize, decoded)) {
    return false;
  }
  BCRYPT_KEY_HANDLE key = ImportKey(decoded);
  if (key == nullptr) {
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

bool IsP256PublicKey(const uint8_t* publicKeyDer, size_t publicKeySize) {
  DecodedKeyInfo decoded;
  if (!DecodeP256KeyInfo(publicKeyDer, publicKeySize, decoded)) {
    return false;
  }
  BCRYPT_KEY_HANDLE key = ImportKey(decoded);
  if (key == nullptr) {
    return false;
  }
  BCryptDestroyKey(key);
  return true;
}

}  // namespace platform
