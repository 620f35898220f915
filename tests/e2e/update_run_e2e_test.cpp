/*
 * Whole update runs of the real Update.exe, as a user meets them: a fresh
 * install folder, the reference update server on its fixed ports, the local
 * object store on the dev endpoints, and the window on an X display (Xvfb).
 *
 * Each case waits until the window shows the run's last state, compares the
 * whole client area with the same state drawn by the window code in this
 * process (SDL's offscreen driver), closes the window with SIGTERM, and then
 * checks what the run left in the folder: Quorvel.exe, prev, package files
 * and the version recorded in config.cfg. The last cases follow the vendor's
 * release path from scripts/release to the installed application.
 */
// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "core/texts.h"
#include "core/update_state.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "offscreen_kit.h"
#include "settings/settings_block.h"
#include "install_settings.h"
#include "settings_saves.h"
#include "support/object_store.h"
#include "support/page_server.h"
#include "support/signed_packages.h"
#include "support/test_support.h"
#include "test_config.h"
#include "ui/progress_window.h"
#include "x11_display.h"

namespace {

using test_support::ChildProcess;
using test_support::LocalObjectStore;
using test_support::ReadFileBytes;
using test_support::TempDir;

constexpr int SCREEN_WIDTH = 1024;
constexpr int SCREEN_HEIGHT = 768;
constexpr uint16_t UPDATE_SERVER_PORT = 9910;  // fixed in Update.exe
constexpr uint16_t ADDRESS_PAGE_PORT = test_config::kAddressPagePort;
constexpr uint32_t ENGLISH = 9;

std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }

// Runs a tool of build/bin to its end; true when it exits with 0.
bool RunTool(const std::string& tool, const std::vector<std::string>& arguments) {
  ChildProcess child;
  int code = -1;
  return child.Start(Bin(tool), arguments) && child.WaitForExit(60000, code) && code == 0;
}

// Hellos recorded in the update server's database `database`, as its
// status command reads them (0 when it cannot).
unsigned long long RecordedHellos(const std::string& database) {
  TempDir scratch;
  const std::string printed = scratch / "status.out";
  ChildProcess status;
  int code = -1;
  if (!status.Start(Bin("quorvel-update-server"), {"status", "--database", database}, "", {}, printed) ||
      !status.WaitForExit(10000, code) || code != 0) {
    return 0;
  }
  std::ifstream output(printed);
  std::string line;
  unsigned long long revision = 0, hellos = 0;
  while (std::getline(output, line)) {
    std::sscanf(line.c_str(), "database %*s revision %llu, %llu hellos recorded", &revision, &hellos);
  }
  return hellos;
}

std::vector<uint8_t> ExecutableBytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // Some structure, so the package's blocks are coded rather than raw.
    bytes[i] = (i % 7 == 0) ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(i / 97);
  }
  return bytes;
}

struct RecordedSettings {
  VersionTriple version;
  uint32_t language = 0;
  std::vector<uint8_t> plaintext;
};

bool ReadSettings(const std::string& configPath, const TempDir& scratch, RecordedSettings& recorded) {
  std::string plain = scratch / "decrypted.bin";
  if (!RunTool("quorvel-settings", {"decrypt", configPath, plain})) {
    return false;
  }
  recorded.plaintext = ReadFileBytes(plain);
  if (recorded.plaintext.size() != SETTINGS_BLOCK_SIZE) {
    return false;
  }
  auto word = [&recorded](size_t offset) {
    const uint8_t* p = recorded.plaintext.data() + offset;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  recorded.version = {word(SETTINGS_MAJOR_OFFSET), word(SETTINGS_MINOR_OFFSET),
                      word(SETTINGS_PATCH_OFFSET)};
  recorded.language = word(SETTINGS_LANGUAGE_OFFSET);
  return true;
}

// The client area as this process's window code draws it for a state: the
// reference the real window must match pixel for pixel.
struct ExpectedWindow {
  std::string messageText;  // system code page bytes, as UpdateState holds them
  int32_t progressCount = 0;
  uint32_t language = ENGLISH;
};

offscreen_kit::FrameCopy DrawExpected(const ExpectedWindow& expected) {
  offscreen_kit::UseOffscreenDriver();
  for (int i = 0; i < 4; ++i) {
    settingsBlock.bytes[SETTINGS_LANGUAGE_OFFSET + i] = static_cast<uint8_t>(expected.language >> (8 * i));
  }
  offscreen_kit::FrameCopy frame;
  if (!OpenProgressWindow()) {
    ADD_FAILURE() << "no offscreen window";
    return frame;
  }
  SetMessageText(expected.messageText.c_str());
  progressWindow.progressCount = expected.progressCount;
  std::snprintf(progressWindow.percentText, PERCENT_TEXT_SIZE, "%d%%", expected.progressCount);
  platform::ClearFrame();
  DrawProgressWindow();
  frame = offscreen_kit::CopyFrame(WINDOW_WIDTH, WINDOW_HEIGHT);
  platform::CloseGraphics();
  return frame;
}

offscreen_kit::FrameCopy ReadWindow(Display* display, Window window) {
  offscreen_kit::FrameCopy frame;
  XImage* image = XGetImage(display, window, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, AllPlanes, ZPixmap);
  if (image == nullptr) {
    return frame;
  }
  frame.width = WINDOW_WIDTH;
  frame.height = WINDOW_HEIGHT;
  frame.pixels.resize(static_cast<size_t>(WINDOW_WIDTH) * WINDOW_HEIGHT);
  for (int y = 0; y < WINDOW_HEIGHT; ++y) {
    for (int x = 0; x < WINDOW_WIDTH; ++x) {
      frame.pixels[static_cast<size_t>(y) * WINDOW_WIDTH + x] =
          static_cast<platform::Color>(XGetPixel(image, x, y) & 0xFFFFFF);
    }
  }
  XDestroyImage(image);
  return frame;
}

// The count the bar shows, read from the bar's row in the middle of the track.
int BarCount(const offscreen_kit::FrameCopy& frame) {
  int x = TRACK_X;
  while (x < TRACK_X + TRACK_WIDTH && frame.at(x, TRACK_Y + TRACK_HEIGHT / 2) == BAR_COLOR) {
    ++x;
  }
  return (x - TRACK_X) / BAR_PIXELS_PER_COUNT;
}

std::vector<uint8_t> Filler(size_t size) { return std::vector<uint8_t>(size, 0x4D); }

bool SameVersion(const VersionTriple& a, const VersionTriple& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

class UpdateRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.Start(SCREEN_WIDTH, SCREEN_HEIGHT)) << "Xvfb did not start";
    display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    updater.Signal(SIGKILL);
    if (display != nullptr) {
      XCloseDisplay(display);
    }
  }

  std::string Installed(const std::string& name) const { return install / name; }

  // An install folder holding the old Quorvel.exe and, when `version` is
  // given, a config.cfg recording that version and language.
  void PrepareInstall(const VersionTriple* version, uint32_t language) {
    test_support::WriteFileBytes(Installed("Quorvel.exe"), oldApplication);
    if (version != nullptr) {
      std::string plain = scratch / "settings.bin";
      test_support::WriteFileBytes(plain, e2e::SettingsPlaintext(*version, language));
      ASSERT_TRUE(RunTool("quorvel-settings", {"encrypt", plain, Installed("config.cfg")}));
    }
  }

  // A package of `application`, as the vendor's pack tool writes it.
  std::vector<uint8_t> PackageOf(const std::vector<uint8_t>& application) {
    std::string app = scratch / "packed.exe";
    std::string package = scratch / "packed.BIN";
    test_support::WriteFileBytes(app, application);
    EXPECT_TRUE(RunTool("quorvel-pack", {"pack", app, package}));
    return ReadFileBytes(package);
  }

  std::vector<uint8_t> NewPackage() { return PackageOf(newApplication); }

  // Puts a package where Update.exe fetches `version`, signed whenever the
  // updater of this test checks signatures.
  void Publish(const char* bucket, const VersionTriple& version, const std::vector<uint8_t>& package) {
    const std::string key = std::to_string(version.major) + "/" + std::to_string(version.minor) +
                            "." + std::to_string(version.patch) + ".BIN";
    test_support::PublishPackage(store, bucket, key, package, VersionText(version),
                                 checksSignatures);
  }

  static std::string VersionText(const VersionTriple& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
  }

  // For what only a build without a signing key does: install a push.
  void UseUncheckedUpdater() {
    updaterProgram = test_support::UncheckedUpdater();
    checksSignatures = false;
  }

  void StartUpdateServer(const std::vector<std::string>& arguments) {
    ASSERT_TRUE(updateServer.Start(arguments, UPDATE_SERVER_PORT, ADDRESS_PAGE_PORT))
        << "quorvel-update-server did not start on its fixed ports";
  }

  void StartUpdater() {
    settingsSaves = std::make_unique<e2e::SettingsSaves>(install.path());
    ASSERT_TRUE(settingsSaves->watching()) << "cannot watch the install folder";
    std::vector<std::string> environment = {"DISPLAY=" + xvfb.name(), "SDL_VIDEODRIVER=x11",
                                            "ASAN_OPTIONS=detect_leaks=0"};
    environment.insert(environment.end(), updaterEnvironment.begin(), updaterEnvironment.end());
    ASSERT_TRUE(updater.Start(updaterProgram, {}, install.path(), environment, scratch / "updater.out"));
    ASSERT_TRUE(x11_display::FindWindowByTitle(display, WINDOW_TITLE, 20000, window)) << "no window";
    // The window opens after the settings were loaded and written once.
    savesWhenTheWindowOpened = settingsSaves->Count();
  }

  // Waits until the window shows `expected` exactly; on a time-out, reports
  // what it showed last.
  void ExpectWindowSettlesOn(const ExpectedWindow& expected, int timeoutMs) {
    offscreen_kit::FrameCopy want = DrawExpected(expected);
    offscreen_kit::FrameCopy seen;
    bool matched = link_test::WaitFor([&] {
      seen = ReadWindow(display, window);
      return seen == want;
    }, timeoutMs);
    EXPECT_TRUE(matched) << "the window shows a bar of " << (seen.pixels.empty() ? -1 : BarCount(seen))
                         << " instead of " << expected.progressCount << ", or another text";
  }

  // The worker's last step writes config.cfg once more: the second save of
  // the run.
  void ExpectSettingsSavedAtTheEnd() {
    ASSERT_GE(savesWhenTheWindowOpened, 1) << "config.cfg not written at start-up";
    EXPECT_TRUE(link_test::WaitFor([&] { return settingsSaves->Count() >= 2; }, 10000))
        << "config.cfg not written at the end of the run";
    EXPECT_EQ(settingsSaves->Count(), 2) << "config.cfg written more often than at start and end";
  }

  void CloseAndExpectExitZero() {
    updater.Signal(SIGTERM);
    int exitCode = -1;
    ASSERT_TRUE(updater.WaitForExit(10000, exitCode)) << "still running after SIGTERM";
    EXPECT_EQ(exitCode, 0);
  }

  // A run that installed the new Quorvel.exe: the window ends at 100 % under
  // the completion text, the settings are saved, closing exits with 0, and
  // prev holds the replaced program.
  void ExpectCompletedUpdate(uint32_t language) {
    ExpectWindowSettlesOn({TextsForLanguage(language).updateCompleted, 100, language}, 20000);
    ExpectSettingsSavedAtTheEnd();
    CloseAndExpectExitZero();
    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
    EXPECT_EQ(ReadFileBytes(Installed("prev")), oldApplication);
    ExpectNoWorkFiles();
  }

  void ExpectApplicationUntouched() {
    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
    EXPECT_FALSE(std::filesystem::exists(Installed("prev")));
    ExpectNoWorkFiles();
  }

  void ExpectNoWorkFiles() {
    for (const std::string& name : test_support::ListFolder(install.path())) {
      EXPECT_EQ(name.find(".BIN"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }

  VersionTriple RecordedVersion() {
    RecordedSettings recorded;
    EXPECT_TRUE(ReadSettings(Installed("config.cfg"), scratch, recorded));
    return recorded.version;
  }

  // Raw server messages for --script, kept in the scratch folder.
  std::string Script(const std::string& name, const link_test::ByteScript& script) {
    std::string path = scratch / name;
    test_support::WriteFileBytes(path, script.bytes());
    return path;
  }

  // The messages the reference server sends for a push of `file`.
  static link_test::ByteScript WholePush(const std::vector<uint8_t>& file) {
    link_test::ByteScript script;
    script.PackageBegin(static_cast<uint32_t>(file.size()));
    for (size_t offset = 0; offset < file.size(); offset += PACKAGE_CHUNK_MAX) {
      size_t piece = std::min<size_t>(PACKAGE_CHUNK_MAX, file.size() - offset);
      script.PackageData({file.begin() + offset, file.begin() + offset + piece},
                         offset + piece == file.size());
    }
    return script;
  }

  // A refused push, however it was refused: the failure text over a bar held
  // at 99, the settings saved, and the install and its version as they were.
  void ExpectRefusedPush(const VersionTriple& installed) {
    ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).downloadFailed, 99, ENGLISH}, 20000);
    ExpectSettingsSavedAtTheEnd();
    CloseAndExpectExitZero();
    ExpectApplicationUntouched();
    EXPECT_TRUE(SameVersion(RecordedVersion(), installed));
  }

  // Starts Update.exe in the install folder without waiting for its window.
  void LaunchUpdater(ChildProcess& child, const std::string& output) {
    ASSERT_TRUE(child.Start(updaterProgram, {}, install.path(),
                            {"DISPLAY=" + xvfb.name(), "SDL_VIDEODRIVER=x11",
                             "ASAN_OPTIONS=detect_leaks=0"},
                            scratch / output));
  }

  TempDir install;
  TempDir scratch;
  x11_display::XvfbServer xvfb;
  Display* display = nullptr;
  Window window = 0;
  link_test::ReferenceServer updateServer;
  LocalObjectStore store;
  std::string updaterProgram = test_support::UpdaterUnderTest();
  bool checksSignatures = test_support::UpdaterUnderTestChecksSignatures();
  std::unique_ptr<e2e::SettingsSaves> settingsSaves;
  std::vector<std::string> updaterEnvironment;  // added to Update.exe's environment
  ChildProcess updater;  // last: stopped before the services and the display go
  int savesWhenTheWindowOpened = 0;
  const std::vector<uint8_t> oldApplication = ExecutableBytes(150000, 1);
  const std::vector<uint8_t> newApplication = ExecutableBytes(300000, 2);
};

TEST_F(UpdateRunTest, NewerVersionIsDownloadedInstalledAndRecorded) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  Publish(test_support::BUCKET_OTHER, {1, 2, 4}, NewPackage());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectCompletedUpdate(ENGLISH);
  EXPECT_TRUE(SameVersion(RecordedVersion(), VersionTriple{1, 2, 4}));
  // The delta from 1.2.3 is asked for first (its signature, where the
  // updater checks them); the store has none.
  const std::vector<std::string> log = store.RequestLog();
  ASSERT_EQ(log.size(), checksSignatures ? 3u : 2u) << "the delta, then the package and its signature";
  EXPECT_NE(log[0].find(checksSignatures ? "/1/2.4.BIN.from-1.2.3.sig 404" : "/1/2.4.BIN.from-1.2.3 404"),
            std::string::npos) << log[0];
  std::vector<std::string> requests = test_support::PackageRequests(log);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("update-en-1.localhost"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("/1/2.4.BIN 200"), std::string::npos) << requests[0];
}

TEST_F(UpdateRunTest, ChineseRunUsesTheChineseBucketEndpointAndTexts) {
  const VersionTriple installed{3, 1, 6};
  PrepareInstall(&installed, LANGUAGE_CHINESE);
  Publish(test_support::BUCKET_CHINESE, {3, 1, 7}, NewPackage());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "3.1.7", "--size", "300"});
  StartUpdater();

  ExpectCompletedUpdate(LANGUAGE_CHINESE);
  EXPECT_TRUE(SameVersion(RecordedVersion(), VersionTriple{3, 1, 7}));
  std::vector<std::string> requests = test_support::PackageRequests(store.RequestLog());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind(std::to_string(test_config::kOssPortChinese) + " ", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("tandrel-update-1.localhost"), std::string::npos) << requests[0];
}

TEST_F(UpdateRunTest, NoNewerVersionFetchesNothingAndStaysAtZero) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.3", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).noNewVersionFormat, 0, ENGLISH}, 15000);
  ExpectSettingsSavedAtTheEnd();
  CloseAndExpectExitZero();

  ExpectApplicationUntouched();
  EXPECT_TRUE(SameVersion(RecordedVersion(), installed));
  EXPECT_TRUE(store.RequestLog().empty());
}

// Makes `folder` a tmpfs of `bytes` (a small disk) in a mount namespace of
// this test process alone, so that nothing outside sees it. False when the
// system does not let the process do that (no root, no namespaces).
bool MountSmallDisk(const std::string& folder, uint64_t bytes) {
  std::string size = "size=" + std::to_string(bytes);
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// A download that fails, however it fails, leaves the failure text, the bar
// held at 99, and the install and its recorded version as they were.
struct FailureCase {
  const char* name;
  const char* objectKey;          // where the package is put ("" : nowhere)
  bool corruptPackage;            // the object holds bytes that do not unpack
  std::vector<std::string> storeArguments;
  bool wrongSecret;               // the store checks a secret the updater does not have
  uint64_t diskBytes = 0;         // the install folder is a disk this small (0: the usual one)
  uint64_t keptBytes = 0;         // a transfer that broke off keeps what arrived for the next run
};

class FailedDownloadTest : public UpdateRunTest, public ::testing::WithParamInterface<FailureCase> {
protected:
  void TearDown() override {
    UpdateRunTest::TearDown();
    if (GetParam().diskBytes > 0) umount2(install.path().c_str(), MNT_DETACH);
  }
};

TEST_P(FailedDownloadTest, LeavesTheInstallAndItsVersionAsTheyWere) {
  const FailureCase& failure = GetParam();
  if (failure.diskBytes > 0 && !MountSmallDisk(install.path(), failure.diskBytes)) {
    GTEST_SKIP() << "cannot mount a small disk here (needs root and mount namespaces)";
  }
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  if (failure.objectKey[0] != '\0') {
    std::vector<uint8_t> package = NewPackage();
    if (failure.corruptPackage) {
      // A coded block whose bits point its first match past the bytes produced.
      for (size_t i = 4; i < 64 && i < package.size(); ++i) {
        package[i] = 0xFF;
      }
    }
    Publish(test_support::BUCKET_OTHER, {1, 2, 4}, package);
  }
  test_support::ObjectStoreOptions options{.fixedPorts = true, .extraArguments = failure.storeArguments};
  if (failure.wrongSecret) {
    options.secretFile = scratch / "other-secret";
    test_support::WriteFileBytes(options.secretFile, {'N', 'o', 't', 'T', 'h', 'e', 'S', 'e', 'c', 'r', 'e', 't'});
  }
  ASSERT_TRUE(store.Start(options));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).downloadFailed, 99, ENGLISH}, 40000);
  ExpectSettingsSavedAtTheEnd();
  CloseAndExpectExitZero();

  if (failure.keptBytes > 0) {
    EXPECT_EQ(ReadFileBytes(Installed("1.2.4.BIN.part")).size(), failure.keptBytes);
    EXPECT_TRUE(std::filesystem::exists(Installed("1.2.4.BIN.part.id")));
    std::filesystem::remove(Installed("1.2.4.BIN.part"));
    std::filesystem::remove(Installed("1.2.4.BIN.part.id"));
  }
  ExpectApplicationUntouched();
  EXPECT_TRUE(SameVersion(RecordedVersion(), installed)) << "a failed update is not recorded as installed";
}

// The small disk holds the old Quorvel.exe and config.cfg with 8 KiB to
// spare: the package's first pieces fill it.
constexpr uint64_t SMALL_DISK_BYTES = 160 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedDownloadTest,
    ::testing::Values(FailureCase{"MissingObject", "", false, {}, false},
                      FailureCase{"WrongCredentials", "1/2.4.BIN", false, {}, true},
                      FailureCase{"CorruptPackage", "1/2.4.BIN", true, {}, false},
                      FailureCase{"StalledTransfer", "1/2.4.BIN", false, {"--stall-after", "4096"}, false,
                                  0, 4096},
                      FailureCase{"DiskFillsUp", "1/2.4.BIN", false, {}, false, SMALL_DISK_BYTES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateRunTest, UnreachableServerKeepsTheConnectingTextUntilClosed) {
  PrepareInstall(nullptr, ENGLISH);
  StartUpdater();

  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).connecting, 0, ENGLISH}, 10000);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).connecting, 0, ENGLISH}, 1000);
  CloseAndExpectExitZero();

  ExpectApplicationUntouched();
  RecordedSettings recorded;
  ASSERT_TRUE(ReadSettings(Installed("config.cfg"), scratch, recorded)) << "created at start-up";
  EXPECT_EQ(recorded.language, ENGLISH);
}

// A server that takes the hello and then says nothing (the link stands, the
// heartbeats go out) holds the run only until the verdict's deadline: the
// run then ends as a failed one, the failure text over an empty bar, nothing
// fetched or installed, the settings saved, a kept partial left for the next
// run, and the window closes at once.
TEST_F(UpdateRunTest, ASilentServerEndsTheRunAtTheVerdictDeadline) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  test_support::WriteFileBytes(Installed("1.2.4.BIN.part"), Filler(1000));
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--script", Script("nothing.bin", {}), "--after-script", "keep"});
  const auto start = std::chrono::steady_clock::now();
  StartUpdater();

  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).downloadFailed, 0, ENGLISH},
                        static_cast<int>(build_settings::kVerdictDeadlineSeconds) * 1000 + 30000);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(build_settings::kVerdictDeadlineSeconds));
  ExpectSettingsSavedAtTheEnd();
  CloseAndExpectExitZero();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  EXPECT_FALSE(std::filesystem::exists(Installed("prev")));
  EXPECT_TRUE(SameVersion(RecordedVersion(), installed));
  EXPECT_EQ(ReadFileBytes(Installed("1.2.4.BIN.part")), Filler(1000)) << "a silence is no verdict";
  EXPECT_TRUE(store.RequestLog().empty());
}

TEST_F(UpdateRunTest, PushedPackageIsInstalledWithoutADownload) {
  UseUncheckedUpdater();
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  std::string pushed = scratch / "pushed.exe";
  test_support::WriteFileBytes(pushed, newApplication);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--push", pushed});
  StartUpdater();

  ExpectCompletedUpdate(ENGLISH);
  EXPECT_TRUE(store.RequestLog().empty()) << "no object-store download after a push";
  EXPECT_TRUE(SameVersion(RecordedVersion(), installed)) << "a push carries no version";
}


// ---------------------------------------------------------------- pushes

// A push installs only when it is whole: the bytes received equal the size
// its begin announced, and that size is not 0. Otherwise nothing changes in
// the folder and the window says so, as after a failed download.
struct RefusedPushCase {
  const char* name;
  bool emptyFile;                // --push of a 0-byte file
  link_test::ByteScript script;  // otherwise: these raw messages
};
void PrintTo(const RefusedPushCase& c, std::ostream* out) { *out << c.name; }

class RefusedPushTest : public UpdateRunTest, public ::testing::WithParamInterface<RefusedPushCase> {};

TEST_P(RefusedPushTest, InstallsNothingAndShowsTheFailure) {
  UseUncheckedUpdater();  // with a signing key every push is refused anyway
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  if (GetParam().emptyFile) {
    std::string empty = scratch / "empty.exe";
    test_support::WriteFileBytes(empty, {});
    StartUpdateServer({"--push", empty});
  } else {
    StartUpdateServer({"--script", Script("push.bin", GetParam().script)});
  }
  StartUpdater();
  ExpectRefusedPush(installed);
  EXPECT_TRUE(store.RequestLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, RefusedPushTest,
    ::testing::Values(
        RefusedPushCase{"EmptyFile", true, {}},
        RefusedPushCase{"EmptyBeginAndLast", false,
                        link_test::ByteScript().PackageBegin(0).PackageData({}, true)},
        RefusedPushCase{"LastBeforeTheAnnouncedSize", false,
                        link_test::ByteScript().PackageBegin(300000).PackageData(Filler(8), true)},
        RefusedPushCase{"FourGibAnnouncedThousandSent", false,
                        link_test::ByteScript().PackageBegin(0xFFFFFFFFu).PackageData(Filler(1000), true)},
        RefusedPushCase{"ChunkOver8192Bytes", false,
                        link_test::ByteScript().PackageBegin(9000).PackageData(Filler(9000), false)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- signatures

// A pushed executable carries no signature: an updater that checks them
// refuses every push and writes none of its bytes.
TEST_F(UpdateRunTest, APushIsRefusedWhereSignaturesAreChecked) {
  if (!checksSignatures) GTEST_SKIP() << "this updater checks no signatures";
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  std::string pushed = scratch / "pushed.exe";
  test_support::WriteFileBytes(pushed, newApplication);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--push", pushed});
  StartUpdater();

  ExpectRefusedPush(installed);
  EXPECT_FALSE(std::filesystem::exists(Installed("0.0.0.BIN")));
}

// A package whose signature object is missing or does not verify for the
// announced version is not installed, and nothing of it stays in the folder.
struct SignatureRefusalCase {
  const char* name;
  enum class Signature { Missing, Valid, OldPackageOfTheOldVersion, ByAnotherKey, OneByteLonger } signature;
  bool tamperedAfterSigning;  // a byte of the package object changes after it was signed
};
void PrintTo(const SignatureRefusalCase& c, std::ostream* out) { *out << c.name; }

class SignatureRefusalTest : public UpdateRunTest,
                             public ::testing::WithParamInterface<SignatureRefusalCase> {};

TEST_P(SignatureRefusalTest, InstallsNothingAndKeepsNothing) {
  if (!checksSignatures) GTEST_SKIP() << "this updater checks no signatures";
  using Signature = SignatureRefusalCase::Signature;
  const SignatureRefusalCase& refusal = GetParam();
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  std::vector<uint8_t> package = NewPackage();
  std::vector<uint8_t> signature;
  switch (refusal.signature) {
    case Signature::Missing:
      break;
    case Signature::Valid:
      signature = test_support::SignPackage(package, "1.2.4");
      break;
    case Signature::OldPackageOfTheOldVersion:  // a rollback: 1.2.3 as it was signed, under 1.2.4's key
      package = PackageOf(oldApplication);
      signature = test_support::SignPackage(package, "1.2.3");
      break;
    case Signature::ByAnotherKey: {
      std::string otherKey = scratch / "other-key.pem";
      ChildProcess openssl;
      int code = -1;
      ASSERT_TRUE(openssl.Start("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                                     "ec_paramgen_curve:P-256", "-out", otherKey}) &&
                  openssl.WaitForExit(60000, code) && code == 0);
      signature = test_support::SignPackage(package, "1.2.4", otherKey);
      break;
    }
    case Signature::OneByteLonger:
      signature = test_support::SignPackage(package, "1.2.4");
      signature.push_back(0);
      break;
  }
  if (refusal.signature == Signature::Missing) {
    ASSERT_TRUE(signature.empty());
  } else {
    ASSERT_FALSE(signature.empty()) << "quorvel-pack sign failed";
    if (refusal.signature == Signature::OneByteLonger) {
      ASSERT_EQ(signature.size(), 65u);
    } else {
      ASSERT_EQ(signature.size(), 64u);
    }
    store.PutObject(test_support::BUCKET_OTHER, "1/2.4.BIN.sig", signature);
  }
  if (refusal.tamperedAfterSigning) package[package.size() / 2] ^= 0x01;
  store.PutObject(test_support::BUCKET_OTHER, "1/2.4.BIN", package);
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).downloadFailed, 99, ENGLISH}, 20000);
  ExpectSettingsSavedAtTheEnd();
  CloseAndExpectExitZero();
  ExpectApplicationUntouched();
  EXPECT_TRUE(SameVersion(RecordedVersion(), installed));
  for (const char* name : {"1.2.4.BIN", "1.2.4.BIN.part", "1.2.4.BIN.part.id"}) {
    EXPECT_FALSE(std::filesystem::exists(Installed(name))) << name << " was kept";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, SignatureRefusalTest,
    ::testing::Values(
        SignatureRefusalCase{"TamperedPackage", SignatureRefusalCase::Signature::Valid, true},
        SignatureRefusalCase{"RollbackToTheOldVersion",
                             SignatureRefusalCase::Signature::OldPackageOfTheOldVersion, false},
        SignatureRefusalCase{"MissingSignature", SignatureRefusalCase::Signature::Missing, false},
        SignatureRefusalCase{"SignatureByAnotherKey", SignatureRefusalCase::Signature::ByAnotherKey, false},
        SignatureRefusalCase{"SignatureOneByteLonger", SignatureRefusalCase::Signature::OneByteLonger, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the run is settled, a later notice changes nothing on screen or on
// disk: no download, no other text, no other recorded version.
struct LateNoticeCase {
  const char* name;
  bool wholePush;      // the push before the notice installs, or is refused
  VersionTriple announced;
};
void PrintTo(const LateNoticeCase& c, std::ostream* out) { *out << c.name; }

class LateNoticeTest : public UpdateRunTest, public ::testing::WithParamInterface<LateNoticeCase> {};

TEST_P(LateNoticeTest, ChangesNothingAfterThePush) {
  UseUncheckedUpdater();
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  const VersionTriple& later = GetParam().announced;
  Publish(test_support::BUCKET_OTHER, later, NewPackage());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  link_test::ByteScript script = GetParam().wholePush
                                     ? WholePush(newApplication)
                                     : link_test::ByteScript().PackageBegin(300000).PackageData(Filler(8), true);
  script.VersionNotice(later.major, later.minor, later.patch, 300);
  StartUpdateServer({"--script", Script("push-then-notice.bin", script)});
  StartUpdater();

  if (GetParam().wholePush) {
    ExpectCompletedUpdate(ENGLISH);
    EXPECT_TRUE(SameVersion(RecordedVersion(), installed)) << "a push carries no version";
  } else {
    ExpectRefusedPush(installed);
  }
  EXPECT_TRUE(store.RequestLog().empty()) << "nothing is downloaded after the run is settled";
}

INSTANTIATE_TEST_SUITE_P(
    Notices, LateNoticeTest,
    ::testing::Values(LateNoticeCase{"InstalledThenNewer", true, {9, 9, 9}},
                      LateNoticeCase{"InstalledThenSame", true, {1, 2, 3}},
                      LateNoticeCase{"RefusedThenNewer", false, {9, 9, 9}},
                      LateNoticeCase{"RefusedThenSame", false, {1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- cut runs

// A run cut between its commit and the settings save left the new program
// under the old recorded version. The next run installs that version again:
// the program is already in place, so prev keeps the real previous version.
TEST_F(UpdateRunTest, ARunCutAfterItsCommitKeepsTheRealPreviousVersion) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  test_support::WriteFileBytes(Installed("Quorvel.exe"), newApplication);
  test_support::WriteFileBytes(Installed("prev"), oldApplication);
  Publish(test_support::BUCKET_OTHER, {1, 2, 4}, NewPackage());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectCompletedUpdate(ENGLISH);
  EXPECT_EQ(ReadFileBytes(Installed("prev")), oldApplication) << "the real previous version";
  EXPECT_TRUE(SameVersion(RecordedVersion(), VersionTriple{1, 2, 4}));
}

// A push cut short (the process killed) cannot be resumed: its file goes at
// the next start. A download kept for resuming stays until a verdict says
// whether it is still wanted, so the run is judged before any verdict: no
// update server answers.
TEST_F(UpdateRunTest, TheNextStartRemovesACutPushAndKeepsAResumableDownload) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  test_support::WriteFileBytes(Installed("0.0.0.BIN"), Filler(1 << 20));
  test_support::WriteFileBytes(Installed("1.2.4.BIN.part"), Filler(1000));
  StartUpdater();

  EXPECT_TRUE(link_test::WaitFor([&] { return !std::filesystem::exists(Installed("0.0.0.BIN")); },
                                 10000))
      << "the cut push is still there";
  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).connecting, 0, ENGLISH}, 10000);
  CloseAndExpectExitZero();
  EXPECT_EQ(ReadFileBytes(Installed("1.2.4.BIN.part")), Filler(1000));
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
}

// ---------------------------------------------------------------- planted links

// Links planted under the names of the work files, before the start and
// again while the run waits for the server, point outside the folder. A push
// and the settings saves go on as usual; nothing outside is written or made
// executable, and every name ends as a file of the folder itself.
TEST_F(UpdateRunTest, PlantedLinksAreNeverWrittenThrough) {
  UseUncheckedUpdater();  // its push goes through every work file
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  const std::vector<std::string> workNames = {"0.0.0.BIN", "Quorvel.exe.tmp", "config.cfg.tmp",
                                              "prev.pending"};
  const std::vector<uint8_t> precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};
  test_support::TempDir outside;
  auto plant = [&] {
    for (const std::string& name : workNames) {
      std::string victim = outside / (name + ".victim");
      test_support::WriteFileBytes(victim, precious);
      ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
      std::filesystem::remove(Installed(name));
      std::filesystem::create_symlink(victim, Installed(name));
    }
  };
  plant();
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdater();  // the server is not up yet: the run waits for it
  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).connecting, 0, ENGLISH}, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the start's clean-up
  plant();
  std::string pushed = scratch / "pushed.exe";
  test_support::WriteFileBytes(pushed, newApplication);
  StartUpdateServer({"--push", pushed});

  ExpectCompletedUpdate(ENGLISH);
  for (const std::string& name : workNames) {
    SCOPED_TRACE(name);
    std::string victim = outside / (name + ".victim");
    EXPECT_EQ(ReadFileBytes(victim), precious);
    struct stat info {};
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "made executable through the link";
  }
  for (const std::string& name : test_support::ListFolder(install.path())) {
    EXPECT_FALSE(std::filesystem::is_symlink(Installed(name))) << name << " is a link";
  }
  EXPECT_TRUE(SameVersion(RecordedVersion(), installed));
}

// ---------------------------------------------------------------- the link and the lookup

// The link drops before any verdict: it is made again, once a second, and the
// run goes on with the server that answers next.
TEST_F(UpdateRunTest, ALinkLostBeforeTheVerdictIsMadeAgain) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  Publish(test_support::BUCKET_OTHER, {1, 2, 4}, NewPackage());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  {
    // Says nothing and drops the connection after each hello.
    link_test::ReferenceServer dropping;
    ASSERT_TRUE(dropping.Start({"--script", Script("nothing.bin", {}), "--after-script", "reset"},
                               UPDATE_SERVER_PORT, ADDRESS_PAGE_PORT));
    StartUpdater();
    // Each connection brings one hello; the second is the link made again.
    EXPECT_TRUE(link_test::WaitFor([&] { return RecordedHellos(dropping.databasePath()) >= 2; }, 10000))
        << "the link was not made again after it dropped";
    dropping.process().Signal(SIGTERM);  // it prints its totals
    int code = -1;
    ASSERT_TRUE(dropping.process().WaitForExit(5000, code));
    std::ifstream output(dropping.outputPath());
    std::string line;
    unsigned long long connections = 0;
    while (std::getline(output, line)) {
      std::sscanf(line.c_str(), "quorvel-update-server: stopped; %llu link connections", &connections);
    }
    EXPECT_GE(connections, 2u) << "the link was not made again after it dropped";
  }
  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).connecting, 0, ENGLISH}, 1000);
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});

  ExpectCompletedUpdate(ENGLISH);
  EXPECT_TRUE(SameVersion(RecordedVersion(), VersionTriple{1, 2, 4}));
}

// libcurl's proxy variables reach the download: behind the proxy that
// https_proxy names, each request to the store is a tunnel through it (the
// store's certificate checked end to end), and the update completes.
TEST_F(UpdateRunTest, TheDownloadGoesThroughTheProxyOfTheEnvironment) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  Publish(test_support::BUCKET_OTHER, {1, 2, 4}, NewPackage());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  ChildProcess proxy;
  const std::string log = scratch / "proxy.log";
  ASSERT_TRUE(proxy.Start("/usr/bin/python3",
                          {std::string(test_config::kSourceDir) + "/tests/support/connect_proxy.py", "--port",
                           "3128", "--log", log, "--ready-file", scratch / "proxy.ready"}));
  ASSERT_TRUE(link_test::WaitFor([&] { return std::filesystem::exists(scratch / "proxy.ready"); }, 20000));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  updaterEnvironment = {"https_proxy=http://127.0.0.1:3128", "no_proxy="};
  StartUpdater();

  ExpectCompletedUpdate(ENGLISH);
  std::ifstream lines(log);
  int tunnels = 0;
  for (std::string line; std::getline(lines, line);) tunnels += line == "CONNECT update-en-1.localhost:9443";
  // The delta from 1.2.3 first (its signature, where signatures are checked:
  // 404, so no delta), then the package and its signature.
  EXPECT_EQ(tunnels, checksSignatures ? 3 : 2) << "every request to the store went through the proxy";
  proxy.Signal(SIGKILL);
}

// An address page that trickles holds the run up only for the lookup's
// budget of about 20 s; the update then goes on (the profile says 0.0.0.0).
TEST_F(UpdateRunTest, ATricklingAddressPageDelaysTheRunOnlyByTheLookupBudget) {
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, ENGLISH);
  Publish(test_support::BUCKET_OTHER, {1, 2, 4}, NewPackage());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  page_test::PageResponse trickle = page_test::Page(std::string(600, ' ') + "<dd class=\"fz24\">1.2.3.4</dd>");
  trickle.pieceSize = 1;
  trickle.pauseMs = 500;  // the whole page would take five minutes
  page_test::PageServer page({{"/address", trickle}}, ADDRESS_PAGE_PORT);
  ASSERT_TRUE(updateServer.Start({"--version", "1.2.4", "--size", "300"}, UPDATE_SERVER_PORT, 0));
  auto start = std::chrono::steady_clock::now();
  StartUpdater();

  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).updateCompleted, 100, ENGLISH}, 45000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
  EXPECT_EQ(page.Requests().size(), 1u);
  CloseAndExpectExitZero();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
}

// ---------------------------------------------------------------- starts and ends

// A close request in the first moments of the process ends it the way a
// closed window does: exit code 0, never a kill by the signal.
struct EarlyCloseCase {
  const char* name;
  bool atFirstCatch;  // as soon as the process catches SIGTERM; else once config.cfg exists
};
void PrintTo(const EarlyCloseCase& c, std::ostream* out) { *out << c.name; }

bool CatchesSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    }
  }
  return false;
}

class EarlyCloseTest : public UpdateRunTest, public ::testing::WithParamInterface<EarlyCloseCase> {};

TEST_P(EarlyCloseTest, EndsWithZero) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(Installed("config.cfg"));
    ChildProcess early;
    LaunchUpdater(early, "early.out");
    ASSERT_TRUE(link_test::WaitFor([&] {
      return GetParam().atFirstCatch ? CatchesSigterm(early.pid())
                                     : std::filesystem::exists(Installed("config.cfg"));
    }, 10000));
    early.Signal(SIGTERM);
    int exitCode = -1;
    ASSERT_TRUE(early.WaitForExit(10000, exitCode));
    EXPECT_EQ(exitCode, 0) << "128 + 15 is a kill by SIGTERM";
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, EarlyCloseTest,
                         ::testing::Values(EarlyCloseCase{"AtTheFirstCatch", true},
                                           EarlyCloseCase{"OnceTheSettingsAreWritten", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two updaters started close together: exactly one runs (its window opens
// and stays), the other ends at once with 0.
TEST_F(UpdateRunTest, OfTwoUpdatersStartedTogetherExactlyOneRuns) {
  PrepareInstall(nullptr, ENGLISH);
  const int gapsMs[] = {0, 0, 0, 2, 5, 10, 20, 30};
  for (int gap : gapsMs) {
    SCOPED_TRACE("second start " + std::to_string(gap) + " ms after the first");
    ChildProcess first, second;
    LaunchUpdater(first, "first.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    LaunchUpdater(second, "second.out");
    // The one that steps aside ends by itself; the one that runs opens its
    // window and waits for the update server, which never answers here.
    std::vector<ChildProcess*> running;
    ASSERT_TRUE(link_test::WaitFor([&] { return !first.IsRunning() || !second.IsRunning(); }, 10000))
        << "neither stepped aside";
    ASSERT_TRUE(x11_display::FindWindowByTitle(display, WINDOW_TITLE, 20000, window)) << "no window";
    ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).connecting, 0, ENGLISH}, 10000);
    for (ChildProcess* child : {&first, &second}) {
      int exitCode = -1;
      if (child->WaitForExit(0, exitCode)) {
        EXPECT_EQ(exitCode, 0) << "the one that stepped aside";
      } else {
        running.push_back(child);
      }
    }
    EXPECT_EQ(running.size(), 1u) << "updaters still running";
    for (ChildProcess* child : running) {
      child->Signal(SIGTERM);
      int exitCode = -1;
      ASSERT_TRUE(child->WaitForExit(10000, exitCode));
      EXPECT_EQ(exitCode, 0) << "the one that ran";
    }
  }
}

// An updater that has ended but is not yet reaped by its parent runs nothing
// and does not keep a new one from running.
TEST_F(UpdateRunTest, AnExitedUpdaterDoesNotCount) {
  PrepareInstall(nullptr, ENGLISH);
  test_support::TempDir elsewhere;
  ChildProcess zombie;
  ASSERT_TRUE(test_support::StartSleeperNamed(zombie, elsewhere.path(), "Update.exe", 0));
  ASSERT_TRUE(link_test::WaitFor([&] {
    std::ifstream stat("/proc/" + std::to_string(zombie.pid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find("(Update.exe) Z") != std::string::npos;
  }, 5000)) << "the exited sleeper is not a zombie named Update.exe";

  StartUpdater();
  ExpectWindowSettlesOn({TextsForLanguage(ENGLISH).connecting, 0, ENGLISH}, 10000);
  CloseAndExpectExitZero();
}

// The vendor's release path, whole: scripts/release makes the release of an
// application with the dev signing key straight into the local store's
// folder (with the delta from the installed version, or without), the
// reference server announces it with the size figure the script printed,
// and Update.exe installs it from its language's bucket: by the delta alone
// when there is one.
struct ReleaseCase {
  const char* name;
  uint32_t language;
  const char* bucket;
  bool withDelta;
};

class ReleasedVersionTest : public UpdateRunTest, public ::testing::WithParamInterface<ReleaseCase> {
protected:
  // Runs scripts/release as a vendor would; the size figure it printed for
  // the version notice, or "" when it failed.
  // With `oldApplication` given, the delta from it as `oldVersion` too.
  std::string Release(const std::string& application, const std::string& version,
                      const std::string& oldApplication = "", const std::string& oldVersion = "") {
    std::string printed = scratch / "release.out";
    ChildProcess script;
    int code = -1;
    std::vector<std::string> arguments = {std::string(test_config::kSourceDir) + "/scripts/release",
                                          "--signing-key", test_config::kDevPackageSigningKeyFile,
                                          "--public-key", build_settings::kPackagePublicKey,
                                          "--pack-tool", Bin("quorvel-pack")};
    if (!oldApplication.empty()) arguments.insert(arguments.end(), {"--from", oldApplication, oldVersion});
    arguments.insert(arguments.end(), {application, version, store.ObjectFolder()});
    bool ran = script.Start("/bin/bash", arguments, "", {}, printed) &&
               script.WaitForExit(120000, code);
    EXPECT_TRUE(ran && code == 0) << "scripts/release exited with " << code;
    std::vector<uint8_t> bytes = ReadFileBytes(printed);
    std::string output(bytes.begin(), bytes.end());
    const std::string label = "\nnotice size: ";
    size_t at = output.find(label);
    if (!ran || code != 0 || at == std::string::npos) {
      ADD_FAILURE() << "no notice size in: " << output;
      return "";
    }
    at += label.size();
    return output.substr(at, output.find(' ', at) - at);
  }
};

TEST_P(ReleasedVersionTest, IsInstalledFromItsLanguagesBucket) {
  const ReleaseCase& release = GetParam();
  const VersionTriple installed{1, 2, 3};
  PrepareInstall(&installed, release.language);
  std::string application = scratch / "Quorvel.exe";
  test_support::WriteFileBytes(application, newApplication);
  std::string old = scratch / "Quorvel-1.2.3.exe";
  test_support::WriteFileBytes(old, oldApplication);
  std::string size = release.withDelta ? Release(application, "1.2.4", old, "1.2.3")
                                       : Release(application, "1.2.4");
  ASSERT_FALSE(size.empty());
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", size});
  StartUpdater();

  ExpectCompletedUpdate(release.language);
  EXPECT_TRUE(SameVersion(RecordedVersion(), VersionTriple{1, 2, 4}));
  // Whatever the updater fetched (the delta or the package, and its
  // signature once it checks one) came from its language's bucket and was
  // there, but a delta the release did not make: each line reads
  // "PORT GET HOST PATH STATUS ...".
  std::vector<std::string> requests = store.RequestLog();
  ASSERT_FALSE(requests.empty());
  bool packageFetched = false;
  bool deltaFetched = false;
  for (const std::string& request : requests) {
    std::istringstream fields(request);
    std::string port, method, host, path, status;
    fields >> port >> method >> host >> path >> status;
    EXPECT_EQ(host.rfind(std::string(release.bucket) + ".localhost:", 0), 0u) << request;
    const bool delta = path.starts_with("/1/2.4.BIN.from-1.2.3");
    EXPECT_EQ(status, delta && !release.withDelta ? "404" : "200") << request;
    packageFetched = packageFetched || path == "/1/2.4.BIN";
    deltaFetched = deltaFetched || (path == "/1/2.4.BIN.from-1.2.3" && status == "200");
  }
  EXPECT_EQ(packageFetched, !release.withDelta) << "a delta spares the package";
  EXPECT_EQ(deltaFetched, release.withDelta);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ReleasedVersionTest,
    ::testing::Values(ReleaseCase{"English", ENGLISH, test_support::BUCKET_OTHER, false},
                      ReleaseCase{"Chinese", LANGUAGE_CHINESE, test_support::BUCKET_CHINESE, false},
                      ReleaseCase{"EnglishByDelta", ENGLISH, test_support::BUCKET_OTHER, true},
                      ReleaseCase{"ChineseByDelta", LANGUAGE_CHINESE, test_support::BUCKET_CHINESE, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
