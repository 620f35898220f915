/*
 * The cryptography the updater needs, from the system's own libraries (never
 * written by hand): HMAC-SHA1 and Base64 for the object store's request
 * signature, SHA-256 and ECDSA P-256 verification for package signatures.
 *
 * Every function is safe to call from any thread; none keeps state between
 * calls except a Sha256 object's own running digest.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

inline constexpr size_t SHA1_DIGEST_SIZE = 20;
inline constexpr size_t SHA256_DIGEST_SIZE = 32;
// An ECDSA P-256 signature as r then s, each 32 bytes big-endian.
inline constexpr size_t P256_SIGNATURE_SIZE = 64;

// HMAC-SHA1 (RFC 2104) of `message` keyed with `key`. False only when the
// system's library refuses (then `digest` is zero).
bool HmacSha1(const std::string& key, const std::string& message,
              uint8_t (&digest)[SHA1_DIGEST_SIZE]);

// Standard Base64 (RFC 4648, with '=' padding, no line breaks).
std::string Base64Encode(const uint8_t* data, size_t size);
// The bytes of standard Base64 `text`; false, with `bytes` empty, when the
// text is not well-formed Base64.
bool Base64Decode(const std::string& text, std::string& bytes);

// A running SHA-256 digest over data given in pieces.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const uint8_t* data, size_t size);
  // The digest of everything given so far; false when the system's library
  // failed at any step. The object is spent afterwards.
  bool Finish(uint8_t (&digest)[SHA256_DIGEST_SIZE]);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// True only when `signature` (r || s, P256_SIGNATURE_SIZE bytes) is a valid
// ECDSA P-256 signature with SHA-256 of `message` under the public key
// `publicKeyDer`, a DER SubjectPublicKeyInfo of a P-256 key. Anything else,
// a key of another curve or a malformed one included, is false.
bool VerifyP256Signature(const uint8_t* publicKeyDer, size_t publicKeySize,
                         const uint8_t* message, size_t messageSize,
                         const uint8_t (&signature)[P256_SIGNATURE_SIZE]);

// True when `publicKeyDer` is a key VerifyP256Signature can use: a whole DER
// SubjectPublicKeyInfo of a valid point on P-256. Tells a broken key apart
// from a signature that does not verify.
bool IsP256PublicKey(const uint8_t* publicKeyDer, size_t publicKeySize);

}  // namespace platform
