/*
 * Delta signatures as the updater checks them: the object names, the exact
 * statement bytes, and a table of changes to a signed delta (each of the
 * statement's fields, the delta's bytes, the key, a package's signature
 * offered for a delta) that must all be refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "package/signed_delta.h"
#include "signature_fixture.h"
#include "signing_key.h"

namespace {

using namespace signature_fixture;
using test_support::TempDir;
using test_support::WriteFileBytes;

TEST(DeltaObjectKey, PutsTheOldVersionAfterThePackageKey) {
  EXPECT_EQ(DeltaObjectKey("1/2.4.BIN", {1, 2, 3}), "1/2.4.BIN.from-1.2.3");
  EXPECT_EQ(DeltaObjectKey("10/0.7.BIN", {9, 99, 9999}), "10/0.7.BIN.from-9.99.9999");
  EXPECT_EQ(DeltaObjectKey("1/0.0.BIN", {0, 0, 1}), "1/0.0.BIN.from-0.0.1");
}

// Fixed digests, so that the statement's bytes are spelled out whole.
DeltaDigests FixedDigests() {
  DeltaDigests digests;
  for (size_t i = 0; i < platform::SHA256_DIGEST_SIZE; ++i) {
    digests.oldExecutable[i] = static_cast<uint8_t>(i);
    digests.newExecutable[i] = static_cast<uint8_t>(0xA0 + i);
    digests.delta[i] = static_cast<uint8_t>(0xFF - i);
  }
  return digests;
}

TEST(DeltaStatement, SpellsTagVersionsAndThreeLowerCaseDigestsOnSixLines) {
  const std::string statement = DeltaStatement({1, 2, 3}, {1, 2, 4}, FixedDigests());
  EXPECT_EQ(statement,
            "quorvel-delta-v1\n"
            "1.2.3\n"
            "1.2.4\n"
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\n"
            "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0\n");
}

// What one row checks, after the row changed it.
struct Inputs {
  VersionTriple from{1, 2, 3};
  VersionTriple to{1, 2, 4};
  DeltaDigests digests = FixedDigests();  // `delta` is the delta file's
  Bytes deltaBytes = BytesOf("the delta's own bytes");
  bool deltaMissing = false;
  Bytes signature;
  Bytes key;
};

struct Material {
  SigningKey vendor;
  SigningKey stranger;
  // The vendor's signature over the statement of `inputs` as they stand.
  Bytes Sign(const SigningKey& key, const Inputs& inputs) const {
    DeltaDigests digests = inputs.digests;
    platform::Sha256 hash;
    hash.Update(inputs.deltaBytes.data(), inputs.deltaBytes.size());
    uint8_t signature[platform::P256_SIGNATURE_SIZE] = {};
    if (!hash.Finish(digests.delta) ||
        !key.Sign(DeltaStatement(inputs.from, inputs.to, digests), signature)) {
      ADD_FAILURE() << "cannot sign";
    }
    return Bytes(std::begin(signature), std::end(signature));
  }
};

struct RefusalCase {
  const char* name;
  std::function<void(Inputs&, const Material&)> change;
  SignatureCheck expected;
};

const RefusalCase kRefusals[] = {
    {"AnotherOldVersion", [](Inputs& in, const Material&) { in.from = {1, 2, 2}; },
     SignatureCheck::BadSignature},
    {"AnotherNewVersion", [](Inputs& in, const Material&) { in.to = {1, 2, 5}; },
     SignatureCheck::BadSignature},
    {"AnotherOldExecutable", [](Inputs& in, const Material&) { in.digests.oldExecutable[7] ^= 1; },
     SignatureCheck::BadSignature},
    {"AnotherNewExecutable", [](Inputs& in, const Material&) { in.digests.newExecutable[31] ^= 1; },
     SignatureCheck::BadSignature},
    {"ChangedDeltaBytes", [](Inputs& in, const Material&) { in.deltaBytes.back() ^= 0x80; },
     SignatureCheck::BadSignature},
    {"SignedByAnotherKey",
     [](Inputs& in, const Material& m) { in.signature = m.Sign(m.stranger, in); },
     SignatureCheck::BadSignature},
    // The package statement of the same bytes and version: a package's
    // signature is never a delta's.
    {"APackageSignatureOfTheDelta",
     [](Inputs& in, const Material& m) {
       platform::Sha256 hash;
       hash.Update(in.deltaBytes.data(), in.deltaBytes.size());
       uint8_t digest[platform::SHA256_DIGEST_SIZE];
       uint8_t signature[platform::P256_SIGNATURE_SIZE] = {};
       ASSERT_TRUE(hash.Finish(digest) && m.vendor.Sign(PackageStatement(in.to, digest), signature));
       in.signature.assign(std::begin(signature), std::end(signature));
     },
     SignatureCheck::BadSignature},
    {"NoSignature", [](Inputs& in, const Material&) { in.signature.clear(); },
     SignatureCheck::NoSignature},
    {"SignatureOneByteShort", [](Inputs& in, const Material&) { in.signature.pop_back(); },
     SignatureCheck::ShortSignature},
    {"DeltaMissing", [](Inputs& in, const Material&) { in.deltaMissing = true; },
     SignatureCheck::PackageUnreadable},
};

class DeltaSignatureRefusal : public testing::TestWithParam<RefusalCase> {
protected:
  static void SetUpTestSuite() {
    material = new Material;
    ASSERT_TRUE(material->vendor.Generate() && material->stranger.Generate());
  }
  static void TearDownTestSuite() {
    delete material;
    material = nullptr;
  }

  SignatureCheck Check(const Inputs& in) {
    const std::string path = folder / "1.2.4.BIN.from-1.2.3";
    if (in.deltaMissing) {
      std::remove(path.c_str());
    } else {
      WriteFileBytes(path, in.deltaBytes);
    }
    const PackageSigningKey keys = DecodePackageSigningKey(platform::Base64Encode(in.key.data(), in.key.size()));
    return VerifyDeltaSignature(path, in.from, in.to, in.digests.oldExecutable,
                                in.digests.newExecutable, in.signature, keys);
  }

  static Material* material;
  TempDir folder;
};

Material* DeltaSignatureRefusal::material = nullptr;

TEST_P(DeltaSignatureRefusal, EndsWithTheOutcomeThatSaysWhy) {
  Inputs in;
  in.key = material->vendor.PublicKeyDer();
  in.signature = material->Sign(material->vendor, in);
  ASSERT_EQ(Check(in), SignatureCheck::Verified) << "the delta as it was signed";
  GetParam().change(in, *material);
  EXPECT_EQ(Check(in), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DeltaSignatureRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
