/*
 * The limits of the shipped HAProxy configuration (tools/quorvel-update-
 * server/deploy/haproxy.cfg), and how a vendor sees them: with a front-end
 * limit of a few updaters, one more than it connects and says hello, and
 * gets no answer; the statistics socket, which still answers, shows the
 * front end at its limit, and the kernel's accept queue holds the waiting
 * updaters. When an updater leaves, a waiting one is answered. And the
 * shipped drop-in's limit fits the descriptors it gives HAProxy.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "haproxy_stats.h"
#include "link/connection.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "profile/machine_profile.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using link_test::ConnectLoopback;
using link_test::WaitFor;

constexpr uint16_t FRONTEND_PORT = 9910;  // a world of its own: the updater's port is free
constexpr long UPDATERS_MAX = 8;
constexpr int WAITING = 3;
constexpr size_t NOTICE_SIZE = 18;

// Connects through HAProxy and says hello; the socket, or -1.
int SayHello(uint8_t seed) {
  int fd = ConnectLoopback(FRONTEND_PORT);
  std::vector<uint8_t> hello = {MSG_HELLO & 0xFF, MSG_HELLO >> 8};
  std::vector<uint8_t> profile(MACHINE_PROFILE_SIZE, seed);
  hello.insert(hello.end(), profile.begin(), profile.end());
  if (fd >= 0 && SendAll(fd, hello.data(), static_cast<int32_t>(hello.size())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the version notice arrives within `timeoutMs`.
bool Answered(int fd, int timeoutMs) {
  pollfd watch{fd, POLLIN, 0};
  uint8_t notice[NOTICE_SIZE];
  return poll(&watch, 1, timeoutMs) == 1 && RecvAll(fd, notice, sizeof notice) == 0;
}

class ShippedHaproxyLimits : public ::testing::Test {
protected:
  void SetUp() override {
    if (access(link_test::HAPROXY, X_OK) != 0) {
      GTEST_SKIP() << "needs haproxy (scripts/setup --tests installs it)";
    }
    ASSERT_TRUE(instance_.Start({"--version", "1.2.5", "--per-address-limit", "0"}, 0, 0, true));
    std::vector<std::string> environment = link_test::HaproxyEnvironment(
        "127.0.0.1:" + std::to_string(FRONTEND_PORT), {instance_.linkPort()}, UPDATERS_MAX,
        statsSocket_);
    ASSERT_TRUE(balancer_.Start("/bin/sh",
                                {"-c", "exec \"$0\" -db -f \"$1\" 2>haproxy.err",
                                 link_test::HAPROXY, link_test::ShippedHaproxyConfig()},
                                scratch_.path(), environment, scratch_ / "haproxy.out"));
    ASSERT_TRUE(WaitFor([&] { return link_test::HaproxyInfo(statsSocket_, "Maxconn") > 0; }, 5000))
        << test_support::ReadFileText(scratch_ / "haproxy.err");
  }

  void TearDown() override {
    for (int fd : updaters_) {
      close(fd);
    }
  }

  std::string Frontend(const std::string& field) {
    return link_test::HaproxyFrontendStat(statsSocket_, "updaters", field);
  }

  test_support::TempDir scratch_;
  std::string statsSocket_ = scratch_ / "haproxy.sock";
  link_test::ReferenceServer instance_;
  test_support::ChildProcess balancer_;
  std::vector<int> updaters_;
};

TEST_F(ShippedHaproxyLimits, UpdatersBeyondTheLimitWaitUnansweredAndTheStatisticsShowIt) {
  EXPECT_EQ(link_test::HaproxyInfo(statsSocket_, "Maxconn"), UPDATERS_MAX);
  EXPECT_EQ(Frontend("slim"), std::to_string(UPDATERS_MAX));
  for (int i = 0; i < UPDATERS_MAX; ++i) {
    updaters_.push_back(SayHello(static_cast<uint8_t>(i)));
    ASSERT_GE(updaters_.back(), 0);
    ASSERT_TRUE(Answered(updaters_.back(), 5000)) << "updater " << i << " within the limit";
  }
  std::vector<int> waiting;
  for (int i = 0; i < WAITING; ++i) {
    waiting.push_back(SayHello(static_cast<uint8_t>(100 + i)));
    ASSERT_GE(waiting.back(), 0) << "the kernel connects an updater beyond the limit";
    updaters_.push_back(waiting.back());
  }
  ASSERT_TRUE(WaitFor([&] { return link_test::AcceptQueue(FRONTEND_PORT) == WAITING; }, 5000))
      << link_test::AcceptQueue(FRONTEND_PORT) << " in the accept queue";
  // What a vendor reads on the statistics socket, which still answers: the
  // front end's sessions at its limit.
  EXPECT_EQ(Frontend("scur"), std::to_string(UPDATERS_MAX));
  EXPECT_EQ(link_test::HaproxyInfo(statsSocket_, "CurrConns"), UPDATERS_MAX);
  for (int fd : waiting) {
    EXPECT_FALSE(Answered(fd, 300)) << "an updater beyond the limit is not served";
  }

  close(updaters_.front());
  updaters_.erase(updaters_.begin());
  EXPECT_TRUE(Answered(waiting.front(), 5000)) << "a place freed goes to a waiting updater";
  EXPECT_TRUE(WaitFor([&] { return link_test::AcceptQueue(FRONTEND_PORT) == WAITING - 1; }, 5000));
}

// The drop-in gives HAProxy the descriptors its limit needs: two per
// connection, and its own; the configuration's default limit, which a
// drop-in of an earlier release leaves in force, is the drop-in's.
TEST(ShippedHaproxyDropIn, ItsLimitFitsItsDescriptors) {
  std::string deploy =
      std::string(test_config::kSourceDir) + "/tools/quorvel-update-server/deploy/";
  auto number = [](const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? std::stol(match[1]) : -1L;
  };
  std::string dropIn = test_support::ReadFileText(deploy + "haproxy-quorvel.conf");
  long updaters = number(dropIn, "\nEnvironment=QUORVEL_UPDATERS_MAX=([0-9]+)\n");
  long descriptors = number(dropIn, "\nLimitNOFILE=([0-9]+)\n");
  ASSERT_GT(updaters, 0);
  EXPECT_GE(descriptors, 2 * updaters + link_test::HAPROXY_OWN_DESCRIPTORS);
  EXPECT_EQ(number(test_support::ReadFileText(deploy + "haproxy.cfg"), "\\$\\{QUORVEL_UPDATERS_MAX-([0-9]+)\\}"),
            updaters);
}

}  // namespace
