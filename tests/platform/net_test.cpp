/*
 * The platform's TCP client on every system, against the tests' own HTTP
 * server as the peer: lookups, refused connections, a receive blocked in
 * another thread that ShutDownSocket wakes (the link's receiver relies on
 * it), and a send to a peer that has gone, which fails and nothing else.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/page_server.h"

namespace {

using page_test::Page;
using page_test::PageResponse;
using page_test::PageServer;

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

platform::SocketHandle ConnectedTo(int port) {
  platform::SocketHandle socket = platform::OpenTcpSocket();
  EXPECT_NE(socket, platform::NO_SOCKET);
  EXPECT_TRUE(platform::ConnectIPv4(socket, "127.0.0.1", static_cast<uint16_t>(port)));
  return socket;
}

TEST(Net, LooksUpLocalhostAndRefusesWhatIsNoName) {
  ASSERT_TRUE(platform::StartSockets());
  char text[platform::IPV4_TEXT_SIZE] = "unchanged";
  EXPECT_TRUE(platform::ResolveFirstIPv4("localhost", text));
  EXPECT_STREQ(text, "127.0.0.1");
  std::strcpy(text, "unchanged");
  EXPECT_FALSE(platform::ResolveFirstIPv4("", text));
  EXPECT_FALSE(platform::ResolveFirstIPv4(nullptr, text));
  EXPECT_FALSE(platform::ResolveFirstIPv4("no-such-host.invalid", text));
  EXPECT_STREQ(text, "unchanged");
}

TEST(Net, ConnectFailsOnAClosedPortAndOnTextThatIsNoAddress) {
  ASSERT_TRUE(platform::StartSockets());
  for (const char* address : {"127.0.0.1", "", "localhost", "256.1.1.1", "1.2.3"}) {
    SCOPED_TRACE(address);
    platform::SocketHandle socket = platform::OpenTcpSocket();
    ASSERT_NE(socket, platform::NO_SOCKET);
    EXPECT_FALSE(platform::ConnectIPv4(socket, address, static_cast<uint16_t>(page_test::UnusedLoopbackPort())));
    platform::CloseSocket(socket);
  }
}

TEST(Net, SendAndReceiveCarryTheBytes) {
  ASSERT_TRUE(platform::StartSockets());
  PageServer server({{"/x", Page("hello")}});
  platform::SocketHandle socket = ConnectedTo(PortOf(server.Url("")));
  const char request[] = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(platform::SendSome(socket, request, sizeof request - 1), static_cast<int32_t>(sizeof request - 1));
  std::string answer;
  char buffer[64];
  for (int32_t got; (got = platform::ReceiveSome(socket, buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
  platform::CloseSocket(socket);
}

// The link's receiver blocks in a receive for as long as the server is
// silent; closing the link must wake it at once, without releasing the
// socket's number under it.
TEST(Net, ShutDownWakesAReceiveBlockedInAnotherThread) {
  ASSERT_TRUE(platform::StartSockets());
  PageResponse silent;
  silent.holdOpenMs = 20000;
  PageServer server({{"/silent", silent}});
  platform::SocketHandle socket = ConnectedTo(PortOf(server.Url("")));
  // The server reads a request head first; without one it stays silent.
  std::atomic<int32_t> received{1};
  std::atomic<bool> returned{false};
  std::thread receiver([&] {
    char buffer[16];
    received = platform::ReceiveSome(socket, buffer, sizeof buffer);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(returned) << "the receive did not block";
  platform::ShutDownSocket(socket);
  for (int i = 0; i < 500 && !returned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(returned) << "ShutDownSocket left the receive blocked";
  receiver.join();
  EXPECT_LE(received.load(), 0);
  char buffer[4];
  EXPECT_LE(platform::ReceiveSome(socket, buffer, sizeof buffer), 0) << "every later call fails";
  EXPECT_EQ(platform::SendSome(socket, "x", 1), -1);
  platform::CloseSocket(socket);
}

TEST(Net, SendingToAPeerThatHasGoneFailsAndNothingElse) {
  ASSERT_TRUE(platform::StartSockets());
  platform::SocketHandle socket;
  {
    PageServer server({{"/x", Page("x")}});
    socket = ConnectedTo(PortOf(server.Url("")));
    const char request[] = "GET /x HTTP/1.1\r\n\r\n";
    platform::SendSome(socket, request, sizeof request - 1);
    char buffer[256];
    while (platform::ReceiveSome(socket, buffer, sizeof buffer) > 0) {
    }
  }  // the server has closed its end and stopped
  std::string block(65536, 'z');
  int32_t result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i) {
    result = platform::SendSome(socket, block.data(), static_cast<int32_t>(block.size()));
  }
  EXPECT_EQ(result, -1) << "a send to a closed peer fails (and does not end the process)";
  platform::CloseSocket(socket);
}

}  // namespace
