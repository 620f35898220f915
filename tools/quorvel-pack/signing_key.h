/*
 * The vendor's side of package signatures: a P-256 key pair, its private key
 * kept in a PKCS#8 PEM file, and signatures in the 64-byte form the updater
 * reads (r then s, 32 bytes each, big-endian).
 *
 * Only the tools sign, so this is written on libcrypto directly; the updater
 * only verifies, through platform/crypto.h. The private key never leaves the
 * object but into the file it is written to.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto.h"

struct evp_pkey_st;  // libcrypto's EVP_PKEY

class SigningKey {
public:
  SigningKey() = default;
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  bool IsSet() const { return key_ != nullptr; }

  // Makes a new P-256 key pair. False when libcrypto fails.
  bool Generate();
  // Reads an unencrypted PEM private key of a P-256 key. False, with one
  // line in `error` that names the file (never its content), otherwise.
  bool ReadPemFile(const std::string& path, std::string& error);
  // Writes the private key as PKCS#8 PEM to a new file that only its owner
  // may read. An existing file is never replaced: losing a signing key
  // cannot be undone. False, with `error`, when it could not be written.
  bool WritePemFile(const std::string& path, std::string& error) const;

  // The public key as a DER SubjectPublicKeyInfo (uncompressed point);
  // empty when there is no key.
  std::vector<uint8_t> PublicKeyDer() const;
  // Signs `message` with ECDSA and SHA-256. False when libcrypto fails.
  bool Sign(const std::string& message, uint8_t (&signature)[platform::P256_SIGNATURE_SIZE]) const;

private:
  evp_pkey_st* key_ = nullptr;
};
