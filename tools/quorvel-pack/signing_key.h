/*
 * The vendor's side of package signatures: a P-256 key pair, its private key
 * kept in a passphrase-protected PKCS#8 PEM file (AES-256-CBC under a key
 * derived with scrypt), and signatures in the 64-byte form the updater reads
 * (r then s, 32 bytes each, big-endian).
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

// A passphrase held in memory only as long as it is needed, and wiped when
// it goes.
class Passphrase {
public:
  Passphrase() = default;
  ~Passphrase();
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;

  // Takes `text` over, wiping the caller's copy.
  void Assign(std::string& text);
  const std::string& Text() const { return text_; }

private:
  std::string text_;
};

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
  // Reads the PEM private key of a P-256 key: a passphrase-protected file
  // with `passphrase`, or an unencrypted one (then `passphrase` is not
  // needed and may be null). Never prompts. False, with one line in `error`
  // that names the file (never its content), otherwise.
  bool ReadPemFile(const std::string& path, const Passphrase* passphrase, std::string& error);
  // True when the file ReadPemFile last read was passphrase-protected.
  bool WasPassphraseProtected() const { return protected_; }
  // Writes the private key as encrypted PKCS#8 PEM under `passphrase` to a
  // new file that only its owner may read. An existing file is never
  // replaced: losing a signing key cannot be undone. False, with `error`,
  // when it could not be written.
  bool WriteProtectedPemFile(const std::string& path, const Passphrase& passphrase,
                             std::string& error) const;

  // The public key as a DER SubjectPublicKeyInfo (uncompressed point);
  // empty when there is no key.
  std::vector<uint8_t> PublicKeyDer() const;
  // Signs `message` with ECDSA and SHA-256. False when libcrypto fails.
  bool Sign(const std::string& message, uint8_t (&signature)[platform::P256_SIGNATURE_SIZE]) const;

private:
  evp_pkey_st* key_ = nullptr;
  bool protected_ = false;
};
