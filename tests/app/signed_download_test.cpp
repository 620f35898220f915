/*
 * DownloadPackage with the dev build's signing key: the signature object is
 * fetched before the package, a package is installed only when it verifies,
 * and what is kept for the next run after a refusal. Signed with quorvel-pack
 * and the dev private key, which only the Linux side has; the Windows
 * verifier is shown by the Windows Update.exe's whole runs under Wine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "download_fixture.h"
#include "package/package_signature.h"
#include "support/signed_packages.h"

namespace {

using namespace download_test;

class SignedDownloadTest : public DownloadPackageTest {
protected:
  const PackageSigningKey devKey = DecodePackageSigningKey(build_settings::kPackagePublicKey);
  const std::vector<uint8_t> newApplication = install_fixture::VersionB();
  const std::vector<uint8_t> package = install_fixture::Package(newApplication);
};

TEST_F(SignedDownloadTest, TheSignatureIsFetchedFirstAndAVerifiedPackageInstalls) {
  ASSERT_EQ(devKey.state, PackageSigningKey::State::On);
  LocalObjectStore store;
  test_support::PublishPackage(store, BUCKET_OTHER, ANNOUNCED_KEY, package, "2.5.17", true);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  Announce(LANGUAGE_ENGLISH);

  DownloadPackage(devKey);

  ExpectInstalled(newApplication, package);
  std::vector<LoggedRequest> log = PackageLog(store);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/2/5.17.BIN.sig");
  EXPECT_EQ(log[0].sent, 64u);
  EXPECT_EQ(log[1].path, "/2/5.17.BIN");
}

// A refusal never installs. Whether the bytes kept by an earlier run stay
// depends on why: a store that answered without a good signature drops
// them, a store that did not answer at all or failed for the moment (5xx)
// keeps them for the next run. A signature object that cannot be a
// signature (not 64 bytes) is refused before the package is asked for.
TEST_F(SignedDownloadTest, ARefusedPackageChangesNothingAndKeepsOnlyWhatIsWorthKeeping) {
  struct Case {
    const char* name;
    std::function<void(LocalObjectStore&)> publish;  // after a first run kept CUT bytes
    bool storeAnswers;
    PackageSigningKey::State keyState;
    bool partialKept;
    size_t requests;                                 // made by the second run
    std::vector<std::string> storeArguments = {};
  };
  test_support::TempDir answers;
  const std::string unavailable = answers / "unavailable.xml";
  WriteFileBytes(unavailable, Bytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n"
                                    "  <Code>ServiceUnavailable</Code>\n  <Message>Please try again.</Message>\n"
                                    "  <RequestId>5C3D9175B6FC201200000001</RequestId>\n</Error>\n"));
  auto signatureOfLength = [&](size_t length) {
    std::vector<uint8_t> bytes = test_support::SignPackage(package, "2.5.17");
    bytes.resize(length, 0x5A);
    return [bytes](LocalObjectStore& store) {
      store.PutObject(BUCKET_OTHER, std::string(ANNOUNCED_KEY) + ".sig", bytes);
    };
  };
  const std::vector<uint8_t> signature = test_support::SignPackage(package, "2.5.17");
  ASSERT_EQ(signature.size(), 64u);
  std::vector<uint8_t> otherSignature = signature;
  otherSignature[10] ^= 0x01;
  const std::string signatureKey = std::string(ANNOUNCED_KEY) + ".sig";
  const Case cases[] = {
      {"the signature object is missing", [](LocalObjectStore&) {}, true,
       PackageSigningKey::State::On, false, 1},
      {"the signature does not verify",
       [&](LocalObjectStore& store) { store.PutObject(BUCKET_OTHER, signatureKey, otherSignature); },
       true, PackageSigningKey::State::On, false, 2},
      {"the signature is of another version",
       [&](LocalObjectStore& store) {
         store.PutObject(BUCKET_OTHER, signatureKey, test_support::SignPackage(package, "2.5.16"));
       },
       true, PackageSigningKey::State::On, false, 2},
      {"the store does not answer", [](LocalObjectStore&) {}, false, PackageSigningKey::State::On,
       true, 0},
      {"the store fails for the moment (503)", [](LocalObjectStore&) {}, true,
       PackageSigningKey::State::On, true, 1, {"--canned", "503:" + unavailable}},
      {"the store fails inside (500)", [](LocalObjectStore&) {}, true,
       PackageSigningKey::State::On, true, 1, {"--canned", "500:" + unavailable}},
      {"an empty signature object", signatureOfLength(0), true, PackageSigningKey::State::On, false, 1},
      {"a signature object of 63 bytes", signatureOfLength(63), true, PackageSigningKey::State::On, false, 1},
      {"a signature object of 65 bytes", signatureOfLength(65), true, PackageSigningKey::State::On, false, 1},
      {"a signature object of 128 bytes", signatureOfLength(128), true, PackageSigningKey::State::On, false, 1},
      {"the build's key is not a P-256 key",
       [&](LocalObjectStore& store) { store.PutObject(BUCKET_OTHER, signatureKey, signature); },
       true, PackageSigningKey::State::Unusable, false, 2},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ResetInstall();
    LocalObjectStore store;
    store.PutObject(BUCKET_OTHER, ANNOUNCED_KEY, package);
    RunCutShort(store, package);  // no key: the first run keeps CUT bytes
    row.publish(store);
    const size_t firstOfSecondRun = PackageLog(store).size();
    if (row.storeAnswers) {
      ASSERT_TRUE(store.Start({.fixedPorts = true, .extraArguments = row.storeArguments}));
    }
    Announce(LANGUAGE_ENGLISH);
    const PackageSigningKey key =
        row.keyState == PackageSigningKey::State::On ? devKey : PackageSigningKey{row.keyState, {}};

    DownloadPackage(key);

    ExpectFailed();
    EXPECT_FALSE(platform::FileExists(PACKAGE_FILE));
    if (row.partialKept) {
      EXPECT_EQ(ReadFileBytes(PARTIAL), Prefix(package, CUT));
      EXPECT_TRUE(platform::FileExists(IDENTITY));
    } else {
      EXPECT_EQ(test_support::ListFolder("."), (std::vector<std::string>{"Quorvel.exe", "prev"}));
    }
    store.Stop();
    EXPECT_EQ(PackageLog(store).size() - firstOfSecondRun, row.requests);
  }
}

}  // namespace
