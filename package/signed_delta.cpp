/*
 * Delta object names and the delta statement (see signed_delta.h): a thin
 * builder over the one check of signed statements.
 */
#include "package/signed_delta.h"

#include <cstring>

// Spells versions as text and builds from them a delta's object key and the statement its
// signature covers. The check hashes the delta file, rebuilds that statement from the caller's
// versions and executable digests, and passes it to VerifyStatementSignature.
std::string VersionText(const VersionTriple& version) {
  return std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
         std::to_string(version.patch);
}

std::string DeltaObjectKey(std::string_view packageKey, const VersionTriple& from) {
  return std::string(packageKey) + DELTA_KEY_INFIX + VersionText(from);
}

std::string DeltaStatement(const VersionTriple& from, const VersionTriple& to,
                           const DeltaDigests& digests) {
  std::string statement = DELTA_STATEMENT_TAG;
  // The leading newline ends the tag line; 1.2.3 to 1.2.4 appends "\n1.2.3\n1.2.4\n". Swapping the
  // two versions changes the signed bytes, so existing signatures would stop verifying.
  statement += '\n' + VersionText(from) + '\n' + VersionText(to) + '\n';
  statement += LowerHexDigest(digests.oldExecutable) + '\n';
  statement += LowerHexDigest(digests.newExecutable) + '\n';
  statement += LowerHexDigest(digests.delta) + '\n';
  return statement;
}

SignatureCheck VerifyDeltaSignature(const std::string& deltaPath, const VersionTriple& from,
                                    const VersionTriple& to,
                                    const uint8_t (&oldDigest)[platform::SHA256_DIGEST_SIZE],
                                    const uint8_t (&newDigest)[platform::SHA256_DIGEST_SIZE],
                                    std::span<const uint8_t> signature,
                                    const PackageSigningKey& keys) {
  DeltaDigests digests;
  // Arrays cannot be assigned, hence the copies; the parameter types fix both sides at
  // SHA256_DIGEST_SIZE bytes.
  std::memcpy(digests.oldExecutable, oldDigest, sizeof digests.oldExecutable);
  std::memcpy(digests.newExecutable, newDigest, sizeof digests.newExecutable);
  if (!HashPackageFile(deltaPath, digests.delta)) return SignatureCheck::PackageUnreadable;
  // Keys that are Off give BadKey here, not Verified.
  return VerifyStatementSignature(DeltaStatement(from, to, digests), signature, keys);
}
