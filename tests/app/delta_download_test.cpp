/*
 * The delta download's decisions, where a whole run would be slow or blunt:
 * what the window's byte counts follow while a delta comes, after it is
 * installed and after a fallback to the package; and when no delta is asked
 * for at all. Deltas are made and signed with quorvel-pack, on the Linux
 * side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "download_fixture.h"
#include "package/delta_format.h"
#include "support/signed_packages.h"

namespace {

using namespace download_test;

constexpr char DELTA_KEY[] = "2/5.17.BIN.from-1.4.2";
constexpr char DELTA_MARKER[] = "2.5.17.BIN.from-1.4.2.failed";
// What the fixture's version notice announced, in bytes.
constexpr float NOTICE_BYTES = 123456.0f;

// The byte counts the window reads, as often as it could read them.
class CountsSampler {
public:
  struct Sample {
    float expected;
    float downloaded;
  };
  CountsSampler() : thread_([this] { Run(); }) {}
  ~CountsSampler() { Stop(); }
  std::vector<Sample> Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return samples_;
  }

private:
  void Run() {
    while (running_) {
      const float expected = updateState.expectedBytes.load();
      const float downloaded = updateState.downloadedBytes.load();
      if (samples_.empty() || samples_.back().expected != expected ||
          samples_.back().downloaded != downloaded) {
        samples_.push_back({expected, downloaded});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> running_{true};
  std::vector<Sample> samples_;
  std::thread thread_;
};

class DeltaDownloadTest : public DownloadPackageTest {
protected:
  void SetUp() override {
    DownloadPackageTest::SetUp();  // the old application is known from here on
    delta = test_support::MakeDelta(oldApplication, "1.4.2", newApplication, "2.5.17");
  }

  void PublishBoth(LocalObjectStore& store, const std::vector<uint8_t>& delta) {
    store.PutObject(BUCKET_OTHER, ANNOUNCED_KEY, package);
    store.PutObject(BUCKET_OTHER, DELTA_KEY, delta);
  }
  // The delta comes slowly; the package at once.
  void StartDrippingDelta(LocalObjectStore& store) {
    ASSERT_TRUE(store.Start({.fixedPorts = true,
                             .extraArguments = {"--drip", "1024", "--drip-interval", "0.005",
                                                "--faults-only-for", ".from-"}}));
  }

  const std::vector<uint8_t> newApplication = install_fixture::VersionB();
  const std::vector<uint8_t> package = install_fixture::Package(newApplication);
  std::vector<uint8_t> delta;
};

TEST_F(DeltaDownloadTest, TheCountsAreTheDeltasWhileItComesAndWhenItIsInstalled) {
  ASSERT_FALSE(delta.empty());
  LocalObjectStore store;
  PublishBoth(store, delta);
  StartDrippingDelta(store);
  Announce(LANGUAGE_ENGLISH);

  CountsSampler sampler;
  DownloadPackage(NO_SIGNING_KEY);
  const std::vector<CountsSampler::Sample> samples = sampler.Stop();

  ExpectInstalled(newApplication, delta);
  EXPECT_TRUE(PackageLog(store).empty()) << "only the delta was fetched";
  bool sawTheDeltaComing = false;
  for (const CountsSampler::Sample& sample : samples) {
    EXPECT_TRUE(sample.expected == NOTICE_BYTES || sample.expected == static_cast<float>(delta.size()))
        << sample.expected;
    EXPECT_LE(sample.downloaded, sample.expected);
    sawTheDeltaComing = sawTheDeltaComing || (sample.expected == static_cast<float>(delta.size()) &&
                                              sample.downloaded > 0 && sample.downloaded < sample.expected);
  }
  EXPECT_TRUE(sawTheDeltaComing) << "the window counted the delta's bytes as they came";
}

TEST_F(DeltaDownloadTest, AfterAFallbackTheCountsAreThePackagesAgain) {
  ASSERT_FALSE(delta.empty());
  // A byte in the middle of the body: what the decoder reads from there on
  // differs (a byte of the coder's last flush might not be read at all).
  std::vector<uint8_t> tampered = delta;
  tampered[(DELTA_HEADER_SIZE + tampered.size()) / 2] ^= 0x10;
  LocalObjectStore store;
  PublishBoth(store, tampered);
  StartDrippingDelta(store);
  Announce(LANGUAGE_ENGLISH);

  CountsSampler sampler;
  DownloadPackage(NO_SIGNING_KEY);
  const std::vector<CountsSampler::Sample> samples = sampler.Stop();

  ExpectInstalled(newApplication, package);
  ASSERT_EQ(PackageLog(store).size(), 1u) << "the package, in the same run";
  // The delta's counts first, then the notice's size back with the count
  // started again from 0 for the package.
  size_t last = 0;
  bool sawTheDelta = false;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].expected == static_cast<float>(delta.size())) {
      sawTheDelta = true;
      last = i;
    }
  }
  ASSERT_TRUE(sawTheDelta);
  ASSERT_LT(last + 1, samples.size());
  EXPECT_EQ(samples[last + 1].expected, NOTICE_BYTES) << "the package's size again";
  EXPECT_EQ(samples[last + 1].downloaded, 0.0f) << "counted from the start again";
}

// A fault at every file operation in turn (a full disk, a refused rename):
// the run installs the new version (by the delta or, after a fallback, by
// the package) or fails with the install as it was and nothing kept but
// true bytes of the delta or the package, or the delta's marker; and the
// next run, without faults, always finishes.
TEST_F(DeltaDownloadTest, AFileOperationFailingAnywhereLeavesThingsSoundAndTheNextRunFinishes) {
  ASSERT_FALSE(delta.empty());
  LocalObjectStore store;
  PublishBoth(store, delta);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  const std::vector<std::string> deltaWork = {"2.5.17.BIN.from-1.4.2.part", "2.5.17.BIN.from-1.4.2.part.id"};
  int failures = 0;
  for (int n = 0; n < 1000; ++n) {
    SCOPED_TRACE(n);
    ResetInstall();
    Announce(LANGUAGE_ENGLISH);
    platform::FailFileOperationsAfter(n);
    DownloadPackage(NO_SIGNING_KEY);
    platform::FailFileOperationsAfter(-1);
    if (LoadPhase() == Finished) {
      EXPECT_EQ(ReadFileBytes("Quorvel.exe"), newApplication);
      break;
    }
    ++failures;
    ExpectFailed();
    for (const std::string& name : test_support::ListFolder(".")) {
      const std::vector<uint8_t> kept = ReadFileBytes(name);
      if (name == PARTIAL) {
        EXPECT_EQ(kept, Prefix(package, kept.size())) << "kept bytes are the package's";
      } else if (name == deltaWork[0]) {
        EXPECT_EQ(kept, Prefix(delta, kept.size())) << "kept bytes are the delta's";
      } else {
        EXPECT_TRUE(name == "Quorvel.exe" || name == "prev" || name == IDENTITY || name == deltaWork[1] ||
                    name == DELTA_MARKER)
            << name;
      }
    }
    Announce(LANGUAGE_ENGLISH);
    DownloadPackage(NO_SIGNING_KEY);
    ASSERT_EQ(LoadPhase(), Finished) << "the next run finishes";
    EXPECT_EQ(ReadFileBytes("Quorvel.exe"), newApplication);
    EXPECT_EQ(test_support::ListFolder("."), (std::vector<std::string>{"Quorvel.exe", "prev"}));
  }
  EXPECT_GT(failures, 10) << "the faults reached the delta's file operations";
}

// No delta is asked for, and the package comes as it always did: a fresh
// install records no version a delta could start from, and a delta that
// failed before is not tried again.
TEST_F(DeltaDownloadTest, NoDeltaIsAskedForWhereNoneCanBeUsed) {
  struct Case {
    const char* name;
    VersionTriple installed;
    bool marked;
  };
  const Case cases[] = {
      {"a fresh install (0.0.0)", {0, 0, 0}, false},
      {"a delta of this version failed before", INSTALLED, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ResetInstall();
    if (row.marked) WriteFileBytes(DELTA_MARKER, {});
    LocalObjectStore store;
    PublishBoth(store, delta);
    ASSERT_TRUE(store.Start({.fixedPorts = true}));
    Announce(LANGUAGE_ENGLISH);
    SetInstalledVersion(row.installed);

    DownloadPackage(NO_SIGNING_KEY);

    ExpectInstalled(newApplication, package);
    std::vector<LoggedRequest> log = store.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, std::string("/") + ANNOUNCED_KEY);
  }
}

}  // namespace
