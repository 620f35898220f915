/*
 * quorvel-pack sign-delta | verify-delta: the vendor's delta signatures.
 *
 *   sign-delta [PASSPHRASE] DELTA PRIVATE_KEY_FILE SIGNATURE_FILE
 *                                 writes the 64-byte signature of DELTA's
 *                                 statement (package/signed_delta.h): the
 *                                 versions and executables' hashes of its
 *                                 header, and the delta's own hash
 *   verify-delta DELTA PUBLIC_KEY SIGNATURE_FILE
 *                                 exit 0 only when it verifies, checked by the
 *                                 updater's own VerifyDeltaSignature
 *
 * Signed with the package key: PUBLIC_KEY is a setting value of
 * QUORVEL_PACKAGE_PUBLIC_KEY. Nothing here prints or logs a private key.
 */
#include "delta_signing_commands.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/delta_format.h"
#include "package/package_signature.h"
#include "package/signed_delta.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "signature_inputs.h"
#include "signing_key.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "quorvel-pack: %s\n", message.c_str());
  return 1;
}

// The header of the delta at `path`; false, with one line said, when the
// file cannot be read or does not start with a delta's header.
bool ReadDeltaHeader(const std::string& path, DeltaHeader& header) {
  platform::File file;
  uint8_t bytes[DELTA_HEADER_SIZE];
  if (!file.Open(path, platform::File::Mode::Read) || !file.ReadExactly(bytes, sizeof bytes)) {
    Fail("cannot read a delta's header from " + path);
    return false;
  }
  if (!ParseDeltaHeader(bytes, sizeof bytes, header)) {
    Fail(path + " is not a delta (its header is not one)");
    return false;
  }
  return true;
}

std::string Versions(const DeltaHeader& header) {
  return VersionText(header.fromVersion) + " to " + VersionText(header.toVersion);
}

}  // namespace

int SignDeltaCommand(const std::string& deltaPath, const std::string& privateKeyPath,
                     const std::string& signaturePath, const PassphraseSource& passphrase) {
  DeltaHeader header;
  if (!ReadDeltaHeader(deltaPath, header)) return 1;
  DeltaDigests digests;
  std::memcpy(digests.oldExecutable, header.oldSha256, sizeof digests.oldExecutable);
  std::memcpy(digests.newExecutable, header.newSha256, sizeof digests.newExecutable);
  if (!HashPackageFile(deltaPath, digests.delta)) return Fail("cannot read " + deltaPath);
  const std::string statement = DeltaStatement(header.fromVersion, header.toVersion, digests);
  SigningKey key;
  std::string error;
  if (!ReadKeyForSigning(privateKeyPath, passphrase, key, error)) return Fail(error);
  uint8_t signature[platform::P256_SIGNATURE_SIZE];
  if (!key.Sign(statement, signature)) return Fail("cannot sign " + deltaPath);
  // A signature that the updater would refuse must never reach the bucket.
  const PackageSigningKey own = DecodePackageSigningKey(
      platform::Base64Encode(key.PublicKeyDer().data(), key.PublicKeyDer().size()));
  if (VerifyDeltaSignature(deltaPath, header.fromVersion, header.toVersion, header.oldSha256,
                           header.newSha256, signature, own) != SignatureCheck::Verified) {
    return Fail("the signature made for " + deltaPath + " does not verify");
  }
  if (!platform::ReplaceFileAtomically(signaturePath, signature, sizeof signature)) {
    return Fail("cannot write " + signaturePath);
  }
  return 0;
}

int VerifyDeltaCommand(const std::string& deltaPath, const std::string& publicKeyText,
                       const std::string& signaturePath) {
  PackageSigningKey key;
  std::vector<uint8_t> signature;
  std::string error;
  if (!ReadVerificationInputs(publicKeyText, signaturePath, key, signature, error)) return Fail(error);
  DeltaHeader header;
  if (!ReadDeltaHeader(deltaPath, header)) return 1;
  const SignatureCheck check = VerifyDeltaSignature(deltaPath, header.fromVersion, header.toVersion,
                                                    header.oldSha256, header.newSha256, signature, key);
  if (check != SignatureCheck::Verified) {
    return Fail(deltaPath + " (" + Versions(header) + "): " + DescribeSignatureCheck(check));
  }
  std::printf("%s: %s, signature verifies\n", deltaPath.c_str(), Versions(header).c_str());
  return 0;
}
