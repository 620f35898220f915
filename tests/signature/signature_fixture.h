/*
 * What the signature tests share: keys of other curves and algorithms made
 * with libcrypto, the two signature encodings converted by hand (the DER
 * ECDSA-Sig-Value that openssl reads and writes, and the 64-byte r || s of
 * the signature object), and running the openssl command.
 */
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/test_support.h"

namespace signature_fixture {

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// DER SubjectPublicKeyInfo of a fresh key: `algorithm` "EC" with a curve
// name, or "ED25519"; empty when libcrypto cannot make it.
inline Bytes FreshPublicKeyDer(const char* algorithm, const char* curve = nullptr) {
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
  Bytes der;
  if (key != nullptr) {
    int length = i2d_PUBKEY(key, nullptr);
    if (length > 0) {
      der.resize(static_cast<size_t>(length));
      unsigned char* cursor = der.data();
      i2d_PUBKEY(key, &cursor);
    }
    EVP_PKEY_free(key);
  }
  ERR_clear_error();
  return der;
}

// One DER INTEGER holding the unsigned big-endian `magnitude`.
inline Bytes DerInteger(const uint8_t* magnitude, size_t size) {
  while (size > 1 && magnitude[0] == 0) {
    ++magnitude;
    --size;
  }
  Bytes value(magnitude, magnitude + size);
  if (value[0] & 0x80) value.insert(value.begin(), 0);  // stays positive
  Bytes integer = {0x02, static_cast<uint8_t>(value.size())};
  integer.insert(integer.end(), value.begin(), value.end());
  return integer;
}

// r || s (64 bytes) as the DER SEQUENCE { INTEGER r, INTEGER s } openssl reads.
inline Bytes RawToDer(const Bytes& raw) {
  Bytes r = DerInteger(raw.data(), 32);
  Bytes s = DerInteger(raw.data() + 32, 32);
  Bytes der = {0x30, static_cast<uint8_t>(r.size() + s.size())};  // at most 70: short form
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}

// Reads one DER INTEGER of at most 32 significant bytes at `at` into 32
// bytes of `raw`, left-padded with zeros. False when it is not one.
inline bool ReadDerInteger(const Bytes& der, size_t& at, uint8_t* raw) {
  if (at + 2 > der.size() || der[at] != 0x02) return false;
  size_t length = der[at + 1];
  at += 2;
  if (length == 0 || length > 33 || at + length > der.size()) return false;
  const uint8_t* value = der.data() + at;
  at += length;
  if (length == 33) {
    if (value[0] != 0) return false;
    ++value;
    --length;
  }
  std::fill(raw, raw + 32, 0);
  std::copy(value, value + length, raw + (32 - length));
  return true;
}

// The 64-byte r || s of an openssl DER signature; empty when it is not one.
inline Bytes DerToRaw(const Bytes& der) {
  if (der.size() < 2 || der[0] != 0x30 || der[1] != der.size() - 2) return {};
  Bytes raw(64);
  size_t at = 2;
  if (!ReadDerInteger(der, at, raw.data()) || !ReadDerInteger(der, at, raw.data() + 32) ||
      at != der.size()) {
    return {};
  }
  return raw;
}

// Runs a program in `folder`, standard output into `stdoutPath` when given;
// its exit status, or -1 when it could not be run.
inline int RunIn(const std::string& folder, const std::string& program,
                 const std::vector<std::string>& arguments, const std::string& stdoutPath = "") {
  test_support::ChildProcess child;
  if (!child.Start(program, arguments, folder, {}, stdoutPath)) return -1;
  int exitCode = -1;
  return child.WaitForExit(60000, exitCode) ? exitCode : -1;
}

inline constexpr char kOpenssl[] = "/usr/bin/openssl";

}  // namespace signature_fixture
