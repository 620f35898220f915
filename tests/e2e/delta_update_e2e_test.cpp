/*
 * Delta updates end to end: the real Update.exe, installed as 1.2.3 with the
 * Quorvel.exe of 1.2.3, against the reference update server announcing
 * 1.2.4 and the local object store holding the package of 1.2.4 and,
 * beside it, the delta from 1.2.3 as the vendor publishes them (quorvel-pack
 * delta and sign-delta).
 *
 *   - the delta installs, in either language's bucket, and the store serves
 *     only the delta (and its signature);
 *   - every way a delta can fail installs the whole package in the same run
 *     and shows nothing of the failure;
 *   - a delta that failed is not tried again by the next run;
 *   - kill -9 while the delta comes and while it is applied leaves a whole
 *     program, and the next run finishes, with what the first one kept.
 *
 * The window runs on SDL's offscreen driver (what it shows is the other
 * e2e suite's): the outcome is read from the folder, the recorded settings
 * and the store's request log. A run is over when config.cfg has been
 * written a second time (once at start-up, once at the end).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/texts.h"
#include "link_test_support.h"
#include "package/delta_format.h"
#include "platform/crypto.h"
#include "settings/settings_block.h"
#include "install_settings.h"
#include "settings_saves.h"
#include "support/object_store.h"
#include "support/signed_packages.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using test_support::ChildProcess;
using test_support::LocalObjectStore;
using test_support::LoggedRequest;
using test_support::ReadFileBytes;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t UPDATE_SERVER_PORT = 9910;  // fixed in Update.exe
constexpr uint16_t ADDRESS_PAGE_PORT = test_config::kAddressPagePort;
constexpr uint32_t ENGLISH = 9;
constexpr int RUN_TIMEOUT_MS = 90000;
constexpr char PACKAGE_KEY[] = "1/2.4.BIN";
constexpr char DELTA_KEY[] = "1/2.4.BIN.from-1.2.3";
constexpr char DELTA_FILE[] = "1.2.4.BIN.from-1.2.3";
constexpr char DELTA_PARTIAL[] = "1.2.4.BIN.from-1.2.3.part";
constexpr char DELTA_IDENTITY[] = "1.2.4.BIN.from-1.2.3.part.id";
constexpr char DELTA_MARKER[] = "1.2.4.BIN.from-1.2.3.failed";
// The application whose apply is cut: large enough for the apply to last a
// while (tenths of a second) while the test watches for its staging file.
constexpr size_t APPLY_TEST_BYTES = 48u << 20;

std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }

bool RunTool(const std::string& tool, const std::vector<std::string>& arguments) {
  ChildProcess child;
  int code = -1;
  return child.Start(Bin(tool), arguments) && child.WaitForExit(120000, code) && code == 0;
}

// Bytes with an executable's kind of structure: runs of slowly changing
// values between scattered noise, so that a package codes them and a delta
// finds the old file's bytes in the new one.
Bytes ExecutableBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (i % 7 == 0) ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(i / 97);
  }
  return bytes;
}

// Bytes that hardly compress.
Bytes NoiseBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The next version of `old`, as a point release makes it: a block of new
// code in the middle (which no delta finds in the old file, so the delta is
// at least its size), a few bytes changed further on.
Bytes PointRelease(const Bytes& old) {
  Bytes next = old;
  const Bytes inserted = NoiseBytes(32768, 99);
  next.insert(next.begin() + static_cast<long>(old.size() * 2 / 5), inserted.begin(), inserted.end());
  for (size_t i = next.size() * 4 / 5; i < next.size() * 4 / 5 + 64; ++i) next[i] ^= 0x5A;
  return next;
}

int64_t LengthOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

bool IsDeltaRequest(const LoggedRequest& request) {
  return request.path.find(".from-") != std::string::npos;
}

Bytes Sha256Of(const Bytes& bytes) {
  platform::Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  uint8_t digest[platform::SHA256_DIGEST_SIZE] = {};
  EXPECT_TRUE(hash.Finish(digest));
  return Bytes(std::begin(digest), std::end(digest));
}

// Waits for `path` to exist, looking every half millisecond: the moment is
// short. False when the deadline passed first.
bool WaitForFile(const std::string& path, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (LengthOf(path) < 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// Public: the rows of the fallback table publish through it.
class DeltaRunTest : public ::testing::Test {
public:
  void SetUp() override { Prepare(ENGLISH); }
  void TearDown() override { updater.Signal(SIGKILL); }

  std::string Installed(const std::string& name) const { return install / name; }

  // An install of 1.2.3 holding the old Quorvel.exe, in `language`.
  void Prepare(uint32_t language) {
    test_support::WriteFileBytes(Installed("Quorvel.exe"), oldApplication);
    const std::string plain = scratch / "settings.bin";
    test_support::WriteFileBytes(plain, e2e::SettingsPlaintext({1, 2, 3}, language));
    ASSERT_TRUE(RunTool("quorvel-settings", {"encrypt", plain, Installed("config.cfg")}));
  }

  Bytes PackageOf(const Bytes& application) {
    test_support::WriteFileBytes(scratch / "app.exe", application);
    EXPECT_TRUE(RunTool("quorvel-pack", {"pack", scratch / "app.exe", scratch / "app.BIN"}));
    return ReadFileBytes(scratch / "app.BIN");
  }

  // The package of 1.2.4, with its signature where the updater checks them.
  void PublishPackage(const char* bucket = test_support::BUCKET_OTHER) {
    test_support::PublishPackage(store, bucket, PACKAGE_KEY, PackageOf(newApplication), "1.2.4",
                                 checksSignatures);
  }

  // The delta from 1.2.3 to 1.2.4 as the vendor makes it.
  Bytes Delta() {
    if (delta.empty()) delta = test_support::MakeDelta(oldApplication, "1.2.3", newApplication, "1.2.4");
    EXPECT_FALSE(delta.empty()) << "quorvel-pack delta failed";
    return delta;
  }

  void PublishDelta(const char* bucket = test_support::BUCKET_OTHER) {
    test_support::PublishDelta(store, bucket, DELTA_KEY, Delta(), checksSignatures);
  }

  void StartUpdateServer() {
    ASSERT_TRUE(updateServer.Start({"--version", "1.2.4", "--size", "300"}, UPDATE_SERVER_PORT,
                                   ADDRESS_PAGE_PORT));
  }

  void StartUpdater() {
    settingsSaves = std::make_unique<e2e::SettingsSaves>(install.path());
    ASSERT_TRUE(settingsSaves->watching()) << "cannot watch the install folder";
    ASSERT_TRUE(updater.Start(test_support::UpdaterUnderTest(), {}, install.path(),
                              {"SDL_VIDEODRIVER=offscreen", "ASAN_OPTIONS=detect_leaks=0"},
                              scratch / "updater.out"));
  }

  // Waits for the end of the run, then closes the window.
  void WaitForTheEndAndClose() {
    ASSERT_TRUE(link_test::WaitFor([&] { return settingsSaves->Count() >= 2; }, RUN_TIMEOUT_MS))
        << "the run did not end";
    updater.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(updater.WaitForExit(10000, code));
    EXPECT_EQ(code, 0);
  }

  void KillUpdater() {
    updater.Signal(SIGKILL);
    int code = 0;
    ASSERT_TRUE(updater.WaitForExit(10000, code));
  }

  VersionTriple RecordedVersion() {
    const std::string plain = scratch / "recorded.bin";
    EXPECT_TRUE(RunTool("quorvel-settings", {"decrypt", Installed("config.cfg"), plain}));
    const Bytes block = ReadFileBytes(plain);
    if (block.size() != SETTINGS_BLOCK_SIZE) return {};
    auto word = [&block](size_t at) {
      return uint32_t{block[at]} | uint32_t{block[at + 1]} << 8 | uint32_t{block[at + 2]} << 16 |
             uint32_t{block[at + 3]} << 24;
    };
    return {word(SETTINGS_MAJOR_OFFSET), word(SETTINGS_MINOR_OFFSET), word(SETTINGS_PATCH_OFFSET)};
  }

  // 1.2.4 is in place and recorded, the replaced program (1.2.3 unless the
  // test changed it) kept as prev, no work file left.
  void ExpectUpdated(const Bytes* replaced = nullptr) {
    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
    EXPECT_EQ(ReadFileBytes(Installed("prev")), replaced != nullptr ? *replaced : oldApplication);
    const VersionTriple recorded = RecordedVersion();
    EXPECT_TRUE(recorded.major == 1 && recorded.minor == 2 && recorded.patch == 4);
    ExpectOnly({"Quorvel.exe", "config.cfg", "prev"});
  }

  void ExpectOnly(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(test_support::ListFolder(install.path()), names);
  }

  // The store's log, split into the delta's requests and the others.
  std::vector<LoggedRequest> DeltaLog() {
    std::vector<LoggedRequest> log;
    for (const LoggedRequest& request : store.Requests()) {
      if (IsDeltaRequest(request)) log.push_back(request);
    }
    return log;
  }
  std::vector<LoggedRequest> PackageLog() {
    std::vector<LoggedRequest> log;
    for (const LoggedRequest& request : store.Requests()) {
      if (!IsDeltaRequest(request)) log.push_back(request);
    }
    return log;
  }

  // The delta's own requests (not its signature's).
  std::vector<LoggedRequest> DeltaObjectLog() {
    std::vector<LoggedRequest> log;
    for (const LoggedRequest& request : DeltaLog()) {
      if (!request.path.ends_with(".sig")) log.push_back(request);
    }
    return log;
  }

  // What the updater printed: why a delta was not used.
  std::string UpdaterOutput() {
    const Bytes bytes = ReadFileBytes(scratch / "updater.out");
    return std::string(bytes.begin(), bytes.end());
  }

  TempDir install;
  TempDir scratch;
  link_test::ReferenceServer updateServer;
  LocalObjectStore store;
  std::unique_ptr<e2e::SettingsSaves> settingsSaves;
  ChildProcess updater;  // last: stopped before the services go
  const bool checksSignatures = test_support::UpdaterUnderTestChecksSignatures();
  const Bytes oldApplication = ExecutableBytes(400000, 1);
  const Bytes newApplication = PointRelease(oldApplication);
  Bytes delta;
};

struct LanguageCase {
  const char* name;
  uint32_t language;
  const char* bucket;
  int port;
};

class DeltaInstallTest : public DeltaRunTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(DeltaInstallTest, OnlyTheDeltaIsServed) {
  const LanguageCase& row = GetParam();
  Prepare(row.language);
  PublishPackage(row.bucket);
  PublishDelta(row.bucket);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer();
  StartUpdater();
  WaitForTheEndAndClose();

  ExpectUpdated();
  EXPECT_TRUE(PackageLog().empty()) << "the package is never asked for";
  const std::vector<LoggedRequest> log = DeltaLog();
  ASSERT_EQ(log.size(), checksSignatures ? 2u : 1u) << "the delta, after its signature";
  if (checksSignatures) {
    EXPECT_EQ(log[0].path, std::string("/") + DELTA_KEY + ".sig");
    EXPECT_EQ(log[0].sent, 64u);
  }
  const LoggedRequest& fetched = log.back();
  EXPECT_EQ(fetched.path, std::string("/") + DELTA_KEY);
  EXPECT_EQ(fetched.status, "200");
  EXPECT_EQ(fetched.sent, delta.size());
  EXPECT_EQ(fetched.port, row.port);
  EXPECT_EQ(fetched.host.rfind(std::string(row.bucket) + ".localhost:", 0), 0u) << fetched.host;
  std::printf("delta %zu bytes for a %zu-byte application\n", delta.size(), newApplication.size());
}

INSTANTIATE_TEST_SUITE_P(
    Languages, DeltaInstallTest,
    ::testing::Values(LanguageCase{"English", ENGLISH, test_support::BUCKET_OTHER, test_config::kOssPortOther},
                      LanguageCase{"Chinese", LANGUAGE_CHINESE, test_support::BUCKET_CHINESE,
                                   test_config::kOssPortChinese}),
    [](const auto& info) { return std::string(info.param.name); });

// Every way a delta can fail, each ending with the whole package installed
// in the same run.
class DeltaFallbackTest;

struct FallbackCase {
  const char* name;
  // Puts the delta (or what stands for it) in the store.
  std::function<void(DeltaFallbackTest&)> publish;
  std::vector<std::string> storeArguments = {};
  // A signature refusal means nothing to an updater without a key: there the
  // delta is installed.
  bool onlyWithKey = false;
  // The header names another install: the transfer ends as soon as it is in.
  bool abandonedEarly = false;
};

class DeltaFallbackTest : public DeltaRunTest, public ::testing::WithParamInterface<FallbackCase> {
public:
  // Puts `bytes` where the delta goes, signed as the vendor signs a delta
  // (its header's versions and hashes), so that the refusal is the apply's
  // or the header's, not the signature's.
  void PublishSigned(const Bytes& bytes) {
    store.PutObject(test_support::BUCKET_OTHER, DELTA_KEY, bytes);
    if (checksSignatures) store.PutObject(test_support::BUCKET_OTHER, std::string(DELTA_KEY) + ".sig",
                                          test_support::SignDelta(bytes));
  }
  // The delta with `change` made, its signature that of the delta unchanged.
  void PublishTampered(const std::function<void(Bytes&)>& change) {
    Bytes bytes = Delta();
    change(bytes);
    store.PutObject(test_support::BUCKET_OTHER, DELTA_KEY, bytes);
    if (checksSignatures) store.PutObject(test_support::BUCKET_OTHER, std::string(DELTA_KEY) + ".sig",
                                          test_support::SignDelta(Delta()));
  }
  // The header's copy of the new executable's SHA-256, wherever the format
  // puts it: the bytes of the digest, found in the header.
  size_t NewHashOffset() {
    const Bytes digest = Sha256Of(newApplication);
    const Bytes bytes = Delta();
    auto at = std::search(bytes.begin(), bytes.end(), digest.begin(), digest.end());
    EXPECT_NE(at, bytes.end()) << "the header names the new executable's SHA-256";
    return static_cast<size_t>(at - bytes.begin());
  }
};

TEST_P(DeltaFallbackTest, InstallsTheWholePackageInTheSameRun) {
  const FallbackCase& row = GetParam();
  PublishPackage();
  row.publish(*this);
  const Bytes replaced = ReadFileBytes(Installed("Quorvel.exe"));
  ASSERT_TRUE(store.Start({.fixedPorts = true, .extraArguments = row.storeArguments}));
  StartUpdateServer();
  StartUpdater();
  WaitForTheEndAndClose();

  ExpectUpdated(&replaced);
  const bool deltaUsed = row.onlyWithKey && !checksSignatures;
  const std::vector<LoggedRequest> packages = PackageLog();
  if (deltaUsed) {
    EXPECT_TRUE(packages.empty()) << "an updater without a key checks no delta signature";
    return;
  }
  ASSERT_FALSE(packages.empty()) << "the whole package, after the delta";
  EXPECT_EQ(packages.back().path, std::string("/") + PACKAGE_KEY);
  EXPECT_EQ(packages.back().status, "200");
  EXPECT_NE(UpdaterOutput().find("Delta ./1.2.4.BIN.from-1.2.3 not used"), std::string::npos);
  if (row.abandonedEarly) {
    // Logged once the store has noticed the connection gone.
    ASSERT_TRUE(link_test::WaitFor([&] { return DeltaObjectLog().size() == 1; }, RUN_TIMEOUT_MS));
    const std::vector<LoggedRequest> deltas = DeltaObjectLog();
    const int64_t published =
        LengthOf(store.ObjectFolder() + "/" + test_support::BUCKET_OTHER + "/" + DELTA_KEY);
    // The store saw the connection go before the end of the body; a lagging
    // updater may have let a few more pieces out first.
    EXPECT_EQ(deltas[0].status, "dropped") << "abandoned once the header was in";
    EXPECT_LT(static_cast<int64_t>(deltas[0].sent), published);
  }
}

// Dripped (about 1.5 s for the whole delta), so that the store sees where
// the updater stopped listening.
const std::vector<std::string> DRIPPED_DELTA = {"--drip", "1024", "--drip-interval", "0.05",
                                                "--faults-only-for", ".from-"};

INSTANTIATE_TEST_SUITE_P(
    Failures, DeltaFallbackTest,
    ::testing::Values(
        FallbackCase{"NoDelta", [](DeltaFallbackTest&) {}},
        FallbackCase{"TamperedDelta",
                     [](DeltaFallbackTest& t) {
                       // In the middle of the body, where every byte is decoded.
                       t.PublishTampered([](Bytes& bytes) { bytes[(DELTA_HEADER_SIZE + bytes.size()) / 2] ^= 0x01; });
                     }},
        FallbackCase{"TamperedSignature",
                     [](DeltaFallbackTest& t) {
                       t.PublishDelta();
                       if (!t.checksSignatures) return;
                       Bytes signature = test_support::SignDelta(t.Delta());
                       signature[5] ^= 0x01;
                       t.store.PutObject(test_support::BUCKET_OTHER, std::string(DELTA_KEY) + ".sig", signature);
                     },
                     {}, true},
        FallbackCase{"SignatureByAnotherKey",
                     [](DeltaFallbackTest& t) {
                       t.PublishDelta();
                       if (!t.checksSignatures) return;
                       const std::string key = t.scratch / "stranger.pem";
                       ChildProcess openssl;
                       int code = -1;
                       ASSERT_TRUE(openssl.Start("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                                                      "ec_paramgen_curve:P-256", "-out", key}) &&
                                   openssl.WaitForExit(60000, code) && code == 0);
                       t.store.PutObject(test_support::BUCKET_OTHER, std::string(DELTA_KEY) + ".sig",
                                         test_support::SignDelta(t.Delta(), key));
                     },
                     {}, true},
        FallbackCase{"MissingSignature",
                     [](DeltaFallbackTest& t) {
                       t.store.PutObject(test_support::BUCKET_OTHER, DELTA_KEY, t.Delta());
                     },
                     {}, true},
        // The user (or a scanner) changed Quorvel.exe: it is not the base.
        FallbackCase{"AnotherBase",
                     [](DeltaFallbackTest& t) {
                       t.PublishDelta();
                       Bytes changed = t.oldApplication;
                       changed[1000] ^= 0x01;
                       test_support::WriteFileBytes(t.Installed("Quorvel.exe"), changed);
                     },
                     DRIPPED_DELTA, false, true},
        // A delta from another version put where 1.2.3's belongs, signed.
        FallbackCase{"AnotherVersionsDelta",
                     [](DeltaFallbackTest& t) {
                       t.PublishSigned(test_support::MakeDelta(
                           t.oldApplication, "1.2.2", t.newApplication, "1.2.4"));
                     },
                     DRIPPED_DELTA, false, true},
        FallbackCase{"TruncatedDelta",
                     [](DeltaFallbackTest& t) {
                       Bytes bytes = t.Delta();
                       bytes.resize(bytes.size() / 2);
                       t.PublishSigned(bytes);
                     }},
        // Signed, but what it makes is not what its header promises.
        FallbackCase{"WrongResult",
                     [](DeltaFallbackTest& t) {
                       Bytes bytes = t.Delta();
                       bytes[t.NewHashOffset()] ^= 0x01;
                       t.PublishSigned(bytes);
                     }},
        // The store drops the connection for the delta, and answers for the
        // package.
        FallbackCase{"StoreDropsTheDelta", [](DeltaFallbackTest& t) { t.PublishDelta(); },
                     {"--close-after", "100", "--faults-only-for", ".from-"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run whose delta failed and whose package could not be had either leaves
// the marker; the next run goes straight to the package.
TEST_F(DeltaRunTest, AFailedDeltaIsNotTriedAgain) {
  Bytes broken = Delta();
  broken.resize(broken.size() / 2);
  store.PutObject(test_support::BUCKET_OTHER, DELTA_KEY, broken);
  if (checksSignatures) store.PutObject(test_support::BUCKET_OTHER, std::string(DELTA_KEY) + ".sig",
                                        test_support::SignDelta(broken));
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer();
  StartUpdater();
  WaitForTheEndAndClose();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  ExpectOnly({"Quorvel.exe", "config.cfg", DELTA_MARKER});
  const size_t deltaRequestsOfTheFirstRun = DeltaLog().size();

  PublishPackage();
  StartUpdater();
  WaitForTheEndAndClose();
  ExpectUpdated();
  EXPECT_EQ(DeltaLog().size(), deltaRequestsOfTheFirstRun) << "the second run asks for no delta";
}

// Killed while the delta comes: nothing installed, the bytes kept; the next
// run asks only for the rest of the delta, never for the package.
TEST_F(DeltaRunTest, KilledDuringTheDeltaDownloadTheNextRunResumesIt) {
  PublishPackage();
  PublishDelta();
  const size_t total = Delta().size();
  ASSERT_TRUE(store.Start({.fixedPorts = true,
                           .extraArguments = {"--drip", "1024", "--drip-interval", "0.02",
                                              "--faults-only-for", ".from-"}}));
  StartUpdateServer();
  StartUpdater();
  ASSERT_TRUE(link_test::WaitFor([&] { return LengthOf(Installed(DELTA_PARTIAL)) >= 4096; },
                                 RUN_TIMEOUT_MS));
  KillUpdater();
  const int64_t kept = LengthOf(Installed(DELTA_PARTIAL));
  ASSERT_LT(kept, static_cast<int64_t>(total)) << "make the delta larger: it came whole before the kill";
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  ExpectOnly({"Quorvel.exe", "config.cfg", DELTA_PARTIAL, DELTA_IDENTITY});
  // The store logs a request once its answer has ended: here, at the first
  // piece it cannot send to the killed updater.
  ASSERT_TRUE(link_test::WaitFor([&] { return DeltaObjectLog().size() == 1; }, RUN_TIMEOUT_MS));
  store.Stop();

  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdater();
  WaitForTheEndAndClose();
  ExpectUpdated();
  EXPECT_TRUE(PackageLog().empty());
  const std::vector<LoggedRequest> deltas = DeltaObjectLog();
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(deltas[1].status, "206");
}

// Killed once the new executable is being written from the delta: the old
// program stays whole; the next start cleans the half-written file, and the
// next run applies the delta it kept (confirming its last byte only).
TEST_F(DeltaRunTest, KilledDuringTheApplyTheNextRunFinishes) {
  // Large enough for the apply to last a while.
  const Bytes bigOld = ExecutableBytes(APPLY_TEST_BYTES, 5);
  const Bytes bigNew = PointRelease(bigOld);
  test_support::WriteFileBytes(Installed("Quorvel.exe"), bigOld);
  store.PutObject(test_support::BUCKET_OTHER, PACKAGE_KEY, PackageOf(bigNew));
  const Bytes bigDelta = test_support::MakeDelta(bigOld, "1.2.3", bigNew, "1.2.4");
  ASSERT_FALSE(bigDelta.empty());
  test_support::PublishDelta(store, test_support::BUCKET_OTHER, DELTA_KEY, bigDelta, checksSignatures);
  if (checksSignatures) {
    store.PutObject(test_support::BUCKET_OTHER, std::string(PACKAGE_KEY) + ".sig",
                    test_support::SignPackage(PackageOf(bigNew), "1.2.4"));
  }
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer();
  StartUpdater();
  ASSERT_TRUE(WaitForFile(Installed("Quorvel.exe.tmp"), RUN_TIMEOUT_MS)) << "the apply never began";
  KillUpdater();
  ASSERT_TRUE(std::filesystem::exists(Installed(DELTA_FILE))) << "killed after the apply: too late";
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), bigOld) << "the old program, whole";

  StartUpdater();
  WaitForTheEndAndClose();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), bigNew);
  EXPECT_EQ(ReadFileBytes(Installed("prev")), bigOld);
  ExpectOnly({"Quorvel.exe", "config.cfg", "prev"});
  EXPECT_TRUE(PackageLog().empty());
  const std::vector<LoggedRequest> deltas = DeltaObjectLog();
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[1].range, "bytes=" + std::to_string(bigDelta.size() - 1) + "-")
      << "only the last byte is confirmed";
}

}  // namespace
