/*
 * quorvel-pack keygen | sign | verify: the vendor's package signatures.
 *
 *   keygen PRIVATE_KEY_FILE       makes a P-256 key pair, writes the private key
 *                                 (PKCS#8 PEM, owner-only, never over an existing
 *                                 file) and prints the public key's setting value
 *   sign PACKAGE VERSION PRIVATE_KEY_FILE SIGNATURE_FILE
 *                                 writes the 64-byte signature of PACKAGE as VERSION
 *   verify PACKAGE VERSION PUBLIC_KEY SIGNATURE_FILE
 *                                 exit 0 only when it verifies, checked by the
 *                                 updater's own VerifyPackageSignature
 *
 * VERSION is major.minor.patch in decimal, without signs or leading zeros,
 * exactly as the statement spells it. PUBLIC_KEY is a setting value of
 * QUORVEL_PACKAGE_PUBLIC_KEY. Nothing here prints or logs a private key.
 */
#include "pack_signing_commands.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "signing_key.h"
#include "version_text.h"

namespace {

// A signature file holds 64 bytes; reading stops well beyond that, so a
// wrong file is reported rather than read whole.
constexpr size_t LARGEST_SIGNATURE_FILE = 4096;

int Fail(const std::string& message) {
  std::fprintf(stderr, "quorvel-pack: %s\n", message.c_str());
  return 1;
}

int BadVersion(const std::string& text) {
  return Fail("VERSION must be major.minor.patch in decimal (like 1.2.4), not '" + text + "'");
}

}  // namespace

int KeygenCommand(const std::string& privateKeyPath) {
  SigningKey key;
  if (!key.Generate()) return Fail("cannot make a key pair");
  std::string error;
  if (!key.WritePemFile(privateKeyPath, error)) return Fail(error);
  std::vector<uint8_t> publicKey = key.PublicKeyDer();
  if (publicKey.empty()) return Fail("cannot encode the public key");
  std::printf("%s\n", platform::Base64Encode(publicKey.data(), publicKey.size()).c_str());
  return 0;
}

int SignCommand(const std::string& packagePath, const std::string& versionText,
                const std::string& privateKeyPath, const std::string& signaturePath) {
  VersionTriple version;
  if (!ParseVersion(versionText, version)) return BadVersion(versionText);
  SigningKey key;
  std::string error;
  if (!key.ReadPemFile(privateKeyPath, error)) return Fail(error);
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  if (!HashPackageFile(packagePath, digest)) return Fail("cannot read " + packagePath);
  std::string statement = PackageStatement(version, digest);
  uint8_t signature[platform::P256_SIGNATURE_SIZE];
  if (!key.Sign(statement, signature)) return Fail("cannot sign " + packagePath);
  // A signature that the updater would refuse must never reach the bucket.
  std::vector<uint8_t> publicKey = key.PublicKeyDer();
  if (!platform::VerifyP256Signature(publicKey.data(), publicKey.size(),
                                     reinterpret_cast<const uint8_t*>(statement.data()),
                                     statement.size(), signature)) {
    return Fail("the signature made for " + packagePath + " does not verify");
  }
  if (!platform::ReplaceFileAtomically(signaturePath, signature, sizeof signature)) {
    return Fail("cannot write " + signaturePath);
  }
  return 0;
}

int VerifyCommand(const std::string& packagePath, const std::string& versionText,
                  const std::string& publicKeyText, const std::string& signaturePath) {
  VersionTriple version;
  if (!ParseVersion(versionText, version)) return BadVersion(versionText);
  PackageSigningKey key = DecodePackageSigningKey(publicKeyText);
  if (key.state != PackageSigningKey::State::On) {
    return Fail("PUBLIC_KEY is not the Base64 of a P-256 public key (as keygen prints it)");
  }
  std::vector<uint8_t> signature;
  if (!platform::ReadWholeFile(signaturePath, signature, LARGEST_SIGNATURE_FILE)) {
    return Fail("cannot read " + signaturePath + " (or it is longer than " +
                std::to_string(LARGEST_SIGNATURE_FILE) + " bytes)");
  }
  SignatureCheck check = VerifyPackageSignature(packagePath, version, signature, key.publicKeyDer);
  if (check != SignatureCheck::Verified) {
    return Fail(packagePath + " as " + versionText + ": " + DescribeSignatureCheck(check));
  }
  return 0;
}
