/*
 * scripts/verify-release against the local object store on the dev
 * endpoints: a release made by scripts/release and uploaded as it is, is
 * servable; a store that holds other bytes, fewer bytes or no object where
 * OUT has one, a signature that does not verify under the build's key, an
 * object released beside the package (a delta) that differs, carries no
 * signature or stands under another version's name, and a store that does
 * not answer, are not; a signed delta beside the package is servable. The exit status
 * says which; every problem has its own line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "support/object_store.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::BUCKET_CHINESE;
using test_support::BUCKET_OTHER;
using test_support::LocalObjectStore;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

constexpr int EXIT_SERVABLE = 0;
constexpr int EXIT_NOT_SERVABLE = 1;
constexpr int EXIT_USAGE = 2;

std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }
std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes SampleApplication() {
  Bytes bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
  return bytes;
}

// The release of 1.2.4 in out/, and what the store holds of it.
struct Release {
  TempDir folder;
  LocalObjectStore store;

  std::string Out(const std::string& bucket, const std::string& key) { return folder / ("out/" + bucket + "/" + key); }
  // Puts OUT's file into the store, as an upload would.
  void Upload(const std::string& bucket, const std::string& key) {
    store.PutObject(bucket, key, ReadFileBytes(Out(bucket, key)));
  }
  // Writes `bytes` into OUT and the store alike.
  // (The release links one file into both buckets: the link is broken first.)
  void Place(const std::string& bucket, const std::string& key, const Bytes& bytes) {
    std::filesystem::remove(Out(bucket, key));
    WriteFileBytes(Out(bucket, key), bytes);
    store.PutObject(bucket, key, bytes);
  }
  // Signs out/'s package of `bucket` with a key of no build, as `version`.
  Bytes StrangersSignature(const std::string& bucket, const std::string& version) {
    if (!std::filesystem::exists(folder / "stranger.pem")) {
      Run("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                               "stranger.pem"});
    }
    Run(Bin("quorvel-pack"), {"sign", Out(bucket, "1/2.4.BIN"), version, "stranger.pem", "stranger.sig"});
    return ReadFileBytes(folder / "stranger.sig");
  }
  // A delta from 1.2.3 to out/'s 1.2.4, signed with the dev key, placed in
  // OUT and the store under `key` of the English bucket, with its ".sig".
  void PlaceSignedDelta(const std::string& key) {
    Bytes old = SampleApplication();
    for (size_t i = 0; i < old.size(); i += 997) old[i] ^= 0x5A;
    WriteFileBytes(folder / "Quorvel-1.2.3.exe", old);
    Run(Bin("quorvel-pack"), {"delta", "Quorvel-1.2.3.exe", "1.2.3", "Quorvel.exe", "1.2.4", "delta"});
    Run(Bin("quorvel-pack"), {"sign-delta", "delta", test_config::kDevPackageSigningKeyFile, "delta.sig"});
    Place(BUCKET_OTHER, key, ReadFileBytes(folder / "delta"));
    Place(BUCKET_OTHER, key + ".sig", ReadFileBytes(folder / "delta.sig"));
  }
  int Run(const std::string& program, const std::vector<std::string>& arguments, const std::string& out = "") {
    test_support::ChildProcess child;
    if (!child.Start(program, arguments, folder.path(), {}, out)) return -1;
    int code = -1;
    return child.WaitForExit(120000, code) ? code : -1;
  }
};

struct VerifyCase {
  const char* name;
  std::function<void(Release&)> change;  // after the upload, before the check
  int status;
  const char* says;  // a line of the output
};

void PrintTo(const VerifyCase& row, std::ostream* out) { *out << row.name; }

const VerifyCase kCases[] = {
    {"AsReleased", [](Release&) {}, EXIT_SERVABLE, "servable: 4 objects of 1.2.4"},
    {"TheStoreHoldsAnotherPackage",
     [](Release& r) {
       Bytes other = ReadFileBytes(r.Out(BUCKET_CHINESE, "1/2.4.BIN"));
       other[other.size() / 2] ^= 0x01;
       r.store.PutObject(BUCKET_CHINESE, "1/2.4.BIN", other);
     },
     EXIT_NOT_SERVABLE, "FAILED tandrel-update-1/1/2.4.BIN: the store holds other bytes than"},
    {"TheStoreHoldsAShorterPackage",
     [](Release& r) {
       Bytes cut = ReadFileBytes(r.Out(BUCKET_OTHER, "1/2.4.BIN"));
       cut.resize(cut.size() - 1);
       r.store.PutObject(BUCKET_OTHER, "1/2.4.BIN", cut);
     },
     EXIT_NOT_SERVABLE, "FAILED update-en-1/1/2.4.BIN: the store holds"},
    {"TheStoreLacksASignature",
     [](Release& r) {
       std::filesystem::remove(std::filesystem::path(r.store.ObjectFolder()) / BUCKET_CHINESE / "1/2.4.BIN.sig");
     },
     EXIT_NOT_SERVABLE, "FAILED tandrel-update-1/1/2.4.BIN.sig: the store answered 404 NoSuchKey"},
    {"TheStoreHoldsAnotherSignature",
     [](Release& r) { r.store.PutObject(BUCKET_OTHER, "1/2.4.BIN.sig", r.StrangersSignature(BUCKET_OTHER, "1.2.4")); },
     EXIT_NOT_SERVABLE, "FAILED update-en-1/1/2.4.BIN.sig: the store holds other bytes than"},
    // OUT and the store agree, but the signature is not the build's key's.
    {"ASignatureByAnotherKey",
     [](Release& r) { r.Place(BUCKET_OTHER, "1/2.4.BIN.sig", r.StrangersSignature(BUCKET_OTHER, "1.2.4")); },
     EXIT_NOT_SERVABLE, "FAILED update-en-1/1/2.4.BIN: signature: the signature does not verify"},
    {"ASignatureOfAnotherVersion",
     [](Release& r) {
       r.Run(Bin("quorvel-pack"), {"sign", r.Out(BUCKET_CHINESE, "1/2.4.BIN"), "1.2.3",
                                   test_config::kDevPackageSigningKeyFile, "old.sig"});
       r.Place(BUCKET_CHINESE, "1/2.4.BIN.sig", ReadFileBytes(r.folder / "old.sig"));
     },
     EXIT_NOT_SERVABLE, "FAILED tandrel-update-1/1/2.4.BIN: signature: the signature does not verify"},
    {"ASignatureOfSixtyFiveBytes",
     [](Release& r) {
       Bytes longer = ReadFileBytes(r.Out(BUCKET_OTHER, "1/2.4.BIN.sig"));
       longer.push_back(0);
       r.Place(BUCKET_OTHER, "1/2.4.BIN.sig", longer);
     },
     EXIT_NOT_SERVABLE, "FAILED update-en-1/1/2.4.BIN: signature: the signature is longer than 64 bytes"},
    // Objects released beside the package under its key are fetched and
    // compared like it, whatever they are.
    {"ADeltaBesideThePackageThatDiffers",
     [](Release& r) {
       WriteFileBytes(r.Out(BUCKET_OTHER, "1/2.4.BIN.from-1.2.3"), Bytes(5000, 'd'));
       r.store.PutObject(BUCKET_OTHER, "1/2.4.BIN.from-1.2.3", Bytes(5000, 'e'));
     },
     EXIT_NOT_SERVABLE, "FAILED update-en-1/1/2.4.BIN.from-1.2.3: the store holds other bytes than"},
    {"ADeltaWithoutASignature", [](Release& r) { r.Place(BUCKET_OTHER, "1/2.4.BIN.from-1.2.3", Bytes(5000, 'd')); },
     EXIT_NOT_SERVABLE, "FAILED update-en-1/1/2.4.BIN.from-1.2.3: no signature beside it in OUT"},
    // A delta made and signed as scripts/release --from does, under its name
    // and, once, under the name of another old version.
    {"ASignedDelta", [](Release& r) { r.PlaceSignedDelta("1/2.4.BIN.from-1.2.3"); }, EXIT_SERVABLE,
     "ok update-en-1/1/2.4.BIN.from-1.2.3: the signature verifies"},
    {"ASignedDeltaUnderAnotherVersionsName", [](Release& r) { r.PlaceSignedDelta("1/2.4.BIN.from-1.2.2"); },
     EXIT_NOT_SERVABLE, "FAILED update-en-1/1/2.4.BIN.from-1.2.2: its header makes 1.2.4 from 1.2.3"},
    {"TheStoreDoesNotAnswer", [](Release& r) { r.store.Stop(); }, EXIT_NOT_SERVABLE,
     "FAILED update-en-1/1/2.4.BIN: the store answered -998"},
};

class VerifyRelease : public ::testing::TestWithParam<VerifyCase> {
protected:
  void SetUp() override {
    WriteFileBytes(release.folder / "Quorvel.exe", SampleApplication());
    ASSERT_EQ(release.Run("/bin/bash", {std::string(test_config::kSourceDir) + "/scripts/release", "--pack-tool",
                                        Bin("quorvel-pack"), "--signing-key", test_config::kDevPackageSigningKeyFile,
                                        "--public-key", build_settings::kPackagePublicKey, "Quorvel.exe", "1.2.4",
                                        "out"}),
              0);
    for (const char* bucket : {BUCKET_OTHER, BUCKET_CHINESE}) {
      release.Upload(bucket, "1/2.4.BIN");
      release.Upload(bucket, "1/2.4.BIN.sig");
    }
    ASSERT_TRUE(release.store.Start({.fixedPorts = true}));
  }
  // Runs scripts/verify-release with this build's tool; its status, its output in `printed`.
  int Verify(const std::string& version = "1.2.4") {
    int status = release.Run("/bin/sh",
                             {"-c", "exec bash \"$0\" \"$@\" 2>&1", std::string(test_config::kSourceDir) +
                                                                         "/scripts/verify-release",
                              "--tool", Bin("quorvel-verify-release"), "out", version},
                             release.folder / "printed");
    printed = TextOf(ReadFileBytes(release.folder / "printed"));
    return status;
  }

  Release release;
  std::string printed;
};

TEST_P(VerifyRelease, SaysWhetherTheStoreServesTheReleaseAsOutHoldsIt) {
  const VerifyCase& row = GetParam();
  row.change(release);
  EXPECT_EQ(Verify(), row.status) << printed;
  EXPECT_NE(printed.find(row.says), std::string::npos) << printed;
  if (row.status != EXIT_SERVABLE) {
    EXPECT_NE(printed.find("\nNOT servable: "), std::string::npos) << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyRelease, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST_F(VerifyRelease, AVersionThatOutDoesNotHoldIsAWrongCommandLine) {
  EXPECT_EQ(Verify("1.2.5"), EXIT_USAGE) << printed;
  EXPECT_NE(printed.find("no release of this version in OUT"), std::string::npos) << printed;
  EXPECT_EQ(Verify("1.2"), EXIT_USAGE) << printed;
  EXPECT_EQ(release.store.RequestLog().size(), 0u) << "nothing was fetched";
}

}  // namespace
