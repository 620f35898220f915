/*
 * Whole update runs of the Windows Update.exe under Wine, driven from Linux:
 * the reference update server and the local object store are the Linux
 * programs of this build, on the fixed ports Update.exe knows, and
 * Update.exe runs in the Windows build's Wine prefix on the sandbox's X
 * display. Run inside that sandbox (scripts/test-windows does), which gives
 * the run its own network, the store's host names and its own wineserver:
 *
 *   QUORVEL_WINDOWS_BUILD_DIR=build-windows \
 *     build-windows/wine-sandbox --display -- build/tests/update_run_wine_tests
 *
 * Services are started here, not by a Windows program: a Windows program
 * never learns the exit status of a Linux one. Each case compares the whole
 * client area of Update.exe's window with the frame the Windows build's own
 * kit draws for the same state (frame_reference.exe: text is rasterised by
 * the system, so the reference comes from the same system), closes the
 * window the way a user does, and checks the exit code and the folder.
 */
// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "core/texts.h"
#include "link_test_support.h"
#include "settings/settings_block.h"
#include "support/object_store.h"
#include "support/signed_packages.h"
#include "install_settings.h"
#include "support/test_support.h"
#include "test_config.h"
#include "ui/progress_window.h"

namespace {

using test_support::ChildProcess;
using test_support::LocalObjectStore;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t UPDATE_SERVER_PORT = 9910;  // fixed in Update.exe
constexpr uint16_t ADDRESS_PAGE_PORT = test_config::kAddressPagePort;
constexpr uint32_t ENGLISH = 9;
constexpr char CHINESE_LOCALE[] = "LC_ALL=zh_CN.UTF-8";
constexpr char ENGLISH_LOCALE[] = "LC_ALL=C.UTF-8";
constexpr uint16_t PROXY_PORT = 3128;  // the sandbox's own loopback
constexpr char INTERNET_SETTINGS_KEY[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr char CONNECTIONS_KEY[] =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
// A cold Wine start in a new sandbox takes up to 14 s on a loaded machine.
constexpr int WINDOW_TIMEOUT_MS = 60000;

std::string WindowsBuild() {
  const char* folder = std::getenv("QUORVEL_WINDOWS_BUILD_DIR");
  return folder != nullptr ? folder : std::string(test_config::kSourceDir) + "/build-windows";
}
std::string WineRun() { return WindowsBuild() + "/wine-run"; }
std::string LinuxTool(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }
std::string WindowsProgram(const std::string& path) { return WindowsBuild() + "/" + path; }

// Runs a program to its end; true when it exits with 0.
bool RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
         const std::vector<std::string>& environment = {}) {
  ChildProcess child;
  int code = -1;
  return child.Start(program, arguments, "", environment) && child.WaitForExit(120000, code) && code == 0;
}

// A Windows program of the build under Wine, to its end.
bool RunWindowsToEnd(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {}) {
  std::vector<std::string> all = {WindowsProgram(program)};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunToEnd(WineRun(), all, environment);
}

Bytes ExecutableBytes(size_t size, uint8_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (i % 7 == 0) ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(i / 97);
  }
  return bytes;
}

uint32_t WordAt(const Bytes& bytes, size_t offset) {
  const uint8_t* p = bytes.data() + offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A 500 x 200 client area, row by row, 0xRRGGBB.
using Frame = std::vector<uint32_t>;

bool ReadPpm(const std::string& path, Frame& frame) {
  Bytes bytes = ReadFileBytes(path);
  const std::string header = "P6\n" + std::to_string(WINDOW_WIDTH) + " " + std::to_string(WINDOW_HEIGHT) + "\n255\n";
  if (bytes.size() != header.size() + 3u * WINDOW_WIDTH * WINDOW_HEIGHT ||
      std::string(bytes.begin(), bytes.begin() + static_cast<long>(header.size())) != header) {
    return false;
  }
  frame.clear();
  for (size_t at = header.size(); at < bytes.size(); at += 3) {
    frame.push_back(uint32_t{bytes[at]} << 16 | uint32_t{bytes[at + 1]} << 8 | bytes[at + 2]);
  }
  return true;
}

// What Update.exe's window must show for a state: the Windows kit's frame.
struct ExpectedWindow {
  std::string messageText;  // bytes as UpdateState holds them
  int count = 0;
  uint32_t language = ENGLISH;
};

// Windows come and go while the tree is searched (the reference program's
// window closes as Update.exe's opens); asking about a gone one is no fault.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// True while a process of that name runs: Wine names its processes after
// their executables.
bool ProcessNamedRuns(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (comm && std::getline(comm, line) && line == name) return true;
  }
  return false;
}

bool SameVersion(const VersionTriple& a, const VersionTriple& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

class WineUpdateRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    XSetErrorHandler(IgnoreXErrors);
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "run inside the sandbox with a display (wine-sandbox --display)";
    ASSERT_TRUE(std::filesystem::exists(WindowsProgram("bin/Update.exe"))) << "build the windows preset first";
    // Update.exe refuses to run beside another copy, and the Wine process of
    // an earlier test's copy may take a moment to go after its exit.
    ASSERT_TRUE(link_test::WaitFor([] { return !ProcessNamedRuns("Update.exe"); }, WINDOW_TIMEOUT_MS))
        << "an Update.exe of an earlier test still runs";
    ASSERT_TRUE(NoKeyHeld()) << "a key is held down on the display since an earlier test";
  }
  void TearDown() override {
    for (ChildProcess* process : {&updater, &secondUpdater}) {
      process->Signal(9);
    }
    if (userProxySet) ForgetUserProxy();
    if (display != nullptr) XCloseDisplay(display);
  }

  std::string Installed(const std::string& name) const { return install / name; }

  void PrepareInstall(const VersionTriple& version, uint32_t language) {
    WriteFileBytes(Installed("Quorvel.exe"), oldApplication);
    WriteFileBytes(scratch / "settings.bin", e2e::SettingsPlaintext(version, language));
    ASSERT_TRUE(RunToEnd(LinuxTool("quorvel-settings"), {"encrypt", scratch / "settings.bin", Installed("config.cfg")}));
  }

  Bytes NewPackage() {
    WriteFileBytes(scratch / "new.exe", newApplication);
    EXPECT_TRUE(RunToEnd(LinuxTool("quorvel-pack"), {"pack", scratch / "new.exe", scratch / "new.BIN"}));
    return ReadFileBytes(scratch / "new.BIN");
  }

  // The new package with its signature, as the vendor publishes it: the
  // Windows Update.exe of the dev build checks it with CNG.
  void PublishNewPackage(const char* bucket, const std::string& key, const std::string& version) {
    test_support::PublishPackage(store, bucket, key, NewPackage(), version, true);
  }
  void PublishPackageTo(LocalObjectStore& other) {
    test_support::PublishPackage(other, test_support::BUCKET_OTHER, "1/2.4.BIN", NewPackage(), "1.2.4", true);
  }

  // The reference frame for `expected`, drawn by the Windows build under
  // Wine before Update.exe opens its own window (both have the same title).
  Frame ReferenceFrame(const ExpectedWindow& expected) {
    const std::string text = scratch / "reference-text.bin";
    WriteFileBytes(text, Bytes(expected.messageText.begin(), expected.messageText.end()));
    const std::string ppm = scratch / "reference.ppm";
    Frame frame;
    EXPECT_TRUE(RunWindowsToEnd("tests/frame_reference.exe", {std::to_string(expected.language),
                                                         std::to_string(expected.count), text, ppm}));
    EXPECT_TRUE(ReadPpm(ppm, frame)) << "no reference frame";
    // Its window must be gone before Update.exe's is looked for by title.
    EXPECT_TRUE(link_test::WaitFor([&] { return !FindUpdaterWindow(DefaultRootWindow(display), 0); }, 10000))
        << "the reference program's window stayed";
    return frame;
  }

  void StartUpdateServer(const std::vector<std::string>& arguments) {
    ASSERT_TRUE(updateServer.Start(arguments, UPDATE_SERVER_PORT, ADDRESS_PAGE_PORT));
  }

  void StartUpdater(const char* locale = ENGLISH_LOCALE) {
    ASSERT_TRUE(updater.Start(WineRun(), {WindowsProgram(updaterProgram)}, install.path(), {locale},
                              scratch / "updater.out"));
    ASSERT_TRUE(link_test::WaitFor([&] { return FindUpdaterWindow(DefaultRootWindow(display), 0); },
                                   WINDOW_TIMEOUT_MS))
        << "no window";
  }

  // The mapped top-level window titled like Update.exe's.
  bool FindUpdaterWindow(Window parent, int depth) {
    Window root = 0, unused = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (depth > 3 || !XQueryTree(display, parent, &root, &unused, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        found = std::string(name) == WINDOW_TITLE && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable;
        XFree(name);
      }
      if (found) {
        window = children[i];
      } else {
        found = FindUpdaterWindow(children[i], depth + 1);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The client area: Wine draws the caption and border itself inside the
  // X window (the prefix's windows are not managed), border on three sides.
  bool ClientOrigin(int& left, int& top) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < WINDOW_WIDTH) return false;
    left = (attributes.width - WINDOW_WIDTH) / 2;
    top = attributes.height - WINDOW_HEIGHT - left;
    return top >= 0;
  }

  Frame ReadClientArea() {
    Frame frame;
    int left = 0, top = 0;
    if (!ClientOrigin(left, top)) return frame;
    XImage* image = XGetImage(display, window, left, top, WINDOW_WIDTH, WINDOW_HEIGHT, AllPlanes, ZPixmap);
    if (image == nullptr) return frame;
    for (int y = 0; y < WINDOW_HEIGHT; ++y) {
      for (int x = 0; x < WINDOW_WIDTH; ++x) {
        frame.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
      }
    }
    XDestroyImage(image);
    return frame;
  }

  void ExpectWindowSettlesOn(const Frame& want, int timeoutMs) {
    ASSERT_EQ(want.size(), size_t{WINDOW_WIDTH} * WINDOW_HEIGHT);
    Frame seen;
    bool matched = link_test::WaitFor([&] { return (seen = ReadClientArea()) == want; }, timeoutMs);
    if (!matched && seen.size() == want.size()) {
      size_t differing = 0;
      for (size_t i = 0; i < want.size(); ++i) differing += seen[i] != want[i];
      ADD_FAILURE() << differing << " pixels differ from the reference frame";
    } else if (!matched) {
      ADD_FAILURE() << "the window's client area could not be read" << UpdaterState();
    }
  }

  // Whether Update.exe still runs, for a window that is gone: an exit with 0
  // is a close (the window's, or a key press that reached it), anything else
  // a crash or a kill.
  std::string UpdaterState() {
    int exitCode = -1;
    if (!updater.WaitForExit(0, exitCode)) return " (Update.exe still runs)";
    return " (Update.exe has ended with exit code " + std::to_string(exitCode) + ")";
  }

  void ExpectExitZero(ChildProcess& process) {
    int exitCode = -1;
    ASSERT_TRUE(process.WaitForExit(20000, exitCode)) << "still running after the close";
    EXPECT_EQ(exitCode, 0);
  }

  // Alt+F4 on the window, as a user closes it from the keyboard: the window
  // is given the input focus, then the keys are pressed and released on the
  // display itself (XTEST), as a keyboard does. Never "key --window": xdotool
  // then presses through XTEST while the window has the focus but, once a
  // quick close has taken the window away, sends the releases to the gone
  // window, fails, and leaves Alt and F4 held down on the display. The X
  // server then repeats F4 with Alt held into whichever window gets the focus
  // next: the next test's Update.exe, closed in the middle of its run. What
  // counts is the exit; a user's second press is allowed and reported.
  void CloseWithAltF4() {
    RunToEnd("/usr/bin/xdotool", {"windowfocus", "--sync", std::to_string(window)});
    RunToEnd("/usr/bin/xdotool", {"key", "alt+F4"});
    int exitCode = -1;
    if (!updater.WaitForExit(5000, exitCode)) {
      std::printf("Alt+F4 pressed a second time: the first did not close the window\n");
      RecordProperty("alt_f4_presses", 2);
      RunToEnd("/usr/bin/xdotool", {"windowfocus", "--sync", std::to_string(window)});
      RunToEnd("/usr/bin/xdotool", {"key", "alt+F4"});
      ExpectExitZero(updater);
      return;
    }
    EXPECT_EQ(exitCode, 0);
  }

  // True when no key is held down on the display: a key left held by an
  // earlier test would be repeated into this test's window.
  bool NoKeyHeld() {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (char byte : keys) {
      if (byte != 0) return false;
    }
    return true;
  }

  // A click on the caption's close box, which Wine draws at the caption's
  // right end (the rightmost of the three boxes).
  void CloseWithTheCloseBox() {
    int left = 0, top = 0;
    ASSERT_TRUE(ClientOrigin(left, top));
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    const int x = attributes.width - left - top / 2;
    const int y = left + (top - left) / 2;
    ASSERT_TRUE(RunToEnd("/usr/bin/xdotool", {"mousemove", "--window", std::to_string(window), std::to_string(x),
                                         std::to_string(y), "click", "1"}));
    ExpectExitZero(updater);
  }

  // The local proxy of tests/support, on PROXY_PORT, logging to proxy.log.
  void StartProxy(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {std::string(test_config::kSourceDir) + "/tests/support/connect_proxy.py",
                                          "--port", std::to_string(PROXY_PORT), "--log", scratch / "proxy.log",
                                          "--ready-file", scratch / "proxy.ready"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ASSERT_TRUE(proxy.Start("/usr/bin/python3", arguments));
    ASSERT_TRUE(link_test::WaitFor([&] { return std::filesystem::exists(scratch / "proxy.ready"); }, 20000))
        << "the proxy did not start";
  }

  std::vector<std::string> ProxyLog() {
    std::vector<std::string> lines;
    std::ifstream log(scratch / "proxy.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  // The user's Internet settings, as the Internet Options dialog writes them
  // in the prefix's registry: WinINet's values, and the connection blob that
  // WinHTTP's WinHttpGetIEProxyConfigForCurrentUser reads (a version word,
  // a counter, the flags, then the proxy, its bypass list and the PAC
  // script's address, each as a length and its bytes).
  void SetUserProxy(const std::string& proxyServer, const std::string& pacUrl) {
    const uint32_t PROXY_NAMED = 2, PROXY_PAC = 4;
    Bytes blob;
    auto word = [&blob](uint32_t value) {
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    auto text = [&](const std::string& value) {
      word(static_cast<uint32_t>(value.size()));
      blob.insert(blob.end(), value.begin(), value.end());
    };
    word(0x46);
    word(0);
    word((proxyServer.empty() ? 0 : PROXY_NAMED) | (pacUrl.empty() ? 0 : PROXY_PAC));
    text(proxyServer);
    text("");
    text(pacUrl);
    blob.resize(blob.size() + 32, 0);
    std::string hex;
    for (uint8_t byte : blob) {
      const char digits[] = "0123456789ABCDEF";
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    userProxySet = true;
    ASSERT_TRUE(Reg({"add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", hex, "/f"}));
    ASSERT_TRUE(Reg({"add", INTERNET_SETTINGS_KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d",
                     proxyServer.empty() ? "0" : "1", "/f"}));
    if (!proxyServer.empty()) {
      ASSERT_TRUE(Reg({"add", INTERNET_SETTINGS_KEY, "/v", "ProxyServer", "/t", "REG_SZ", "/d", proxyServer, "/f"}));
    }
    if (!pacUrl.empty()) {
      ASSERT_TRUE(Reg({"add", INTERNET_SETTINGS_KEY, "/v", "AutoConfigURL", "/t", "REG_SZ", "/d", pacUrl, "/f"}));
    }
  }

  // Every test of a shard runs on one prefix: the next one finds no proxy.
  void ForgetUserProxy() {
    Reg({"delete", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/f"});
    for (const char* value : {"ProxyEnable", "ProxyServer", "AutoConfigURL"}) {
      Reg({"delete", INTERNET_SETTINGS_KEY, "/v", value, "/f"});
    }
    userProxySet = false;
  }

  static bool Reg(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"reg"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunToEnd(WineRun(), all);
  }

  VersionTriple RecordedVersion(uint32_t* language = nullptr) {
    const std::string plain = scratch / "recorded.bin";
    EXPECT_TRUE(RunToEnd(LinuxTool("quorvel-settings"), {"decrypt", Installed("config.cfg"), plain}))
        << "the Linux tool reads what the Windows Update.exe wrote";
    Bytes block = ReadFileBytes(plain);
    if (block.size() != SETTINGS_BLOCK_SIZE) return {};
    if (language != nullptr) *language = WordAt(block, SETTINGS_LANGUAGE_OFFSET);
    return {WordAt(block, SETTINGS_MAJOR_OFFSET), WordAt(block, SETTINGS_MINOR_OFFSET),
            WordAt(block, SETTINGS_PATCH_OFFSET)};
  }

  void ExpectNoWorkFiles() {
    for (const std::string& name : test_support::ListFolder(install.path())) {
      EXPECT_EQ(name.find(".BIN"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      EXPECT_EQ(name.find(".pending"), std::string::npos) << name;
    }
  }

  // The update to `version` is in place: the new Quorvel.exe, the old one as
  // prev, no work file left, the version recorded.
  void ExpectUpdatedTo(const VersionTriple& version) {
    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
    EXPECT_EQ(ReadFileBytes(Installed("prev")), oldApplication);
    ExpectNoWorkFiles();
    EXPECT_TRUE(SameVersion(RecordedVersion(), version));
  }

  TempDir install;
  TempDir scratch;
  // bin/unchecked/Update.exe for what only a build without a signing key does.
  std::string updaterProgram = "bin/Update.exe";
  Display* display = nullptr;
  Window window = 0;
  link_test::ReferenceServer updateServer;
  LocalObjectStore store;
  ChildProcess proxy;
  bool userProxySet = false;
  ChildProcess updater;        // last: stopped before the services go
  ChildProcess secondUpdater;
  const Bytes oldApplication = ExecutableBytes(150000, 1);
  const Bytes newApplication = ExecutableBytes(300000, 2);
};

TEST_F(WineUpdateRunTest, NewerVersionIsDownloadedInstalledWithPrevKeptAndRecorded) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  PublishNewPackage(test_support::BUCKET_OTHER, "1/2.4.BIN", "1.2.4");
  const Frame completed = ReferenceFrame({TextsForLanguage(ENGLISH).updateCompleted, 100, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn(completed, 60000);
  CloseWithTheCloseBox();
  ExpectUpdatedTo({1, 2, 4});
  EXPECT_EQ(store.RequestLog().size(), 3u) << "the delta's signature (none), then the package's and the package";
  std::vector<std::string> requests = test_support::PackageRequests(store.RequestLog());
  ASSERT_EQ(requests.size(), 1u) << "one signed GetObject, verified before it went out or not at all";
  EXPECT_NE(requests[0].find("update-en-1.localhost"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("/1/2.4.BIN 200"), std::string::npos) << requests[0];
}

TEST_F(WineUpdateRunTest, ChineseRunDrawsRealGlyphsAndUsesTheChineseBucket) {
  PrepareInstall({3, 1, 6}, LANGUAGE_CHINESE);
  PublishNewPackage(test_support::BUCKET_CHINESE, "3/1.7.BIN", "3.1.7");
  const Frame completed =
      ReferenceFrame({TextsForLanguage(LANGUAGE_CHINESE).updateCompleted, 100, LANGUAGE_CHINESE});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "3.1.7", "--size", "300"});
  StartUpdater(CHINESE_LOCALE);

  ExpectWindowSettlesOn(completed, 60000);
  // Kept for people to look at: the glyphs are real, not boxes.
  if (const char* shots = std::getenv("QUORVEL_WINE_SCREENSHOTS")) {
    RunToEnd("/usr/bin/import", {"-window", std::to_string(window), std::string(shots) + "/update-run-zh.png"});
  }
  CloseWithAltF4();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
  uint32_t language = 0;
  EXPECT_TRUE(SameVersion(RecordedVersion(&language), {3, 1, 7}));
  EXPECT_EQ(language, LANGUAGE_CHINESE);
  std::vector<std::string> requests = test_support::PackageRequests(store.RequestLog());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("tandrel-update-1.localhost"), std::string::npos) << requests[0];
}

TEST_F(WineUpdateRunTest, AMissingObjectLeavesEverythingAsItWas) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  const Frame failed = ReferenceFrame({TextsForLanguage(ENGLISH).downloadFailed, 99, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn(failed, 60000);
  CloseWithAltF4();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  EXPECT_FALSE(std::filesystem::exists(Installed("prev")));
  ExpectNoWorkFiles();
  EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 3})) << "a failed update is not recorded as installed";
  std::vector<std::string> requests = store.RequestLog();
  ASSERT_EQ(requests.size(), 2u) << "no delta nor package is asked for without its signature";
  EXPECT_NE(requests[0].find("/1/2.4.BIN.from-1.2.3.sig 404"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("/1/2.4.BIN.sig 404"), std::string::npos) << requests[1];
}

// CNG's check refuses a package changed after it was signed.
TEST_F(WineUpdateRunTest, ATamperedPackageIsNotInstalled) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  Bytes package = NewPackage();
  store.PutObject(test_support::BUCKET_OTHER, "1/2.4.BIN.sig", test_support::SignPackage(package, "1.2.4"));
  package[package.size() / 2] ^= 0x01;
  store.PutObject(test_support::BUCKET_OTHER, "1/2.4.BIN", package);
  const Frame failed = ReferenceFrame({TextsForLanguage(ENGLISH).downloadFailed, 99, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn(failed, 60000);
  CloseWithAltF4();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  EXPECT_FALSE(std::filesystem::exists(Installed("prev")));
  ExpectNoWorkFiles();
  EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 3}));
}

// The delta from the installed version, applied by the Windows build's own
// apply step, signature checked with CNG: the package is never asked for.
TEST_F(WineUpdateRunTest, ADeltaUpdateFetchesOnlyTheDelta) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  PublishNewPackage(test_support::BUCKET_OTHER, "1/2.4.BIN", "1.2.4");
  const Bytes delta = test_support::MakeDelta(oldApplication, "1.2.3", newApplication, "1.2.4");
  ASSERT_FALSE(delta.empty());
  test_support::PublishDelta(store, test_support::BUCKET_OTHER, "1/2.4.BIN.from-1.2.3", delta, true);
  const Frame completed = ReferenceFrame({TextsForLanguage(ENGLISH).updateCompleted, 100, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn(completed, 60000);
  CloseWithAltF4();
  ExpectUpdatedTo({1, 2, 4});
  const std::vector<std::string> requests = store.RequestLog();
  ASSERT_EQ(requests.size(), 2u) << "the delta's signature, then the delta; never the package";
  EXPECT_NE(requests[0].find("/1/2.4.BIN.from-1.2.3.sig 200"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("/1/2.4.BIN.from-1.2.3 200"), std::string::npos) << requests[1];
}

// A delta changed after it was signed is refused by CNG's check, and the
// run installs the whole package instead, showing nothing of the delta.
TEST_F(WineUpdateRunTest, ATamperedDeltaFallsBackToThePackage) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  PublishNewPackage(test_support::BUCKET_OTHER, "1/2.4.BIN", "1.2.4");
  Bytes delta = test_support::MakeDelta(oldApplication, "1.2.3", newApplication, "1.2.4");
  ASSERT_FALSE(delta.empty());
  store.PutObject(test_support::BUCKET_OTHER, "1/2.4.BIN.from-1.2.3.sig", test_support::SignDelta(delta));
  delta[delta.size() / 2] ^= 0x01;
  store.PutObject(test_support::BUCKET_OTHER, "1/2.4.BIN.from-1.2.3", delta);
  const Frame completed = ReferenceFrame({TextsForLanguage(ENGLISH).updateCompleted, 100, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn(completed, 60000);
  CloseWithAltF4();
  ExpectUpdatedTo({1, 2, 4});
  std::vector<std::string> requests = test_support::PackageRequests(store.RequestLog());
  ASSERT_EQ(requests.size(), 1u) << "the whole package, in the same run";
  EXPECT_NE(requests[0].find("/1/2.4.BIN 200"), std::string::npos) << requests[0];
}

// A push carries no signature: refused, and none of it written.
TEST_F(WineUpdateRunTest, APushIsRefusedWhereSignaturesAreChecked) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  WriteFileBytes(scratch / "pushed.exe", newApplication);
  const Frame failed = ReferenceFrame({TextsForLanguage(ENGLISH).downloadFailed, 99, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--push", scratch / "pushed.exe"});
  StartUpdater();

  ExpectWindowSettlesOn(failed, 60000);
  CloseWithAltF4();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  ExpectNoWorkFiles();
  EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 3}));
}

TEST_F(WineUpdateRunTest, PushedExecutableIsInstalledWithoutADownload) {
  updaterProgram = "bin/unchecked/Update.exe";  // a build without a signing key
  PrepareInstall({1, 2, 3}, ENGLISH);
  WriteFileBytes(scratch / "pushed.exe", newApplication);
  const Frame completed = ReferenceFrame({TextsForLanguage(ENGLISH).updateCompleted, 100, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--push", scratch / "pushed.exe"});
  StartUpdater();

  ExpectWindowSettlesOn(completed, 60000);
  CloseWithAltF4();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
  EXPECT_EQ(ReadFileBytes(Installed("prev")), oldApplication);
  ExpectNoWorkFiles();
  EXPECT_TRUE(store.RequestLog().empty());
  EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 3})) << "a push carries no version";
}

// Behind a proxy that the user's Internet settings name (the proxy itself,
// or a PAC script that names it), the package download goes through it: two
// tunnels, the signature's and the package's, to the store's own host. The
// tunnel is blind, so the store's certificate is still checked end to end: a
// proxy that hands the tunnel to a server of another CA gets nothing
// installed.
struct ProxyCase {
  const char* name;
  const char* proxyServer;  // the named proxy of the settings; "" for none
  bool pacScript;           // the settings name the proxy's PAC script
  bool intercepting;        // the proxy tunnels to a store of an untrusted CA
};
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class WineProxyTest : public WineUpdateRunTest, public testing::WithParamInterface<ProxyCase> {};

TEST_P(WineProxyTest, TheDownloadGoesThroughTheUsersProxy) {
  const ProxyCase& row = GetParam();
  PrepareInstall({1, 2, 3}, ENGLISH);
  PublishNewPackage(test_support::BUCKET_OTHER, "1/2.4.BIN", "1.2.4");
  const Frame completed = ReferenceFrame({TextsForLanguage(ENGLISH).updateCompleted, 100, ENGLISH});
  const Frame failed = ReferenceFrame({TextsForLanguage(ENGLISH).downloadFailed, 99, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  LocalObjectStore impostor;
  std::vector<std::string> proxyArguments;
  if (row.intercepting) {
    PublishPackageTo(impostor);
    ASSERT_TRUE(impostor.Start({.pkiDir = test_config::kUntrustedPkiDir}));
    proxyArguments = {"--tunnel-to", "127.0.0.1:" + std::to_string(impostor.PortOther())};
  }
  StartProxy(proxyArguments);
  SetUserProxy(row.proxyServer,
               row.pacScript ? "http://127.0.0.1:" + std::to_string(PROXY_PORT) + "/proxy.pac" : "");
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn(row.intercepting ? failed : completed, 60000);
  CloseWithAltF4();
  // The tunnels close with Update.exe; each is logged with the bytes it
  // carried to the client. (The signature and the package may share one.)
  const std::string tunnel = "CONNECT update-en-1.localhost:9443";
  uint64_t carried = 0;
  std::vector<std::string> log;
  EXPECT_TRUE(link_test::WaitFor([&] {
    log = ProxyLog();
    const auto tunnels = std::count(log.begin(), log.end(), tunnel);
    carried = 0;
    long closed = 0;
    for (const std::string& line : log) {
      unsigned long long bytes = 0;
      if (std::sscanf(line.c_str(), "CLOSED update-en-1.localhost:9443 %llu", &bytes) == 1) {
        carried += bytes;
        ++closed;
      }
    }
    return tunnels >= 1 && closed == tunnels;
  }, 10000)) << "no tunnel to the store, or one still open";
  if (row.pacScript) {
    EXPECT_NE(std::find(log.begin(), log.end(), "PAC /proxy.pac"), log.end()) << "the PAC script was not fetched";
  }
  if (row.intercepting) {
    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
    EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 3}));
    // WinHTTP shows the certificate only once a request has gone out: the
    // delta's signature request, then the package's, each refused unread.
    EXPECT_TRUE(impostor.RequestLog().size() <= 2u) << "at most the two signed signature requests reached it";
  } else {
    EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
    EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 4}));
    EXPECT_EQ(test_support::PackageRequests(store.RequestLog()).size(), 1u);
    EXPECT_GE(carried, NewPackage().size()) << "the package did not come through the proxy";
  }
  ExpectNoWorkFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, WineProxyTest,
    testing::ValuesIn(std::vector<ProxyCase>{
        {"NamedProxy", "127.0.0.1:3128", false, false},
        // A named proxy where nothing listens: only the script's answer works.
        {"PacScriptBeforeTheNamedProxy", "127.0.0.1:1", true, false},
        {"InterceptingProxyIsRefused", "127.0.0.1:3128", false, true},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A server that takes the hello and says nothing more holds the run only
// until the verdict's deadline (the dev build's 20 s): the failure text over
// an empty bar, nothing fetched or installed, the settings saved, and the
// window closes at once.
TEST_F(WineUpdateRunTest, ASilentServerEndsTheRunAtTheVerdictDeadline) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  const Frame failed = ReferenceFrame({TextsForLanguage(ENGLISH).downloadFailed, 0, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  WriteFileBytes(scratch / "nothing.bin", {});
  StartUpdateServer({"--script", scratch / "nothing.bin", "--after-script", "keep"});
  const auto start = std::chrono::steady_clock::now();
  StartUpdater();

  ExpectWindowSettlesOn(failed, static_cast<int>(build_settings::kVerdictDeadlineSeconds) * 1000 + 60000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(build_settings::kVerdictDeadlineSeconds));
  CloseWithAltF4();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), oldApplication);
  EXPECT_FALSE(std::filesystem::exists(Installed("prev")));
  ExpectNoWorkFiles();
  EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 3}));
  EXPECT_TRUE(store.RequestLog().empty());
}

TEST_F(WineUpdateRunTest, ASecondCopyRefusesToRunAndTouchesNothing) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  StartUpdater();  // no server: it keeps connecting
  TempDir otherInstall;
  WriteFileBytes(otherInstall / "config.cfg", {1, 2, 3});
  ASSERT_TRUE(secondUpdater.Start(WineRun(), {WindowsProgram("bin/Update.exe")}, otherInstall.path(),
                                  {ENGLISH_LOCALE}));
  int exitCode = -1;
  ASSERT_TRUE(secondUpdater.WaitForExit(30000, exitCode)) << "the second copy kept running";
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(test_support::ListFolder(otherInstall.path()), std::vector<std::string>{"config.cfg"});
  EXPECT_EQ(ReadFileBytes(otherInstall / "config.cfg"), (Bytes{1, 2, 3}));
  EXPECT_TRUE(updater.IsRunning());
  CloseWithTheCloseBox();
}

// Windows refuses to replace a running program's file: the commit moves the
// running Quorvel.exe aside, where it goes on running as prev.
TEST_F(WineUpdateRunTest, ARunningApplicationIsReplacedAndKeptAsPrev) {
  PrepareInstall({1, 2, 3}, ENGLISH);
  const Bytes runningProgram = ReadFileBytes(WindowsProgram("tests/sleeper.exe"));
  WriteFileBytes(Installed("Quorvel.exe"), runningProgram);
  ChildProcess application;
  ASSERT_TRUE(application.Start(WineRun(), {Installed("Quorvel.exe"), "300"}, install.path(), {ENGLISH_LOCALE}));
  ASSERT_TRUE(link_test::WaitFor([] { return ProcessNamedRuns("Quorvel.exe"); }, WINDOW_TIMEOUT_MS))
      << "Quorvel.exe did not start";
  PublishNewPackage(test_support::BUCKET_OTHER, "1/2.4.BIN", "1.2.4");
  const Frame completed = ReferenceFrame({TextsForLanguage(ENGLISH).updateCompleted, 100, ENGLISH});
  ASSERT_TRUE(store.Start({.fixedPorts = true}));
  StartUpdateServer({"--version", "1.2.4", "--size", "300"});
  StartUpdater();

  ExpectWindowSettlesOn(completed, 60000);
  CloseWithAltF4();
  EXPECT_EQ(ReadFileBytes(Installed("Quorvel.exe")), newApplication);
  EXPECT_EQ(ReadFileBytes(Installed("prev")), runningProgram) << "the running program is kept as prev";
  ExpectNoWorkFiles();
  EXPECT_TRUE(application.IsRunning()) << "the update never stops the application";
  EXPECT_TRUE(SameVersion(RecordedVersion(), {1, 2, 4}));
}

// config.cfg is the same file on both systems: what either build's tool
// writes, the other's reads (Update.exe's own writes are read by the Linux
// tool in every run above).
TEST_F(WineUpdateRunTest, SettingsWrittenByEitherBuildAreReadByTheOther) {
  const Bytes plain = e2e::SettingsPlaintext({7, 8, 9}, LANGUAGE_CHINESE);
  WriteFileBytes(scratch / "plain.bin", plain);
  ASSERT_TRUE(RunToEnd(LinuxTool("quorvel-settings"), {"encrypt", scratch / "plain.bin", scratch / "linux.cfg"}));
  ASSERT_TRUE(RunWindowsToEnd("bin/quorvel-settings.exe", {"decrypt", scratch / "linux.cfg", scratch / "by-windows.bin"}));
  EXPECT_EQ(ReadFileBytes(scratch / "by-windows.bin"), plain);

  ASSERT_TRUE(RunWindowsToEnd("bin/quorvel-settings.exe", {"encrypt", scratch / "plain.bin", scratch / "windows.cfg"}));
  ASSERT_TRUE(RunToEnd(LinuxTool("quorvel-settings"), {"decrypt", scratch / "windows.cfg", scratch / "by-linux.bin"}));
  EXPECT_EQ(ReadFileBytes(scratch / "by-linux.bin"), plain);
  EXPECT_NE(ReadFileBytes(scratch / "linux.cfg"), ReadFileBytes(scratch / "windows.cfg"))
      << "every write draws a new seed";
}

}  // namespace
