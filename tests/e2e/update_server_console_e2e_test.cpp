/*
 * The vendor's console in a real browser (headless Chromium, driven by
 * tests/e2e/console_browser.py as a person would: real clicks, typed text),
 * on each storage engine. Three instances run on one database, updaters'
 * connections on each (a hello each, through the link), a real Update.exe
 * among them on the first instance, a day of earlier hellos behind them. The page must show the counts per instance and per
 * lane and the day's plot; a wrong token is refused and changes nothing;
 * Halt pressed on the page reaches every instance (a hello after it is told
 * "no new version" in that lane, while the other lane is still offered the
 * release); a killed instance is shown as gone. The page and its data never
 * hold the token. A page of another site under a name rebound to loopback
 * gets neither the page nor the data; a name given to the console does.
 *
 * With QUORVEL_CONSOLE_SCREENSHOT=FILE the PostgreSQL case saves the page
 * there (tests/e2e/take-console-screenshot writes docs/'s).
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/connection.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "postgres_cluster.h"
#include "profile/machine_profile.h"
#include "records/release_state.h"
#include "support/signed_packages.h"
#include "storage/open_engine.h"
#include "install_settings.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using link_test::ConnectLoopback;
using link_test::ReferenceServer;
using link_test::WaitFor;
using test_support::ChildProcess;

enum class Engine { Sqlite, Postgres };

constexpr size_t NOTICE_SIZE = 18;
constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr uint16_t UPDATE_SERVER_PORT = 9910;  // fixed in Update.exe
constexpr uint16_t ADDRESS_PAGE_PORT = 9911;
// Simulated updaters on each instance: English, Chinese. The real
// Update.exe is one more English one on the first.
constexpr int ON_INSTANCE[3][2] = {{12, 4}, {9, 3}, {6, 2}};
const char* const NAMES[3] = {"eu-west-1", "eu-west-2", "ap-east-1"};

// A machine of the field, varied the way a fleet is.
MachineProfile FieldMachine(std::mt19937& random, uint16_t language) {
  static const char* const VENDORS[] = {"GenuineIntel", "GenuineIntel", "AuthenticAMD"};
  static const uint8_t SYSTEMS[][2] = {{10, 0}, {10, 0}, {10, 0}, {6, 1}, {6, 3}};
  MachineProfile machine{};
  machine.nProcCount = 1;
  machine.nLogicalCount = 2u << (random() % 4);
  machine.nClockMHz = 2000 + 100 * static_cast<uint32_t>(random() % 20);
  machine.nMemoryMB = 2048u << (random() % 5);
  std::snprintf(machine.szPublicAddr, sizeof machine.szPublicAddr, "198.51.100.%u",
                static_cast<unsigned>(random() % 250 + 1));
  std::snprintf(machine.szCpuVendor, sizeof machine.szCpuVendor, "%s", VENDORS[random() % 3]);
  machine.byTag = PROFILE_TAG;
  const uint8_t* system = SYSTEMS[random() % 5];
  machine.byOsMajor = system[0];
  machine.byOsMinor = system[1];
  machine.wLanguage = language;
  return machine;
}

std::vector<uint8_t> HelloOf(const MachineProfile& machine) {
  std::vector<uint8_t> hello = {MSG_HELLO & 0xFF, MSG_HELLO >> 8};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&machine);
  hello.insert(hello.end(), bytes, bytes + sizeof machine);
  return hello;
}

// "M.m.p" of the notice the instance answers `machine` with, or why not.
std::string Verdict(int fd, const MachineProfile& machine) {
  std::vector<uint8_t> hello = HelloOf(machine);
  uint8_t notice[NOTICE_SIZE];
  pollfd watch{fd, POLLIN, 0};
  if (SendAll(fd, hello.data(), static_cast<int32_t>(hello.size())) != 0 ||
      poll(&watch, 1, 3000) != 1 || RecvAll(fd, notice, sizeof notice) != 0) {
    return "no answer";
  }
  auto u32 = [&](int at) {
    return std::to_string(notice[at] | notice[at + 1] << 8 | notice[at + 2] << 16 |
                          static_cast<uint32_t>(notice[at + 3]) << 24);
  };
  return u32(2) + "." + u32(6) + "." + u32(10);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  }
  return out + "\"";
}

// One step of the browser's plan: {"wait": "EXPRESSION", "timeout": S}.
std::string Step(const std::string& kind, const std::string& expression, int timeout = 10) {
  return "{\"" + kind + "\": " + Quoted(expression) + ", \"timeout\": " + std::to_string(timeout) +
         "}";
}

// Runs the browser on `url` and `steps` (JSON, the token may be in it),
// with `loopbackNames` resolved to 127.0.0.1; the line each step printed.
// The plan and the output stay in `scratch`.
std::vector<std::string> Browse(const test_support::TempDir& scratch, const std::string& url,
                                const std::string& steps,
                                const std::vector<std::string>& loopbackNames = {}) {
  std::string plan = scratch / "plan.json";
  {
    std::string names;
    for (const std::string& name : loopbackNames) {
      names += (names.empty() ? "" : ", ") + Quoted(name);
    }
    std::ofstream out(plan);
    out << "{\"url\": " << Quoted(url) << ", \"width\": 1280, \"loopback_names\": [" << names
        << "], \"steps\": [" << steps << "]}";
  }
  chmod(plan.c_str(), 0600);
  ChildProcess browser;
  int code = -1;
  std::string output = scratch / "browser.out";
  EXPECT_TRUE(browser.Start("/usr/bin/python3",
                            {std::string(test_config::kSourceDir) + "/tests/e2e/console_browser.py",
                             plan},
                            scratch.path(), {}, output));
  EXPECT_TRUE(browser.WaitForExit(90000, code));
  std::vector<std::string> values;
  std::istringstream lines(test_support::ReadFileText(output));
  for (std::string line; std::getline(lines, line);) {
    values.push_back(line);
  }
  EXPECT_EQ(code, 0) << test_support::ReadFileText(output);
  return values;
}

// The console's port, from the line its instance printed at start.
uint16_t ConsolePort(ReferenceServer& instance) {
  unsigned port = 0;
  std::istringstream lines(test_support::ReadFileText(instance.outputPath()));
  for (std::string line; std::getline(lines, line) && port == 0;) {
    std::sscanf(line.c_str(), "quorvel-update-server: console on http://127.0.0.1:%u/", &port);
  }
  return static_cast<uint16_t>(port);
}

class ConsoleInBrowser : public ::testing::TestWithParam<Engine> {
protected:
  void SetUp() override {
    if (access(CHROMIUM, X_OK) != 0) {
      GTEST_SKIP() << "needs chromium (scripts/setup --tests installs it)";
    }
    if (GetParam() == Engine::Sqlite) {
      location_ = scratch_ / "fleet.db";
    } else {
      if (link_test::PostgresCluster::ServerPrograms().empty()) {
        GTEST_SKIP() << "needs postgresql-15 (scripts/setup --tests installs it)";
      }
      std::string error;
      ASSERT_TRUE(cluster_.Start(error)) << error;
      location_ = cluster_.CreateDatabase("quorvel");
      ASSERT_FALSE(location_.empty());
    }
    std::random_device seed;
    std::mt19937 random(seed());
    for (int i = 0; i < 32; ++i) {
      token_ += "abcdefghijkmnpqrstuvwxyz23456789"[random() % 32];
    }
    std::ofstream(scratch_ / "token") << token_ << "\n";
    chmod((scratch_ / "token").c_str(), 0600);
    ASSERT_EQ(Command({"announce", "--version", "1.2.5", "--size", "1557"}), 0);
    SeedTheDay(random);
    for (int i = 0; i < 3; ++i) {
      instances_.push_back(std::make_unique<ReferenceServer>());
      std::vector<std::string> arguments = {"--database", location_, "--instance-name", NAMES[i],
                                            "--per-address-limit", "0"};
      if (i == 0) {
        arguments.insert(arguments.end(), {"--console-port", "0", "--console-token-file",
                                           scratch_ / "token"});
      }
      // The first is where Update.exe looks: the link's fixed port, the
      // address page it reads.
      ASSERT_TRUE(instances_[i]->Start(arguments, i == 0 ? UPDATE_SERVER_PORT : 0,
                                       i == 0 ? ADDRESS_PAGE_PORT : 0, true))
          << test_support::ReadFileText(instances_[i]->errorsPath());
    }
    uint16_t port = ConsolePort(*instances_[0]);
    ASSERT_NE(port, 0u) << test_support::ReadFileText(instances_[0]->outputPath());
    consoleUrl_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    ConnectTheFleet(random);
    StartRealUpdater();
  }

  void TearDown() override {
    for (int fd : open_) {
      close(fd);
    }
    updater_.Signal(SIGKILL);
  }

  // Update.exe, installed at 9.9.9 so that it is told "no new version" and
  // stays connected, sending heartbeats, while its window is open.
  void StartRealUpdater() {
    test_support::WriteFileBytes(scratch_ / "settings.bin", e2e::SettingsPlaintext({9, 9, 9}, 9));
    test_support::WriteFileBytes(install_ / "Quorvel.exe", std::vector<uint8_t>(1000, 7));
    ChildProcess encrypt;
    int code = -1;
    ASSERT_TRUE(encrypt.Start(std::string(test_config::kBinDir) + "/quorvel-settings",
                              {"encrypt", scratch_ / "settings.bin", install_ / "config.cfg"}) &&
                encrypt.WaitForExit(10000, code) && code == 0);
    ASSERT_TRUE(updater_.Start(test_support::UpdaterUnderTest(), {}, install_.path(),
                               {"SDL_VIDEODRIVER=offscreen", "ASAN_OPTIONS=detect_leaks=0"},
                               scratch_ / "updater.out"));
  }

  int Command(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--database", location_});
    ChildProcess command;
    int code = -1;
    return command.Start(std::string(test_config::kBinDir) + "/quorvel-update-server", arguments,
                         scratch_.path(), {}, scratch_ / "command.out") &&
                   command.WaitForExit(10000, code)
               ? code
               : -1;
  }

  // A day of earlier hellos, more by day than by night, for the plot.
  void SeedTheDay(std::mt19937& random) {
    std::string error;
    auto engine = OpenStorageEngine(location_, error);
    ASSERT_NE(engine, nullptr) << error;
    std::time_t now = std::time(nullptr);
    std::vector<HelloRecord> day;
    for (int hoursAgo = 1; hoursAgo < 24; ++hoursAgo) {
      int count = 40 + static_cast<int>(30 * std::sin((hoursAgo + 3) * 3.14159 / 12));
      for (int i = 0; i < count; ++i) {
        HelloRecord hello;
        // Inside the hour `hoursAgo` before this one, whatever the minute now.
        hello.receivedAt = now - now % 3600 - hoursAgo * 3600 + static_cast<std::time_t>(random() % 3600);
        hello.peerAddress = "198.51.100.9";
        MachineProfile machine = FieldMachine(random, random() % 4 == 0 ? CHINESE_LANGUAGE : 1033);
        std::memcpy(hello.profile.data(), &machine, sizeof machine);
        day.push_back(hello);
        expectedHourly_[23 - hoursAgo] += 1;
      }
    }
    ASSERT_TRUE(engine->WriteHellos(day, error)) << error;
  }

  // Real updaters' connections: each says hello and gets the release.
  void ConnectTheFleet(std::mt19937& random) {
    for (int i = 0; i < 3; ++i) {
      for (int lane = 0; lane < 2; ++lane) {
        for (int n = 0; n < ON_INSTANCE[i][lane]; ++n) {
          int fd = ConnectLoopback(instances_[i]->linkPort());
          ASSERT_GE(fd, 0);
          open_.push_back(fd);
          MachineProfile machine = FieldMachine(random, lane == 0 ? 1033 : CHINESE_LANGUAGE);
          ASSERT_EQ(Verdict(fd, machine), "1.2.5");
        }
      }
    }
  }

  // Runs the browser on the console's page; the line each step printed.
  std::vector<std::string> Browse(const std::string& steps) {
    return ::Browse(scratch_, consoleUrl_, steps);
  }

  test_support::TempDir scratch_;
  test_support::TempDir install_;
  ChildProcess updater_;
  link_test::PostgresCluster cluster_;
  std::string location_;
  std::string token_;
  std::string consoleUrl_;
  std::vector<std::unique_ptr<ReferenceServer>> instances_;
  std::vector<int> open_;
  int expectedHourly_[24] = {};
};

// The step's printed line holds `text` (its value is JSON in the line).
bool Holds(const std::vector<std::string>& lines, size_t step, const std::string& text) {
  return step < lines.size() && lines[step].find(text) != std::string::npos;
}

TEST_P(ConsoleInBrowser, ShowsTheFleetAndItsHaltReachesEveryInstance) {
  const std::string tile = "document.getElementById('connected-total').textContent";
  const std::string rows =
      "JSON.stringify([...document.querySelectorAll('#instances tr')].map(r => "
      "[r.dataset.name, r.querySelector('.en') && r.querySelector('.en').textContent, "
      "r.querySelector('.zh') && r.querySelector('.zh').textContent, r.className]))";
  const std::string bars =
      "JSON.stringify([...document.querySelectorAll('#plot rect')].map(b => +b.dataset.count))";
  const std::string badge = "document.querySelector('#lane-en .badge').dataset.state";
  const std::string page = "document.documentElement.outerHTML";
  const std::string token = "'" + token_ + "'";  // its letters need no escape in JavaScript
  std::vector<std::string> seen = Browse(
      Step("wait", tile + " === '37'", 30) + ","                                   // 0
      + Step("eval", rows) + ","                                                   // 1
      + Step("eval", bars) + ","                                                   // 2
      + Step("eval", "document.getElementById('connected-en').textContent + '/' + "
                     "document.getElementById('connected-zh').textContent") + ","  // 3
      + "{\"type\": \"#token\", \"text\": \"not-the-token-at-all\"},"            // 4
      + "{\"click\": \"#halt-en\"},"                                              // 5
      + Step("wait", "document.getElementById('outcome').textContent.includes('refused')") +
      ","                                                                          // 6
      + Step("eval", badge) + ","                                                  // 7
      + "{\"type\": \"#token\", \"text\": " + Quoted(token_) + "},"               // 8
      + "{\"click\": \"#halt-en\"},"                                              // 9
      + Step("wait", badge + " === 'halted'") + ","                                // 10
      + Step("eval", page + ".includes(" + token + ")") + ","                      // 11
      + Step("eval", "fetch('/api/state').then(r => r.text()).then(t => t.includes(" + token +
                         "))"));                                                   // 12
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_TRUE(Holds(seen, 1, R"([\"eu-west-1\",\"13\",\"4\",\"\"])")) << seen[1];
  EXPECT_TRUE(Holds(seen, 1, R"([\"eu-west-2\",\"9\",\"3\",\"\"])")) << seen[1];
  EXPECT_TRUE(Holds(seen, 1, R"([\"ap-east-1\",\"6\",\"2\",\"\"])")) << seen[1];
  // The day's hours, then this hour: the 37 connected updaters' hellos.
  std::string hourly = "[";
  for (int hour = 0; hour < 23; ++hour) {
    hourly += std::to_string(expectedHourly_[hour]) + ",";
  }
  EXPECT_TRUE(Holds(seen, 2, hourly + "37]")) << seen[2];
  EXPECT_TRUE(Holds(seen, 3, "28/9")) << seen[3];
  EXPECT_TRUE(Holds(seen, 7, "rolling")) << "a wrong token changes nothing: " << seen[7];
  EXPECT_TRUE(Holds(seen, 11, "\"value\": false")) << "the page shows the token";
  EXPECT_TRUE(Holds(seen, 12, "\"value\": false")) << "the answers hold the token";

  // Every instance now tells a new English hello "no new version"; the
  // Chinese lane still gets the release.
  std::mt19937 random(7);
  for (auto& instance : instances_) {
    EXPECT_TRUE(WaitFor([&] {
      int fd = ConnectLoopback(instance->linkPort());
      std::string english = Verdict(fd, FieldMachine(random, 1033));
      close(fd);
      return english == "0.0.0";
    }, 2000)) << "halt did not reach " << instance->linkPort();
    int fd = ConnectLoopback(instance->linkPort());
    EXPECT_EQ(Verdict(fd, FieldMachine(random, CHINESE_LANGUAGE)), "1.2.5");
    close(fd);
  }

  // An instance that dies is shown as gone, and its updaters leave the sum.
  instances_[2]->process().Signal(SIGKILL);
  std::string screenshot = scratch_ / "console.png";
  const char* wanted = std::getenv("QUORVEL_CONSOLE_SCREENSHOT");
  if (wanted != nullptr && GetParam() == Engine::Postgres) {
    screenshot = wanted;
  }
  seen = Browse(Step("wait",
                     "document.querySelector('#instances tr[data-name=\"ap-east-1\"]').className"
                     " === 'gone'",
                     20) +
                "," + Step("eval", tile) + ",{\"screenshot\": " + Quoted(screenshot) + "}");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(Holds(seen, 1, "\"value\": \"29\"")) << seen[1];
  std::ifstream png(screenshot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

// DNS rebinding as the browser meets it: a page of another site, under a
// name that now resolves to 127.0.0.1, loads the console's address and
// reads its answers from there. The console refuses whatever is sent to a
// name that is not its own, page and data alike, and serves its page to a
// name given with --console-host (a proxy's).
TEST(ConsoleUnderAnotherName, IsRefusedUnlessItIsOneOfTheConsolesNames) {
  if (access(CHROMIUM, X_OK) != 0) {
    GTEST_SKIP() << "needs chromium (scripts/setup --tests installs it)";
  }
  test_support::TempDir scratch;
  ReferenceServer instance;
  ASSERT_TRUE(instance.Start({"--version", "1.2.5", "--console-port", "0", "--console-host",
                              "console.example"},
                             0, 0, true))
      << test_support::ReadFileText(instance.errorsPath());
  uint16_t port = ConsolePort(instance);
  ASSERT_NE(port, 0u) << test_support::ReadFileText(instance.outputPath());
  int updater = ConnectLoopback(instance.linkPort());
  std::mt19937 random(3);
  ASSERT_EQ(Verdict(updater, FieldMachine(random, 1033)), "1.2.5");
  const std::vector<std::string> names = {"rebound.example", "console.example"};
  const std::string status = "performance.getEntriesByType('navigation')[0].responseStatus";
  const std::string tile = "document.getElementById('connected-total').textContent";

  std::vector<std::string> rebound = Browse(
      scratch, "http://rebound.example:" + std::to_string(port) + "/",
      Step("wait", "document.readyState === 'complete' && " + status + " > 0") + ","  // 0
          + Step("eval", status) + ","                                                // 1
          + Step("eval", "fetch('/api/state').then(r => r.status + ' ' + r.statusText)") +
          ","                                                                         // 2
          + Step("eval", "fetch('/api/state').then(r => r.text())"),                  // 3
      names);
  ASSERT_EQ(rebound.size(), 4u);
  EXPECT_TRUE(Holds(rebound, 1, "\"value\": 421")) << rebound[1];
  EXPECT_TRUE(Holds(rebound, 2, "\"value\": \"421 Misdirected Request\"")) << rebound[2];
  EXPECT_TRUE(Holds(rebound, 3, "answers only requests sent to")) << rebound[3];
  EXPECT_FALSE(Holds(rebound, 3, "instances")) << "the fleet reached the other site: " << rebound[3];

  std::vector<std::string> proxied =
      Browse(scratch, "http://console.example:" + std::to_string(port) + "/",
             Step("wait", tile + " === '1'", 30) + "," + Step("eval", status), names);
  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_TRUE(Holds(proxied, 1, "\"value\": 200")) << proxied[1];
  close(updater);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConsoleInBrowser,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) {
                           return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
