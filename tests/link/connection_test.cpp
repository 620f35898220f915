/*
 * The connection: whole transfers over real sockets, a peer that closes or
 * resets, and connecting with a retry once a second.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "link/connection.h"
#include "link_test_support.h"

using link_test::PatternBytes;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected pair of stream sockets; the updater side is moved off 0.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      updater = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (updater >= 0) close(updater);
    if (peer >= 0) close(peer);
  }
  int updater = -1;
  int peer = -1;
};

// Lengths around the 4096-byte slice, and a transfer many slices long.
TEST(Transfer, WholeLengthsArriveInOrderThroughSmallPieces) {
  for (int32_t length : {0, 1, 4095, 4096, 4097, 8192, 10000, 300000}) {
    SCOPED_TRACE("length " + std::to_string(length));
    SocketPair pair;
    int small = 1024;  // a peer that takes few bytes per call
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uint8_t> sent = PatternBytes(static_cast<size_t>(length), 7);
    std::vector<uint8_t> received(sent.size());
    int receiveResult = -2;
    std::thread reader([&] {
      receiveResult = RecvAll(pair.peer, received.data(), length);
    });
    EXPECT_EQ(SendAll(pair.updater, sent.data(), length), 0);
    reader.join();
    EXPECT_EQ(receiveResult, 0);
    EXPECT_EQ(received, sent);
  }
  uint8_t byte = 0;
  EXPECT_EQ(SendAll(-1, &byte, 0), 0) << "a length of 0 makes no call";
  EXPECT_EQ(RecvAll(-1, &byte, 0), 0);
}

TEST(Transfer, APeerThatClosesOrResetsFailsTheTransferWithoutKillingTheProcess) {
  // The default action of SIGPIPE would end this test program.
  SocketPair closedMidway;
  std::vector<uint8_t> half(5000, 1);
  ASSERT_EQ(write(closedMidway.peer, half.data(), half.size()), 5000);
  close(closedMidway.peer);
  closedMidway.peer = -1;
  std::vector<uint8_t> buffer(10000);
  EXPECT_EQ(RecvAll(closedMidway.updater, buffer.data(), 10000), -1);
  std::vector<uint8_t> data(100000, 2);
  EXPECT_EQ(SendAll(closedMidway.updater, data.data(), 100000), -1);
  EXPECT_EQ(SendAll(closedMidway.updater, data.data(), 1), -1);
}

// The sender closes the link while the receiver waits in a receive: that
// receive must fail at once, or the receiver would outlive the connection.
TEST(Transfer, ClosingTheSocketWakesABlockedReceive) {
  SocketPair pair;
  timeval bound{3, 0};  // should the close not wake it, the test still ends
  setsockopt(pair.updater, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::atomic<int> result{1};
  std::thread receiver([&] {
    uint8_t byte;
    result = RecvAll(pair.updater, &byte, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(result.load(), 1) << "nothing was sent, so the receive still waits";
  auto start = Clock::now();
  platform::CloseSocket(pair.updater);
  pair.updater = -1;
  receiver.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_LT(SecondsSince(start), 0.5);
}

// 0 means "no connection" to the link, so no socket may ever be 0, even when
// standard input has been closed and descriptor 0 is free.
TEST(Transfer, NoSocketIsEverZero) {
  close(0);
  platform::SocketHandle socket = platform::OpenTcpSocket();
  EXPECT_NE(socket, platform::NO_SOCKET);
  EXPECT_GT(socket, 0);
  platform::CloseSocket(socket);
}

// A listening socket on a free loopback port, opened now or later.
class LoopbackListener {
public:
  // Holds a free port, bound but not listening until Listen(): connecting
  // to it is refused meanwhile, and no other process on the machine can take
  // it (a port let go and bound again later may be given to anyone's
  // listener in between).
  LoopbackListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Address(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (fd >= 0) close(fd);
  }
  bool Listen() { return listen(fd, 4) == 0; }
  static sockaddr_in Address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  uint16_t port = 0;
  int fd = -1;
};

TEST(Connect, RetriesOnceASecondWhileNothingListens) {
  link_test::ResetLinkState();
  LoopbackListener nothing;
  auto start = Clock::now();
  EXPECT_EQ(ConnectToServer("localhost", nothing.port, 3), -1);
  double elapsed = SecondsSince(start);
  EXPECT_GE(elapsed, 1.9) << "three attempts have two pauses of a second between them";
  EXPECT_LT(elapsed, 3.5);
  EXPECT_STREQ(serverAddressText, "127.0.0.1");
  EXPECT_EQ(linkSocket.load(), platform::NO_SOCKET);
}

TEST(Connect, ANameThatDoesNotResolveIsRetriedAndNeverConnects) {
  link_test::ResetLinkState();
  auto start = Clock::now();
  EXPECT_EQ(ConnectToServer("no-such-host.invalid", UPDATE_SERVER_PORT, 2), -1);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_STREQ(serverAddressText, "") << "a failed lookup leaves the address empty";
  EXPECT_EQ(ResolveServerAddress("no-such-host.invalid"), 0);
  EXPECT_EQ(ResolveServerAddress("localhost"), 1);
  EXPECT_STREQ(serverAddressText, "127.0.0.1");
  EXPECT_EQ(ResolveServerAddress("no-such-host.invalid"), 0);
  EXPECT_STREQ(serverAddressText, "127.0.0.1") << "a failed lookup keeps the last address";
}

TEST(Connect, ConnectsWithinASecondOfTheServerComingUp) {
  link_test::ResetLinkState();
  LoopbackListener later;
  std::atomic<int> result{1};
  std::thread connecting([&] { result = ConnectToServer("localhost", later.port, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(result.load(), 1) << "still trying while the server is down";
  ASSERT_TRUE(later.Listen());
  auto up = Clock::now();
  connecting.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(SecondsSince(up), 1.5);
  platform::SocketHandle socket = linkSocket.exchange(platform::NO_SOCKET);
  EXPECT_NE(socket, platform::NO_SOCKET);
  int accepted = accept(later.fd, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  const char hello[] = "hi";
  EXPECT_EQ(SendAll(socket, hello, 2), 0);
  char echo[2];
  EXPECT_EQ(RecvAll(accepted, echo, 2), 0);
  platform::CloseSocket(socket);
  close(accepted);
}

}  // namespace
