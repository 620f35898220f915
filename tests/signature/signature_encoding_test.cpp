/*
 * The 64-byte signature form against openssl's DER form, both ways: what the
 * openssl command signs verifies with ours once converted, and what we sign
 * verifies with libcrypto once converted back, including the signatures
 * whose r or s is short enough to need leading zero bytes.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "package/package_signature.h"
#include "signature_fixture.h"
#include "signing_key.h"

namespace {

using namespace signature_fixture;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

constexpr VersionTriple kVersion = {1, 2, 4};

// The statement for `package` as the updater would build it.
std::string StatementFor(const std::string& packagePath, VersionTriple version) {
  // An EXPECT because ASSERT macros cannot be used in a function that returns a value. After a
  // failed hash the failure is recorded and the caller still gets a statement.
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  EXPECT_TRUE(HashPackageFile(packagePath, digest));
  return PackageStatement(version, digest);
}

Bytes SomePackage() {
  // 2 * 65536 + 77 = 131149 bytes, so the digest is taken over two full pieces and a short one.
  Bytes package(2 * PACKAGE_HASH_PIECE_SIZE + 77);
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<uint8_t>(i ^ (i >> 8));
  return package;
}

TEST(OpensslSignatures, VerifyWithOursOnceConvertedToRAndS) {
  TempDir folder;
  WriteFileBytes(folder / "1.2.4.BIN", SomePackage());
  // The command hashes this file itself, so the file must hold exactly the statement's bytes; one
  // newline more and no signature would verify.
  WriteFileBytes(folder / "statement", BytesOf(StatementFor(folder / "1.2.4.BIN", kVersion)));
  ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                  {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-out", "key.pem"}),
            0);
  ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                  {"pkey", "-in", "key.pem", "-pubout", "-outform", "DER", "-out", "public.der"}),
            0);
  Bytes publicKey = ReadFileBytes(folder / "public.der");

  // Each signature is new (a random nonce), so several rounds see DER
  // integers of different lengths.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                    {"dgst", "-sha256", "-sign", "key.pem", "-out", "signature.der", "statement"}),
              0);
    // DER drops leading zero bytes and puts one in front of a number whose top bit is set, so the
    // file's length varies from round to round, while the raw form is 64 bytes each time.
    Bytes raw = DerToRaw(ReadFileBytes(folder / "signature.der"));
    ASSERT_EQ(raw.size(), 64u) << "openssl wrote something other than an ECDSA-Sig-Value";
    EXPECT_EQ(VerifyPackageSignature(folder / "1.2.4.BIN", kVersion, raw, TrustPublicKeys({publicKey})),
              SignatureCheck::Verified);
    // The same signature, key and package under another version: it shows that the success above
    // was not a check that accepts everything.
    EXPECT_EQ(VerifyPackageSignature(folder / "1.2.4.BIN", {1, 2, 5}, raw, TrustPublicKeys({publicKey})),
              SignatureCheck::BadSignature);
  }
}

TEST(OurSignatures, VerifyWithTheOpensslCommandOnceConvertedToDer) {
  TempDir folder;
  WriteFileBytes(folder / "1.2.4.BIN", SomePackage());
  SigningKey vendor;
  ASSERT_TRUE(vendor.Generate());
  std::string error;
  Passphrase passphrase;
  std::string text = "correct horse battery staple";
  // The same words stand in the pass: argument below. Change both together, or openssl cannot open
  // the key file.
  passphrase.Assign(text);
  ASSERT_TRUE(vendor.WriteProtectedPemFile(folder / "key.pem", passphrase, error)) << error;
  ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                  {"pkey", "-in", "key.pem", "-passin", "pass:correct horse battery staple", "-pubout",
                   "-out", "public.pem"}),
            0);
  const std::string statement = StatementFor(folder / "1.2.4.BIN", kVersion);
  WriteFileBytes(folder / "statement", BytesOf(statement));
  WriteFileBytes(folder / "other-statement", BytesOf(StatementFor(folder / "1.2.4.BIN", {1, 2, 5})));

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint8_t signature[platform::P256_SIGNATURE_SIZE];
    ASSERT_TRUE(vendor.Sign(statement, signature));
    // The command reads only the DER form, so our 64 bytes are converted before it sees them.
    WriteFileBytes(folder / "signature.der", RawToDer(Bytes(std::begin(signature), std::end(signature))));
    EXPECT_EQ(RunIn(folder.path(), kOpenssl,
                    {"dgst", "-sha256", "-verify", "public.pem", "-signature", "signature.der",
                     "statement"},
                    folder / "openssl-said"),
              0);
    // The command also ends with a non-zero code when a file is missing or an argument is wrong.
    // The call just above differs only in the statement and must succeed, which leaves the
    // statement as the reason for the failure here.
    EXPECT_NE(RunIn(folder.path(), kOpenssl,
                    {"dgst", "-sha256", "-verify", "public.pem", "-signature", "signature.der",
                     "other-statement"},
                    folder / "openssl-said"),
              0)
        << "openssl accepted a signature over another statement";
  }
}

// libcrypto's own verification of a DER signature, the reference for ours.
bool LibcryptoVerifies(const Bytes& publicKeyDer, const std::string& message, const Bytes& der) {
  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a copy of its own.
  const unsigned char* cursor = publicKeyDer.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKeyDer.size())), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The order matters: key and context are tested for null before they are used. The comparison
  // with 1 matters too, because EVP_DigestVerify may return a negative number on an error, which
  // would count as true by itself.
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), der.data(), der.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

TEST(SignatureForm, ShortScalarsArePaddedAndStillVerifyBothWays) {
  // One signature in 256 has an r (or s) below 2^248; the 64-byte form
  // must pad it, and the DER form must not.
  SigningKey vendor;
  ASSERT_TRUE(vendor.Generate());
  Bytes publicKey = vendor.PublicKeyDer();
  // The 64 letters only have the shape of a digest. No package is involved, since this test
  // verifies the signature over the text directly.
  const std::string statement = "quorvel-package-v1\n1.2.4\n" + std::string(64, 'a') + "\n";
  bool shortR = false;
  bool shortS = false;
  constexpr int kMostRounds = 20000;  // misses both with probability below 1e-30
  // The same statement is signed in each round, so the loop relies on a new random nonce per
  // signature. Both short forms usually turn up within a few hundred rounds, as each has a chance
  // of 1 in 256.
  for (int round = 0; round < kMostRounds && !(shortR && shortS); ++round) {
    uint8_t signature[platform::P256_SIGNATURE_SIZE];
    ASSERT_TRUE(vendor.Sign(statement, signature));
    // The most significant byte comes first, so a zero at index 0 means a short r, and one at
    // index 32, where s begins, a short s.
    bool thisShortR = signature[0] == 0;
    bool thisShortS = signature[32] == 0;
    // Skips the verifications for ordinary signatures, which keeps a long search cheap.
    if (round > 0 && !thisShortR && !thisShortS) continue;  // round 0: a usual one
    SCOPED_TRACE(Hex(signature, sizeof signature));
    shortR = shortR || thisShortR;
    shortS = shortS || thisShortS;
    EXPECT_TRUE(platform::VerifyP256Signature(publicKey.data(), publicKey.size(),
                                              reinterpret_cast<const uint8_t*>(statement.data()),
                                              statement.size(), signature));
    Bytes raw(std::begin(signature), std::end(signature));
    Bytes der = RawToDer(raw);
    EXPECT_TRUE(LibcryptoVerifies(publicKey, statement, der));
    // A 31-byte r must come back behind one zero byte. A conversion that put it at the start of
    // its 32 bytes would shift the number, and the comparison would fail.
    EXPECT_EQ(DerToRaw(der), raw);
  }
  // Without this, a run that met no short scalar would pass although the padding had not been
  // tried.
  EXPECT_TRUE(shortR && shortS) << "no short scalar in " << kMostRounds << " signatures";
}

}  // namespace
