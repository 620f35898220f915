/*
 * One package signed once with openssl, checked by this system's library
 * (libcrypto on Linux, CNG on Windows under Wine): the statement's exact
 * bytes, the signature that verifies, and the refusals; and the same
 * statement signed by a second key, as during a key rotation. The other signature
 * tests make their keys with libcrypto at run time, which the Windows build
 * does not have; this one holds both builds to the same fixed answers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "support/test_support.h"

namespace {

// openssl genpkey (P-256), pkey -pubout -outform DER; dgst -sha256 -sign of
// the statement below, the DER signature's r and s written out.
const std::vector<uint8_t> PACKAGE = {'a', 'b', 'c'};
constexpr VersionTriple SIGNED_AS = {1, 2, 4};
const std::string STATEMENT =
    "quorvel-package-v1\n1.2.4\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";
const std::vector<uint8_t> PUBLIC_KEY = test_support::BytesFromHex(
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004fc1f17c1fc4481ea49a09ea4d53402bec9d92259"
    "c6ec260738df802dd56f147ca9206d9cbd45a968ac751c2e2176c27ec3775d9c68bfc16fc513aed54c2999fb");
const std::vector<uint8_t> SIGNATURE = test_support::BytesFromHex(
    "43f38e8eb8c9c5d0e17c39954a369b246ce68aa7eafafbc123f7137e34aec514"
    "fb8f798bdd6786b00b4e240e97b7aefb173fcdd5a9abdf2ad629f741e18fa7c3");

// A second key pair made the same way, and its signature of STATEMENT: the
// key a vendor rotates to.
const std::vector<uint8_t> NEXT_PUBLIC_KEY = test_support::BytesFromHex(
    "3059301306072a8648ce3d020106082a8648ce3d0301070342000409d42f2bb28bb59009229a88bcc9fbe426c90ba1"
    "39d33785d4e445ccd049c2dc8fa6aef476709ebc2cc63293bd18c5e1b6ad2758c0c00fd52788f7665e9d8767");
const std::vector<uint8_t> NEXT_SIGNATURE = test_support::BytesFromHex(
    "8585feadda3a35229240d3f46ba4b67f2c9557968763841cb7a0e3fb5a7ce149"
    "f1e326b41cf5e0a6f33341f19fb420822ee121fa150cad537f8bc49978bfdbaf");

TEST(PackageVector, TheStatementIsTheSignedBytes) {
  test_support::TempDir folder;
  const std::string path = folder / "package";
  test_support::WriteFileBytes(path, PACKAGE);
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  ASSERT_TRUE(HashPackageFile(path, digest));
  EXPECT_EQ(PackageStatement(SIGNED_AS, digest), STATEMENT);
}

TEST(PackageVector, VerifiesOnlyThePackageAsItWasSigned) {
  std::vector<uint8_t> flippedPackage = PACKAGE;
  flippedPackage[1] ^= 0x01;
  std::vector<uint8_t> flippedSignature = SIGNATURE;
  flippedSignature[5] ^= 0x01;  // a bit of r
  const std::vector<uint8_t> short63(SIGNATURE.begin(), SIGNATURE.end() - 1);
  const struct {
    const char* name;
    std::vector<uint8_t> package;
    VersionTriple version;
    std::vector<uint8_t> signature;
    SignatureCheck expected;
  } cases[] = {
      {"as signed", PACKAGE, SIGNED_AS, SIGNATURE, SignatureCheck::Verified},
      {"a flipped package byte", flippedPackage, SIGNED_AS, SIGNATURE, SignatureCheck::BadSignature},
      {"a flipped signature byte", PACKAGE, SIGNED_AS, flippedSignature, SignatureCheck::BadSignature},
      {"announced as another version", PACKAGE, {1, 2, 5}, SIGNATURE, SignatureCheck::BadSignature},
      {"a 63-byte signature", PACKAGE, SIGNED_AS, short63, SignatureCheck::ShortSignature},
      {"an empty signature", PACKAGE, SIGNED_AS, {}, SignatureCheck::NoSignature},
  };
  test_support::TempDir folder;
  const std::string path = folder / "package";
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::WriteFileBytes(path, row.package);
    EXPECT_EQ(VerifyPackageSignature(path, row.version, row.signature, TrustPublicKeys({PUBLIC_KEY})), row.expected);
  }
}

// Either key of a rotation verifies its own signature; a build that holds
// only one of them refuses the other's.
TEST(PackageVector, EitherKeyOfARotationVerifies) {
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint8_t> signature;
    SignatureCheck expected;
  } cases[] = {
      {"both keys, signed by the current one", {PUBLIC_KEY, NEXT_PUBLIC_KEY}, SIGNATURE, SignatureCheck::Verified},
      {"both keys, signed by the next one", {PUBLIC_KEY, NEXT_PUBLIC_KEY}, NEXT_SIGNATURE,
       SignatureCheck::Verified},
      {"the next key alone, signed by the retired one", {NEXT_PUBLIC_KEY}, SIGNATURE,
       SignatureCheck::BadSignature},
      {"the current key alone, signed by the next one", {PUBLIC_KEY}, NEXT_SIGNATURE,
       SignatureCheck::BadSignature},
  };
  test_support::TempDir folder;
  const std::string path = folder / "package";
  test_support::WriteFileBytes(path, PACKAGE);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VerifyPackageSignature(path, SIGNED_AS, row.signature, TrustPublicKeys(row.keys)), row.expected);
    EXPECT_EQ(VerifyStatementSignature(STATEMENT, row.signature, TrustPublicKeys(row.keys)), row.expected);
  }
}

}  // namespace
