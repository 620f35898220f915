/*
 * The update server as a vendor with many installs runs it: a PostgreSQL
 * database (a throwaway cluster), three instances on it, and HAProxy in
 * front with the shipped configuration (tools/quorvel-update-server/deploy/
 * haproxy.cfg) on the updater's fixed port. A release is announced to 50 %.
 *
 * Simulated updaters (hello, then heartbeats, as the updater sends them)
 * connect through HAProxy and each gets the verdict the rollout rule gives
 * its machine. One instance is killed: its updaters see their connection
 * end, connect again through HAProxy, reach a live instance and get the
 * same verdict; the updaters on the other instances keep their connections
 * and every heartbeat they sent is counted. A real Update.exe runs through
 * HAProxy as well and ends its run. Every hello is recorded exactly once.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/connection.h"
#include "link/protocol.h"
#include "haproxy_stats.h"
#include "link_test_support.h"
#include "postgres_cluster.h"
#include "profile/machine_profile.h"
#include "records/release_state.h"
#include "rollout/rollout_rule.h"
#include "install_settings.h"
#include "settings_saves.h"
#include "storage/open_engine.h"
#include "support/signed_packages.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using link_test::ConnectLoopback;
using link_test::ReferenceServer;
using link_test::WaitFor;
using test_support::ChildProcess;
using test_support::TempDir;

constexpr uint16_t UPDATE_SERVER_PORT = 9910;  // fixed in Update.exe
constexpr uint16_t ADDRESS_PAGE_PORT = 9911;
constexpr int UPDATERS = 60;
constexpr int INSTANCES = 3;
constexpr uint32_t HALF = FULL_ROLLOUT / 2;
constexpr auto HEARTBEAT_EVERY = std::chrono::milliseconds(250);  // faster than 1 s: a quick test
constexpr size_t NOTICE_SIZE = 18;

std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

struct SimulatedUpdater {
  std::vector<uint8_t> profile;
  std::string expected;  // the rule's verdict for this machine
  int fd = -1;
  bool moved = false;     // its instance was killed; it connected again
  uint64_t counted = 0;   // heartbeats sent that a live instance must count
  uint64_t hellos = 0;
};

std::vector<uint8_t> VariedProfile(std::mt19937& random) {
  MachineProfile machine{};
  machine.nProcCount = 1;
  machine.nLogicalCount = 2u << (random() % 4);
  machine.nClockMHz = 2000 + 100 * static_cast<uint32_t>(random() % 20);
  machine.nMemoryMB = 1024 * (4 + static_cast<uint32_t>(random() % 60));
  std::snprintf(machine.szPublicAddr, sizeof machine.szPublicAddr, "198.51.100.%u",
                static_cast<unsigned>(random() % 250 + 1));
  std::snprintf(machine.szCpuVendor, sizeof machine.szCpuVendor, "GenuineIntel");
  machine.byTag = PROFILE_TAG;
  machine.byOsMajor = 10;
  machine.wLanguage = 1033;
  std::vector<uint8_t> bytes(MACHINE_PROFILE_SIZE);
  std::memcpy(bytes.data(), &machine, bytes.size());
  return bytes;
}

// "M.m.p" of the notice the server sends within `timeoutMs`, or why not.
std::string ReadVerdict(int fd, int timeoutMs) {
  pollfd watch{fd, POLLIN, 0};
  uint8_t notice[NOTICE_SIZE];
  if (poll(&watch, 1, timeoutMs) != 1) {
    return "no answer";
  }
  if (RecvAll(fd, notice, sizeof notice) != 0) {
    return "closed";
  }
  auto u32 = [&](int at) {
    return std::to_string(notice[at] | notice[at + 1] << 8 | notice[at + 2] << 16 |
                          static_cast<uint32_t>(notice[at + 3]) << 24);
  };
  return u32(2) + "." + u32(6) + "." + u32(10);
}

// The totals line a stopped server prints: its heartbeat count.
uint64_t CountedHeartbeats(const std::string& output) {
  unsigned long long connections = 0, hellos = 0, heartbeats = 0;
  size_t at = output.rfind("quorvel-update-server: stopped;");
  if (at == std::string::npos ||
      std::sscanf(output.c_str() + at,
                  "quorvel-update-server: stopped; %llu link connections, %llu hellos recorded, "
                  "%llu heartbeats",
                  &connections, &hellos, &heartbeats) != 3) {
    return UINT64_MAX;
  }
  return heartbeats;
}

class UpdateServerCluster : public ::testing::Test {
protected:
  void SetUp() override {
    if (link_test::PostgresCluster::ServerPrograms().empty() ||
        access(link_test::HAPROXY, X_OK) != 0) {
      GTEST_SKIP() << "needs postgresql-15 and haproxy (scripts/setup installs them)";
    }
    std::string error;
    ASSERT_TRUE(database.Start(error)) << error;
    url = database.CreateDatabase("quorvel");
    ASSERT_FALSE(url.empty());
    ASSERT_EQ(Command({"announce", "--version", "1.2.5", "--size", "900", "--percent", "50"}), 0);
    for (int i = 0; i < INSTANCES; ++i) {
      instances.push_back(std::make_unique<ReferenceServer>());
      // The first serves the address page the real updater looks up.
      ASSERT_TRUE(instances[i]->Start({"--database", url, "--per-address-limit", "0"}, 0,
                                      i == 0 ? ADDRESS_PAGE_PORT : 0, true));
    }
    std::vector<uint16_t> ports;
    for (int i = 0; i < INSTANCES; ++i) {
      ports.push_back(instances[i]->linkPort());
    }
    std::vector<std::string> environment = link_test::HaproxyEnvironment(
        "127.0.0.1:" + std::to_string(UPDATE_SERVER_PORT), ports,
        link_test::HaproxyUpdatersForThisMachine(), scratch / "haproxy.sock");
    // HAProxy says on standard error when it takes an instance out or back.
    ASSERT_TRUE(balancer.Start("/bin/sh",
                               {"-c", "exec \"$0\" -db -f \"$1\" 2>haproxy.err",
                                link_test::HAPROXY, link_test::ShippedHaproxyConfig()},
                               scratch.path(), environment, scratch / "haproxy.out"));
    ASSERT_TRUE(WaitFor([] {
      int fd = ConnectLoopback(UPDATE_SERVER_PORT);
      if (fd >= 0) {
        close(fd);
      }
      return fd >= 0;
    }, 5000));
  }

  void TearDown() override { updater.Signal(SIGKILL); }

  // Whether HAProxy has every instance in service: none whose last news was
  // "is DOWN".
  bool AllInstancesUp() {
    std::istringstream lines(test_support::ReadFileText(scratch / "haproxy.err"));
    std::map<std::string, bool> up;
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find("Server update_servers/");
      if (at != std::string::npos) {
        std::string name = line.substr(at + 22, 1);
        up[name] = line.find(" is UP") != std::string::npos;
      }
    }
    return std::all_of(up.begin(), up.end(), [](const auto& entry) { return entry.second; });
  }

  int Command(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--database", url});
    ChildProcess command;
    int code = -1;
    return command.Start(Bin("quorvel-update-server"), arguments, scratch.path(), {},
                         scratch / "command.out") && command.WaitForExit(10000, code)
               ? code
               : -1;
  }

  uint64_t Recorded() {
    std::string error;
    uint64_t count = 0;
    auto engine = OpenStorageEngine(url, error);
    return engine != nullptr && engine->CountHellos(count, error) ? count : 0;
  }

  // Connects through HAProxy, says hello and reads the verdict; tries again
  // as the updater does while the connection ends before a verdict.
  void Greet(SimulatedUpdater& simulated) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string verdict;
    while (std::chrono::steady_clock::now() < deadline) {
      simulated.fd = ConnectLoopback(UPDATE_SERVER_PORT);
      std::vector<uint8_t> hello = {MSG_HELLO & 0xFF, MSG_HELLO >> 8};
      hello.insert(hello.end(), simulated.profile.begin(), simulated.profile.end());
      if (simulated.fd >= 0 &&
          SendAll(simulated.fd, hello.data(), static_cast<int32_t>(hello.size())) == 0) {
        verdict = ReadVerdict(simulated.fd, 3000);
        if (verdict != "closed" && verdict != "no answer") {
          ++simulated.hellos;
          EXPECT_EQ(verdict, simulated.expected);
          return;
        }
      }
      if (simulated.fd >= 0) {
        close(simulated.fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no verdict through HAProxy: " << verdict;
  }

  // One heartbeat from every connected updater; then notes every connection
  // that ended (its instance is gone) and greets again through HAProxy.
  int HeartbeatRound(std::vector<SimulatedUpdater>& updaters) {
    const uint8_t heartbeat[2] = {MSG_HEARTBEAT & 0xFF, MSG_HEARTBEAT >> 8};
    int moved = 0;
    for (SimulatedUpdater& simulated : updaters) {
      pollfd watch{simulated.fd, POLLIN, 0};
      uint8_t byte;
      if (poll(&watch, 1, 0) == 1 && recv(simulated.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        close(simulated.fd);
        EXPECT_FALSE(simulated.moved) << "an updater lost its connection twice";
        simulated.moved = true;
        simulated.counted = 0;  // what it sent to the killed instance died with it
        Greet(simulated);
        ++moved;
      }
      if (send(simulated.fd, heartbeat, sizeof heartbeat, MSG_NOSIGNAL) == sizeof heartbeat) {
        ++simulated.counted;
      }
    }
    return moved;
  }

  // A real Update.exe through HAProxy, installed at 9.9.9 so that whatever
  // its machine's verdict it ends with "no new version" and downloads
  // nothing. True once it ended its run and exited with 0.
  bool RunRealUpdater() {
    TempDir install;
    test_support::WriteFileBytes(scratch / "settings.bin", e2e::SettingsPlaintext({9, 9, 9}, 9));
    test_support::WriteFileBytes(install / "Quorvel.exe", std::vector<uint8_t>(1000, 7));
    ChildProcess encrypt;
    int code = -1;
    if (!encrypt.Start(Bin("quorvel-settings"),
                       {"encrypt", scratch / "settings.bin", install / "config.cfg"}) ||
        !encrypt.WaitForExit(10000, code) || code != 0) {
      return false;
    }
    e2e::SettingsSaves saves(install.path());
    if (!saves.watching() ||
        !updater.Start(test_support::UpdaterUnderTest(), {}, install.path(),
                       {"SDL_VIDEODRIVER=offscreen", "ASAN_OPTIONS=detect_leaks=0"},
                       scratch / "updater.out") ||
        !WaitFor([&] { return saves.Count() >= 2; }, 30000)) {
      return false;
    }
    updater.Signal(SIGTERM);
    return updater.WaitForExit(10000, code) && code == 0;
  }

  link_test::PostgresCluster database;
  std::string url;
  TempDir scratch;
  std::vector<std::unique_ptr<ReferenceServer>> instances;
  ChildProcess balancer;
  ChildProcess updater;
};

TEST_F(UpdateServerCluster, AKilledInstancesUpdatersMoveAndNothingIsLost) {
  // The real updater first. Then every instance is restarted on its port,
  // so that the totals the survivors print count the simulated updaters'
  // heartbeats alone, exactly.
  uint64_t hellosBefore = Recorded();
  ASSERT_TRUE(RunRealUpdater()) << test_support::ReadFileText(scratch / "updater.out");
  ASSERT_TRUE(WaitFor([&] { return Recorded() == hellosBefore + 1; }, 5000)) << Recorded();
  for (int i = 0; i < INSTANCES; ++i) {
    uint16_t port = instances[i]->linkPort();
    instances[i]->process().Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(instances[i]->process().WaitForExit(10000, code));
    instances[i] = std::make_unique<ReferenceServer>();
    ASSERT_TRUE(instances[i]->Start({"--database", url, "--per-address-limit", "0"}, port,
                                    i == 0 ? ADDRESS_PAGE_PORT : 0, true));
  }
  // A check that fell into a restart took that instance out for a moment;
  // updaters connecting then would all go to the others.
  ASSERT_TRUE(WaitFor([&] { return AllInstancesUp(); }, 5000)) << test_support::ReadFileText(scratch / "haproxy.err");
  // Each instance's descriptors with no updater connected: the fewest seen
  // over a second, so that a health check HAProxy has open at one moment
  // does not count.
  std::vector<size_t> idle(INSTANCES, SIZE_MAX);
  for (int sample = 0; sample < 10; ++sample) {
    for (int i = 0; i < INSTANCES; ++i) {
      idle[i] = std::min(idle[i], OpenDescriptors(instances[i]->process().pid()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::mt19937 random(20261216);
  std::vector<SimulatedUpdater> updaters(UPDATERS);
  Release announced;
  announced.major = 1;
  announced.minor = 2;
  announced.patch = 5;
  uint64_t releaseKey = ReleaseKey(announced);
  int chosen = 0;
  for (SimulatedUpdater& simulated : updaters) {
    simulated.profile = VariedProfile(random);
    bool gets = ChosenForRelease(simulated.profile.data(), releaseKey, HALF);
    simulated.expected = gets ? "1.2.5" : "0.0.0";
    chosen += gets ? 1 : 0;
    Greet(simulated);
  }
  EXPECT_GT(chosen, 0);
  EXPECT_LT(chosen, UPDATERS) << "at 50 % both verdicts occur";
  ASSERT_TRUE(WaitFor([&] { return Recorded() == hellosBefore + 1 + UPDATERS; }, 5000));

  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(HeartbeatRound(updaters), 0);
    std::this_thread::sleep_for(HEARTBEAT_EVERY);
  }
  instances[0]->process().Signal(SIGKILL);
  int moved = 0;
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(HEARTBEAT_EVERY);
    moved += HeartbeatRound(updaters);
  }
  EXPECT_GT(moved, 0) << "the killed instance had updaters";
  EXPECT_LT(moved, UPDATERS);

  uint64_t hellos = 0, expectedHeartbeats = 0;
  for (SimulatedUpdater& simulated : updaters) {
    hellos += simulated.hellos;
    expectedHeartbeats += simulated.counted;
    close(simulated.fd);
  }
  EXPECT_EQ(hellos, static_cast<uint64_t>(UPDATERS + moved));
  ASSERT_TRUE(WaitFor([&] { return Recorded() == hellosBefore + 1 + hellos; }, 5000)) << Recorded();

  // Once HAProxy has passed every close on, each survivor is back to its
  // descriptors without updaters and has read all it was sent; its totals
  // then count every heartbeat of its updaters.
  uint64_t counted = 0;
  for (int i = 1; i < INSTANCES; ++i) {
    pid_t pid = instances[i]->process().pid();
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors(pid) <= idle[i]; }, 5000));
    instances[i]->process().Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(instances[i]->process().WaitForExit(10000, code));
    EXPECT_EQ(code, 0);
    counted += CountedHeartbeats(test_support::ReadFileText(instances[i]->outputPath()));
  }
  EXPECT_EQ(counted, expectedHeartbeats) << "the survivors lost no heartbeat";
  EXPECT_EQ(Recorded(), hellosBefore + 1 + hellos) << "every hello once";
}

}  // namespace
