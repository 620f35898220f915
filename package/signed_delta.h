/*
 * What names a delta in the store and what its signature covers.
 *
 * A delta rebuilds the executable of one version from the executable of an
 * older one. It lives beside the package of the version it makes, under a
 * name no store and no updater that knows nothing of deltas ever asks for:
 * "<package key>.from-<M0>.<m0>.<p0>" (for 1.2.4 from 1.2.3,
 * "1/2.4.BIN.from-1.2.3"), with its signature "<delta key>.sig" beside it.
 *
 * The vendor signs, with the package key (ECDSA P-256 over SHA-256), the
 * statement
 *   "quorvel-delta-v1\n<from M.m.p>\n<to M.m.p>\n<hex SHA-256 of the old
 *    executable>\n<hex SHA-256 of the new executable>\n<hex SHA-256 of the
 *    delta object>\n"
 * (versions in decimal without leading zeros, lower-case hex). So a signed
 * delta says which executable it applies to and which one it must give,
 * and an old signed delta cannot be passed off as another version's. The
 * check is the one every signed object goes through (package_signature.h).
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/version.h"
#include "package/package_signature.h"
#include "platform/crypto.h"

// First line of every delta statement; a new statement format gets a new tag.
inline constexpr char DELTA_STATEMENT_TAG[] = "quorvel-delta-v1";
// Between the package key and the version a delta applies to.
inline constexpr char DELTA_KEY_INFIX[] = ".from-";

// "M.m.p" in decimal without leading zeros, as keys and statements spell it.
std::string VersionText(const VersionTriple& version);

// The delta of `packageKey`'s version from `from`: "1/2.4.BIN" and 1.2.3
// give "1/2.4.BIN.from-1.2.3". Its signature is that key followed by
// SIGNATURE_OBJECT_SUFFIX.
std::string DeltaObjectKey(std::string_view packageKey, const VersionTriple& from);

// The SHA-256 digests a delta statement binds.
struct DeltaDigests {
  uint8_t oldExecutable[platform::SHA256_DIGEST_SIZE] = {};
  uint8_t newExecutable[platform::SHA256_DIGEST_SIZE] = {};
  uint8_t delta[platform::SHA256_DIGEST_SIZE] = {};
};

// The exact bytes that are signed for the delta from `from` to `to`.
std::string DeltaStatement(const VersionTriple& from, const VersionTriple& to,
                           const DeltaDigests& digests);

// Checks `signature` (the bytes of the delta's signature object) over the
// statement for `from`, `to`, the two executables' digests and the SHA-256
// of the delta file at `deltaPath`, under the build's `keys`, through
// VerifyStatementSignature like every signed object. A delta that cannot be
// hashed is PackageUnreadable. (Deltas are small: it is hashed before the
// keys and the signature's form are looked at.)
SignatureCheck VerifyDeltaSignature(const std::string& deltaPath, const VersionTriple& from,
                                    const VersionTriple& to,
                                    const uint8_t (&oldDigest)[platform::SHA256_DIGEST_SIZE],
                                    const uint8_t (&newDigest)[platform::SHA256_DIGEST_SIZE],
                                    std::span<const uint8_t> signature,
                                    const PackageSigningKey& keys);
