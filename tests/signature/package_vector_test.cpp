/*
 * One package signed once with openssl, checked by this system's library
 * (libcrypto on Linux, CNG on Windows under Wine): the statement's exact
 * bytes, the signature that verifies, and the refusals. The other signature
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
    EXPECT_EQ(VerifyPackageSignature(path, row.version, row.signature, PUBLIC_KEY), row.expected);
  }
}

}  // namespace
