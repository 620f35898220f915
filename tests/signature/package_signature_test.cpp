/*
 * Package signatures as the updater checks them: the exact statement bytes,
 * the package digest over many pieces, a table of signatures and keys that
 * must be refused (each with the outcome that says why) and of the two keys
 * of a rotation, the key settings' decoding, and the dev build's own key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "package/build_signing_key.h"
#include "package/package_signature.h"
#include "platform/files.h"
#include "signature_fixture.h"
#include "signing_key.h"
#include "test_config.h"

namespace {

using namespace signature_fixture;
using test_support::TempDir;
using test_support::WriteFileBytes;

// ---- The statement ------------------------------------------------------------

TEST(PackageStatement, SpellsTagVersionAndLowerCaseDigestOnThreeLines) {
  TempDir folder;
  // The three letters abc are a published SHA-256 test message, so the expected digest below does
  // not depend on the code under test.
  WriteFileBytes(folder / "abc.BIN", BytesOf("abc"));
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  ASSERT_TRUE(HashPackageFile(folder / "abc.BIN", digest));
  const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    VersionTriple version;
    std::string statement;
  };
  // The rows cover zeros, a two-digit part without padding, and 2^32 - 1 in each part, which would
  // come out as -1 if a part were ever printed as a signed 32-bit number.
  const Case cases[] = {
      {{1, 2, 4}, "quorvel-package-v1\n1.2.4\n" + abcDigest + "\n"},
      {{0, 0, 0}, "quorvel-package-v1\n0.0.0\n" + abcDigest + "\n"},
      {{10, 0, 7}, "quorvel-package-v1\n10.0.7\n" + abcDigest + "\n"},
      {{4294967295u, 4294967295u, 4294967295u},
       "quorvel-package-v1\n4294967295.4294967295.4294967295\n" + abcDigest + "\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.statement);
    EXPECT_EQ(PackageStatement(row.version, digest), row.statement);
  }
}

// ---- The package digest -------------------------------------------------------

TEST(HashPackageFile, DigestsFilesOfAnyNumberOfPieces) {
  struct Case {
    size_t size;
    const char* digest;  // sha256sum of `size` letters 'a'
  };
  // 65535, 65536 and 65537 are one byte below a piece, exactly a piece, and a piece with one byte
  // after it; 1000000 is 15 pieces and 16960 bytes. An empty file is no error: it has the digest
  // of the empty message.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {65535, "6e1bebca6a8229364a162a72ef064826c4cd7457bf54f190ef782bd9deff3e42"},
      {65536, "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"},
      {65537, "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430"},
      {1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  static_assert(PACKAGE_HASH_PIECE_SIZE == 65536, "the sizes above straddle one piece");
  TempDir folder;
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes");
    WriteFileBytes(folder / "package", Bytes(row.size, 'a'));
    uint8_t digest[platform::SHA256_DIGEST_SIZE];
    ASSERT_TRUE(HashPackageFile(folder / "package", digest));
    EXPECT_EQ(Hex(digest, sizeof digest), row.digest);
  }
}

TEST(HashPackageFile, RefusesWhatCannotBeReadToTheEnd) {
  TempDir folder;
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  // Filled with a value that is not zero, so that the zeros expected below can only have been
  // written by the failing call.
  std::fill(std::begin(digest), std::end(digest), 0xee);
  EXPECT_FALSE(HashPackageFile(folder / "missing", digest));
  // 64 hex digits are the 32 digest bytes: after a failure the caller finds zeros there, not what
  // the buffer held before.
  EXPECT_EQ(Hex(digest, sizeof digest), std::string(64, '0'));
  EXPECT_FALSE(HashPackageFile(folder.path(), digest)) << "a folder opens but cannot be read";

  // The file seam fails the third operation: the open and one read pass.
  WriteFileBytes(folder / "package", Bytes(3 * PACKAGE_HASH_PIECE_SIZE, 'a'));
  // The failure lands in the middle of a three-piece file. The hash must report it, and not hand
  // back the digest of the part it had read as if the file ended there.
  platform::FailFileOperationsAfter(2);
  EXPECT_FALSE(HashPackageFile(folder / "package", digest));
  // Turns the injected failure off again for the tests that follow. The check above is an EXPECT,
  // which does not leave the test, so this line runs even when that check fails.
  platform::FailFileOperationsAfter(-1);
}

// ---- Signatures that must be refused ------------------------------------------

constexpr VersionTriple kAnnounced = {1, 2, 4};

// Keys and signatures made once for the whole table.
struct Material {
  // Signs the package for every row before the row's change, and its public half is the one key
  // trusted by default.
  SigningKey vendor;
  SigningKey next;  // the key the vendor rotates to
  // No row puts the public half of this key among the trusted ones.
  SigningKey stranger;
  Bytes package;  // three pieces and a part of one
  Bytes vendorKeyDer, nextKeyDer;
  // Well-formed public keys of the wrong curve or algorithm, so a refusal cannot be put down to
  // broken DER.
  Bytes secp256k1KeyDer, p384KeyDer, ed25519KeyDer;
  // Signs as a vendor would, but hashes the bytes in memory instead of calling HashPackageFile, so
  // a fault in the reading of files shows up in the control row. The parameter hides the member of
  // the same name, which lets a row sign whatever package it holds. A failure is recorded with
  // ADD_FAILURE because ASSERT macros cannot be used in a function that returns a value.
  Bytes Sign(const SigningKey& key, const Bytes& package, VersionTriple version) const {
    platform::Sha256 hash;
    hash.Update(package.data(), package.size());
    uint8_t digest[platform::SHA256_DIGEST_SIZE];
    // Zeroed so that the bytes returned after a failed hash are defined ones.
    uint8_t signature[platform::P256_SIGNATURE_SIZE] = {};
    if (!hash.Finish(digest) || !key.Sign(PackageStatement(version, digest), signature)) {
      ADD_FAILURE() << "cannot sign";
    }
    return Bytes(std::begin(signature), std::end(signature));
  }
};

// What one row of the table checks, before the row changes it.
struct Inputs {
  // Written to disk after the row's change, while the default signature was made before it; a row
  // that changes only this gets a mismatch.
  Bytes package;
  bool packageMissing = false;
  VersionTriple version = kAnnounced;
  // r and then s, 32 bytes each with the most significant byte first.
  Bytes signature;
  std::vector<Bytes> keys;  // the build's keys, the current one first
};

struct RefusalCase {
  // Becomes the last part of the test's name, so GoogleTest needs it to be unique and made of
  // letters, digits or underscores only.
  const char* name;
  // Each test hands this a fresh Inputs, so no row sees another's change. Material is const
  // because all rows share it.
  std::function<void(Inputs&, const Material&)> change;
  SignatureCheck expected;
};

// Failure messages name the row rather than dump its bytes.
void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

class SignatureRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
  static void SetUpTestSuite() {
    material_ = new Material;
    ASSERT_TRUE(material_->vendor.Generate());
    ASSERT_TRUE(material_->next.Generate());
    ASSERT_TRUE(material_->stranger.Generate());
    // 3 * 65536 + 1000 = 197608 bytes. The last byte therefore lies in a partly filled fourth
    // piece, which is what the row that flips it relies on.
    material_->package.resize(3 * PACKAGE_HASH_PIECE_SIZE + 1000);
    for (size_t i = 0; i < material_->package.size(); ++i) {
      // i * 31 alone would repeat every 256 bytes and make neighbouring pieces equal. The shifted
      // term moves the pattern on: byte 0 is 0, while byte 65536, the first of the second piece,
      // is 65536 >> 9 = 128.
      material_->package[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    }
    material_->vendorKeyDer = material_->vendor.PublicKeyDer();
    material_->nextKeyDer = material_->next.PublicKeyDer();
    material_->secp256k1KeyDer = FreshPublicKeyDer("EC", "secp256k1");
    material_->p384KeyDer = FreshPublicKeyDer("EC", "P-384");
    material_->ed25519KeyDer = FreshPublicKeyDer("ED25519");
    // An empty key is refused as BadKey too, so without these checks a key that could not be made
    // would let its row pass for the wrong reason.
    ASSERT_FALSE(material_->secp256k1KeyDer.empty());
    ASSERT_FALSE(material_->p384KeyDer.empty());
    ASSERT_FALSE(material_->ed25519KeyDer.empty());
  }
  static void TearDownTestSuite() {
    delete material_;
    material_ = nullptr;
  }
  // Static because GoogleTest builds a new fixture object for each row, while the keys are made
  // once, before the first of them.
  static Material* material_;
};

Material* SignatureRefusal::material_ = nullptr;

// Changes one bit and keeps the length, so the outcome cannot come from a size check. The bytes
// must not be empty, as back() has nothing to refer to then.
void FlipLast(Bytes& bytes) { bytes.back() ^= 0x01; }

// The group order n of P-256 (32 bytes): r and s lie below it.
Bytes P256Order() {
  // Most significant byte first, the order r has in a signature, so a row can copy it straight
  // over r.
  return {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
}

// This table is built before main runs, when no key exists yet. That is why a row holds a function
// over Material and not finished inputs: the function is called only inside its test, after
// SetUpTestSuite.
const RefusalCase kRefusals[] = {
    // The control row: the table's inputs are right before a row changes them.
    {"Unchanged", [](Inputs&, const Material&) {}, SignatureCheck::Verified},
    {"FlippedFirstPackageByte", [](Inputs& in, const Material&) { in.package[0] ^= 0x80; },
     SignatureCheck::BadSignature},
    {"FlippedByteInTheLastPiece", [](Inputs& in, const Material&) { FlipLast(in.package); },
     SignatureCheck::BadSignature},
    {"PackageOneByteLonger", [](Inputs& in, const Material&) { in.package.push_back(0); },
     SignatureCheck::BadSignature},
    {"FlippedByteOfR", [](Inputs& in, const Material&) { in.signature[5] ^= 0x10; },
     SignatureCheck::BadSignature},
    {"FlippedByteOfS", [](Inputs& in, const Material&) { FlipLast(in.signature); },
     SignatureCheck::BadSignature},
    {"SignatureForAnOlderVersion",
     [](Inputs& in, const Material& m) { in.signature = m.Sign(m.vendor, in.package, {1, 2, 3}); },
     SignatureCheck::BadSignature},
    // The same digits: only the separators tell 1.23.4 from 12.3.4.
    {"SignatureForTheSameDigitsOtherwiseSplit",
     [](Inputs& in, const Material& m) {
       // The signature is over 1.23.4 and the announced version is 12.3.4. Without the dots both
       // statements would carry 1234 and the signature would verify.
       in.signature = m.Sign(m.vendor, in.package, {1, 23, 4});
       in.version = {12, 3, 4};
     },
     SignatureCheck::BadSignature},
    {"SignatureByAnotherKey",
     [](Inputs& in, const Material& m) { in.signature = m.Sign(m.stranger, in.package, kAnnounced); },
     SignatureCheck::BadSignature},
    {"RAndSSwapped",
     [](Inputs& in, const Material&) {
       // Exchanges the two 32-byte halves. The length stays 64, so only the verification itself
       // can refuse the result.
       std::rotate(in.signature.begin(), in.signature.begin() + 32, in.signature.end());
     },
     SignatureCheck::BadSignature},
    {"AllZeroSignature", [](Inputs& in, const Material&) { in.signature.assign(64, 0); },
     SignatureCheck::BadSignature},
    {"RIsTheGroupOrder",
     [](Inputs& in, const Material&) {
       // A valid r runs from 1 to n - 1, so n is the smallest value that is too large. An r out of
       // range ends as BadSignature, like any other mismatch, and has no outcome of its own.
       Bytes order = P256Order();
       std::copy(order.begin(), order.end(), in.signature.begin());
     },
     SignatureCheck::BadSignature},
    {"EmptySignature", [](Inputs& in, const Material&) { in.signature.clear(); },
     SignatureCheck::NoSignature},
    {"Signature63Bytes", [](Inputs& in, const Material&) { in.signature.pop_back(); },
     SignatureCheck::ShortSignature},
    {"Signature1Byte", [](Inputs& in, const Material&) { in.signature.resize(1); },
     SignatureCheck::ShortSignature},
    // A valid signature with one byte after it: never read as its first 64.
    {"Signature65Bytes", [](Inputs& in, const Material&) { in.signature.push_back(0); },
     SignatureCheck::LongSignature},
    {"SignatureTwiceOver",
     [](Inputs& in, const Material&) {
       // The copy is needed: inserting a vector's own range into itself is undefined, since the
       // insert may move the elements it is reading. The result is 128 bytes whose first 64 are a
       // valid signature.
       Bytes twice = in.signature;
       in.signature.insert(in.signature.end(), twice.begin(), twice.end());
     },
     SignatureCheck::LongSignature},
    // A 256-bit curve of the same key size: only the curve's name tells it apart.
    {"KeyOnSecp256k1", [](Inputs& in, const Material& m) { in.keys = {m.secp256k1KeyDer}; },
     SignatureCheck::BadKey},
    {"KeyOnP384", [](Inputs& in, const Material& m) { in.keys = {m.p384KeyDer}; },
     SignatureCheck::BadKey},
    {"Ed25519Key", [](Inputs& in, const Material& m) { in.keys = {m.ed25519KeyDer}; },
     SignatureCheck::BadKey},
    {"KeyTruncated", [](Inputs& in, const Material&) { in.keys[0].pop_back(); },
     SignatureCheck::BadKey},
    {"KeyWithAByteAfterIt", [](Inputs& in, const Material&) { in.keys[0].push_back(0); },
     SignatureCheck::BadKey},
    {"KeyPointOffTheCurve", [](Inputs& in, const Material&) { FlipLast(in.keys[0]); },
     SignatureCheck::BadKey},
    {"KeyRawPointWithoutDer",
     [](Inputs& in, const Material&) { in.keys[0].erase(in.keys[0].begin(), in.keys[0].end() - 65); },
     SignatureCheck::BadKey},
    {"NoKey", [](Inputs& in, const Material&) { in.keys[0].clear(); }, SignatureCheck::BadKey},
    {"PackageMissing", [](Inputs& in, const Material&) { in.packageMissing = true; },
     SignatureCheck::PackageUnreadable},
    {"NoKeysAtAll", [](Inputs& in, const Material&) { in.keys.clear(); }, SignatureCheck::BadKey},

    // A key rotation: the build trusts the current key and the next.
    {"RotationSignedByTheCurrentKey",
     [](Inputs& in, const Material& m) { in.keys = {m.vendorKeyDer, m.nextKeyDer}; },
     SignatureCheck::Verified},
    {"RotationSignedByTheNextKey",
     [](Inputs& in, const Material& m) {
       // The signature does not match the first key in the list, so this row passes only if a
       // mismatch there still leaves the second key its turn.
       in.keys = {m.vendorKeyDer, m.nextKeyDer};
       in.signature = m.Sign(m.next, in.package, kAnnounced);
     },
     SignatureCheck::Verified},
    {"RotationSignedByAStranger",
     [](Inputs& in, const Material& m) {
       in.keys = {m.vendorKeyDer, m.nextKeyDer};
       in.signature = m.Sign(m.stranger, in.package, kAnnounced);
     },
     SignatureCheck::BadSignature},
    {"RotationNextKeyOverAnotherVersion",
     [](Inputs& in, const Material& m) {
       // The signer is trusted, but the statement names 1.2.3 while 1.2.4 is announced. A second
       // key must not loosen the check of the version.
       in.keys = {m.vendorKeyDer, m.nextKeyDer};
       in.signature = m.Sign(m.next, in.package, {1, 2, 3});
     },
     SignatureCheck::BadSignature},
    // Once the old key is retired, a build that holds only the new one
    // refuses what the old key signs.
    {"RetiredKeyRefused", [](Inputs& in, const Material& m) { in.keys = {m.nextKeyDer}; },
     SignatureCheck::BadSignature},
    // One broken key spoils the pair: never a check by the other alone.
    {"RotationNextKeyNotP256",
     [](Inputs& in, const Material& m) { in.keys = {m.vendorKeyDer, m.secp256k1KeyDer}; },
     SignatureCheck::BadKey},
    {"ThreeKeys",
     [](Inputs& in, const Material& m) { in.keys = {m.vendorKeyDer, m.nextKeyDer, m.vendorKeyDer}; },
     SignatureCheck::BadKey},
};

// Every row starts from inputs that verify and changes what its name says, so the outcome can be
// traced to that change. The control row changes nothing and proves the starting point.
TEST_P(SignatureRefusal, EndsWithTheOutcomeThatSaysWhy) {
  const RefusalCase& row = GetParam();
  const Material& m = *material_;
  Inputs in;
  in.package = m.package;
  // Made before the row's change, so it covers the unchanged package and version. A row that needs
  // a signature over something else has to call Sign itself.
  in.signature = m.Sign(m.vendor, m.package, kAnnounced);
  in.keys = {m.vendorKeyDer};
  row.change(in, m);

  TempDir folder;
  // The file keeps this name even in the row that announces 12.3.4; the version to check is passed
  // as an argument.
  if (!in.packageMissing) WriteFileBytes(folder / "1.2.4.BIN", in.package);
  SignatureCheck check = VerifyPackageSignature(folder / "1.2.4.BIN", in.version, in.signature, TrustPublicKeys(in.keys));
  EXPECT_EQ(check, row.expected) << "got: " << DescribeSignatureCheck(check)
                                 << "; expected: " << DescribeSignatureCheck(row.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SignatureRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           // Gives names such as
                           // Table/SignatureRefusal.EndsWithTheOutcomeThatSaysWhy/KeyOnP384, so
                           // one row can be run by a filter; by default the rows would be
                           // numbered.
                           return std::string(info.param.name);
                         });

// ---- The key setting ----------------------------------------------------------

TEST(DecodePackageSigningKey, TurnsChecksOnOnlyForAP256Key) {
  SigningKey vendor;
  ASSERT_TRUE(vendor.Generate());
  Bytes der = vendor.PublicKeyDer();
  std::string setting = platform::Base64Encode(der.data(), der.size());
  // 91 = 30 * 3 + 1, so one byte is left for the last group of four characters: two characters of
  // data and two of padding, 124 in all.
  ASSERT_EQ(setting.substr(setting.size() - 2), "==") << "91 bytes end in a two-character pad";
  // The character before "==" carries 4 bits beyond the last byte, all zero.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string spareBitSet = setting;
  char& lastData = spareBitSet[spareBitSet.size() - 3];
  // With the four spare bits zero the index is a multiple of 16, so the character is A, Q, g or w,
  // and | 1 picks its neighbour, such as R for Q. A lenient decoder would get the same 91 bytes
  // from both texts, so the row passes only if the decoder looks at the spare bits.
  lastData = kAlphabet[kAlphabet.find(lastData) | 1];
  Bytes k1 = FreshPublicKeyDer("EC", "secp256k1");
  const std::vector<Bytes> noKeys;

  using State = PackageSigningKey::State;
  struct Case {
    const char* why;
    std::string setting;
    State state;
  };
  const Case cases[] = {
      {"empty: no check", "", State::Off},
      {"the public key", setting, State::On},
      {"a line break inside", setting.substr(0, 40) + "\n" + setting.substr(40), State::Unusable},
      {"a spare bit set", spareBitSet, State::Unusable},
      {"not Base64", "not a key!", State::Unusable},
      {"Base64 of no key", "AAAA", State::Unusable},
      {"a secp256k1 key", platform::Base64Encode(k1.data(), k1.size()), State::Unusable},
      {"a space after it", setting + " ", State::Unusable},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.why);
    PackageSigningKey key = DecodePackageSigningKey(row.setting);
    EXPECT_EQ(key.state, row.state);
    // Unusable counts as checking: a damaged setting must not act like an empty one, which turns
    // the checks off.
    EXPECT_EQ(key.ChecksSignatures(), row.state != State::Off);
    EXPECT_EQ(key.publicKeysDer, row.state == State::On ? std::vector<Bytes>{der} : noKeys);
  }
}

TEST(DecodePackageSigningKey, TakesTheNextKeyBesideTheCurrentOne) {
  SigningKey current, next;
  ASSERT_TRUE(current.Generate());
  ASSERT_TRUE(next.Generate());
  Bytes currentDer = current.PublicKeyDer(), nextDer = next.PublicKeyDer();
  std::string currentSetting = platform::Base64Encode(currentDer.data(), currentDer.size());
  std::string nextSetting = platform::Base64Encode(nextDer.data(), nextDer.size());

  using State = PackageSigningKey::State;
  struct Case {
    const char* why;
    std::string current, next;
    State state;
    std::vector<Bytes> keys;
  };
  const Case cases[] = {
      {"both: the current key first", currentSetting, nextSetting, State::On, {currentDer, nextDer}},
      {"the current key alone", currentSetting, "", State::On, {currentDer}},
      {"a next key without a current one", "", nextSetting, State::Unusable, {}},
      {"a next key that is not one", currentSetting, "AAAA", State::Unusable, {}},
      {"a current key that is not one", "AAAA", nextSetting, State::Unusable, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.why);
    PackageSigningKey key = DecodePackageSigningKey(row.current, row.next);
    EXPECT_EQ(key.state, row.state);
    // The pair is taken whole or not at all: when either setting is bad, the good key beside it is
    // dropped as well.
    EXPECT_EQ(key.publicKeysDer, row.keys);
  }
}

TEST(DecodePackageSigningKey, AnUnusableKeyRefusesEveryPackage) {
  TempDir folder;
  WriteFileBytes(folder / "1.2.4.BIN", BytesOf("package"));
  PackageSigningKey key = DecodePackageSigningKey("AAAA");
  ASSERT_TRUE(key.ChecksSignatures());
  // 64 bytes is the right length and the package exists, so the key is the only reason left for
  // the refusal.
  EXPECT_EQ(VerifyPackageSignature(folder / "1.2.4.BIN", kAnnounced, Bytes(64, 1), key),
            SignatureCheck::BadKey);
}

TEST(BuildPackageSigningKey, TheDevBuildChecksWithThePublicHalfOfItsKeyFile) {
  const PackageSigningKey& key = BuildPackageSigningKey();
  ASSERT_EQ(key.state, PackageSigningKey::State::On) << "the dev profile turns checks on";
  // Both calls must return the same object, not an equal one, hence the comparison of addresses.
  EXPECT_EQ(&key, &BuildPackageSigningKey()) << "decoded once";

  SigningKey devKey;
  std::string error;
  ASSERT_TRUE(devKey.ReadPemFile(test_config::kDevPackageSigningKeyFile, nullptr, error)) << error;
  // Ties the build's setting to the key file: if one is replaced without the other, the test stops
  // matching here and not at a signature that fails for no visible reason.
  EXPECT_EQ(key.publicKeysDer, std::vector<Bytes>{devKey.PublicKeyDer()}) << "no next key in the dev build";

  TempDir folder;
  Bytes package = BytesOf("a dev package");
  WriteFileBytes(folder / "1.2.4.BIN", package);
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  ASSERT_TRUE(HashPackageFile(folder / "1.2.4.BIN", digest));
  uint8_t signature[platform::P256_SIGNATURE_SIZE];
  ASSERT_TRUE(devKey.Sign(PackageStatement(kAnnounced, digest), signature));
  EXPECT_EQ(VerifyPackageSignature(folder / "1.2.4.BIN", kAnnounced, signature, key),
            SignatureCheck::Verified);
}

}  // namespace
