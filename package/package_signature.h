/*
 * Package signatures: the vendor signs a statement that binds the package's
 * SHA-256 to the version it is announced as, with ECDSA P-256 and SHA-256.
 * A package is installed only when the signature object beside it in the
 * bucket verifies under one of the build's public keys; binding the version
 * stops an old signed package from being passed off as a newer one.
 *
 * A build trusts one key, or two while the vendor moves to a new one: the
 * current key and the next. An object carries one signature, by whichever of
 * the two the vendor signs with now, and it verifies when either key accepts
 * it; so the vendor can switch keys without stranding a single install.
 *
 * Portable: the hashing and verification are the system's own (crypto.h),
 * the file is read through files.h in fixed pieces, never whole.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "platform/crypto.h"

// First line of every statement; a new statement format gets a new tag.
inline constexpr char PACKAGE_STATEMENT_TAG[] = "quorvel-package-v1";
// The signature is the object "<package object key>.sig" in the same bucket:
// P256_SIGNATURE_SIZE bytes, r then s, each 32 bytes big-endian.
inline constexpr char SIGNATURE_OBJECT_SUFFIX[] = ".sig";
// Pieces in which a package file is hashed (packages reach 1 GiB).
inline constexpr size_t PACKAGE_HASH_PIECE_SIZE = 65536;

// The exact bytes that are signed:
// "quorvel-package-v1\n<major>.<minor>.<patch>\n<lower-case hex SHA-256>\n",
// numbers in decimal without leading zeros ("quorvel-package-v1\n1.2.4\n9f86...\n").
std::string PackageStatement(const VersionTriple& version,
                             const uint8_t (&packageDigest)[platform::SHA256_DIGEST_SIZE]);

// The digest as 64 lower-case hexadecimal digits, as statements write it.
std::string LowerHexDigest(const uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]);

// SHA-256 of the file at `path`, read in PACKAGE_HASH_PIECE_SIZE pieces.
// False, with `digest` zero, when the file cannot be opened or read to its
// end, or changes length while it is read.
bool HashPackageFile(const std::string& path, uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]);

// Outcomes of VerifyPackageSignature; only Verified lets a package install.
enum class SignatureCheck {
  Verified,           // the signature holds for this package and version
  NoSignature,        // the signature object is empty
  ShortSignature,     // fewer than P256_SIGNATURE_SIZE bytes
  LongSignature,      // more than P256_SIGNATURE_SIZE bytes
  PackageUnreadable,  // the package file cannot be hashed
  BadSignature,       // well-formed, but not by this key over this statement
  BadKey,             // the public key is not a valid P-256 key
};

// A short English description of `check` for logs and tools ("the signature
// does not verify").
const char* DescribeSignatureCheck(SignatureCheck check);

// The public keys a build trusts: the current key and, while the vendor
// rotates to a new one, the next.
inline constexpr size_t MAX_PACKAGE_SIGNING_KEYS = 2;

// The vendor's public keys as a build gives them.
struct PackageSigningKey {
  enum class State {
    Off,       // no key: packages are not checked
    On,        // publicKeysDer holds one or two valid P-256 keys
    Unusable,  // a key was given but is not one: every package is refused
  };
  State state = State::Off;
  // DER SubjectPublicKeyInfo of each key, the current one first; empty unless On.
  std::vector<std::vector<uint8_t>> publicKeysDer;

  // True when packages must carry a signature (also when a key is unusable,
  // so that a broken key never means "no check").
  bool ChecksSignatures() const { return state != State::Off; }
};

// Keys from their DER SubjectPublicKeyInfo, the current one first: none is
// Off; one or two, each a P-256 key, On; anything else Unusable.
PackageSigningKey TrustPublicKeys(std::vector<std::vector<uint8_t>> publicKeysDer);

// Decodes the key settings (the current key, and the next one during a
// rotation): both empty is Off; canonical Base64 of a P-256
// SubjectPublicKeyInfo in `current`, and in `next` when it is given, is On;
// anything else, a next key without a current one included, Unusable.
PackageSigningKey DecodePackageSigningKey(const std::string& current, const std::string& next = "");

// Checks `signature` (the bytes of a signature object) over `statement`, the
// exact signed bytes: Verified when it verifies under any key of `keys`. The
// keys and the signature's length are checked before the system's library
// sees them; keys that are not On give BadKey. Every signed object
// (packages, and whatever else the vendor signs) goes through here, so each
// gets the build's key rotation.
SignatureCheck VerifyStatementSignature(std::string_view statement,
                                        std::span<const uint8_t> signature,
                                        const PackageSigningKey& keys);

// Checks `signature` (the bytes of the signature object) over the statement
// for `version` and the package file at `packagePath`, under `keys`. The keys
// are checked first, then the signature's length, before the package is read.
SignatureCheck VerifyPackageSignature(const std::string& packagePath, const VersionTriple& version,
                                      std::span<const uint8_t> signature,
                                      const PackageSigningKey& keys);
