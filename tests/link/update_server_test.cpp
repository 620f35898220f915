/*
 * The reference update server on its own: one-line errors for a bad
 * configuration, the address page, and client bytes that are split, wrong or
 * hostile.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "connections/address_page.h"
#include "connections/client_stream.h"
#include "records/server_config.h"
#include "link/connection.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "test_config.h"

using link_test::ByteScript;
using link_test::ConnectLoopback;
using link_test::PatternBytes;
using link_test::ReferenceServer;
using link_test::WaitFor;

namespace {

// Runs the server with `arguments`; returns its exit code and what it printed.
int RunServerOnce(const std::vector<std::string>& arguments, std::string& output) {
  test_support::TempDir folder;
  std::string command = std::string(test_config::kBinDir) + "/quorvel-update-server";
  for (const std::string& argument : arguments) {
    command += " '" + argument + "'";
  }
  test_support::ChildProcess process;
  if (!process.Start("/bin/sh", {"-c", command + " 2>&1"}, folder.path(), {}, folder / "out")) {
    return -1;
  }
  int exitCode = -1;
  if (!process.WaitForExit(5000, exitCode)) {
    return -1;
  }
  output = test_support::ReadFileText(folder / "out");
  return exitCode;
}

TEST(UpdateServerConfig, EachMistakeIsOneClearLine) {
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case cases[] = {
      {{"--port", "99999"}, "--port needs a port number from 0 to 65535, not '99999'"},
      {{"--address-port", "x1"}, "--address-port needs a port number"},
      {{"--version", "1.2"}, "--version needs MAJOR.MINOR.PATCH"},
      {{"--version", "1.2.4294967296"}, "--version needs MAJOR.MINOR.PATCH"},
      {{"--version", "1.2.3", "--push", "a"}, "alternatives: give only one"},
      {{"--size", "5"}, "--size only goes with --version"},
      {{"--after-script", "close"}, "--after-script only goes with --script"},
      {{"--script", "s", "--after-script", "never"}, "--after-script needs keep, close or reset"},
      {{"--push", "/nonexistent/file"}, "--push names a file that cannot be read"},
      {{"--frobnicate", "1"}, "unknown option '--frobnicate'"},
      {{"--port"}, "--port needs a value"},
      {{"--bind", "300.1.1.1", "--port", "0", "--address-port", "0"},
       "--bind needs an IPv4 address"},
      {{"--database", "/nonexistent/dir/h.db", "--port", "0", "--address-port", "0"},
       "cannot open database /nonexistent/dir/h.db"},
      {{"--instance-name", "eu 1"}, "--instance-name needs 1 to 64 letters"},
      {{"--console-port", "70000"}, "--console-port needs a port number"},
      {{"--console-token-file", "t"}, "only go with --console-port"},
      {{"--console-port", "0", "--console-bind", "localhost"},
       "--console-bind needs an IPv4 address"},
      {{"--console-port", "0", "--console-token-file", "/nonexistent/token"},
       "cannot read the console token file /nonexistent/token"},
      {{"--console-host", "console.example.com"}, "only go with --console-port"},
      {{"--console-port", "0", "--console-host", "console.example.com:443"},
       "--console-host needs a host name (letters, digits, '-' and '.') or an address, without a "
       "port, not 'console.example.com:443'"},
      {{"--console-port", "0", "--console-host", "*.example.com"}, "--console-host needs"},
  };
  for (const Case& c : cases) {
    std::string output;
    int exitCode = RunServerOnce(c.arguments, output);
    SCOPED_TRACE(output);
    EXPECT_EQ(exitCode, 2);
    EXPECT_EQ(output.rfind("quorvel-update-server: ", 0), 0u);
    EXPECT_NE(output.find(c.says), std::string::npos);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line";
  }
}

// The line printed at start says what is announced, so an operator can
// check an announcement in the journal before a single updater sees it.
TEST(UpdateServerConfig, TheStartLineSaysWhatIsAnswered) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const Case cases[] = {
      {{"--version", "1.2.4", "--size", "1557"}, "announcing version 1.2.4, size figure 1557 (1.56 MiB)"},
      {{"--push", "new/Quorvel.exe"}, "pushing new/Quorvel.exe to every updater"},
      {{"--script", "messages.bin"}, "playing the script messages.bin"},
      {{}, "answering from the release state in the database"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.line);
    ServerConfig config;
    std::string error;
    ASSERT_TRUE(ParseServerConfig(row.arguments, config, error)) << error;
    EXPECT_EQ(DescribeAnswer(config), row.line);
  }
}

TEST(UpdateServerConfig, APortInUseIsNamed) {
  ReferenceServer first;
  ASSERT_TRUE(first.Start({}));
  std::string output;
  // The second server gets a free page port and its own database, which leaves the link port as
  // the one thing both want.
  EXPECT_EQ(RunServerOnce({"--bind", "127.0.0.1", "--port", std::to_string(first.linkPort()),
                           "--address-port", "0", "--database", first.folder() / "other.db"},
                          output),
            2);
  EXPECT_NE(output.find("cannot listen for the link on 127.0.0.1:" +
                        std::to_string(first.linkPort()) + ": Address already in use"),
            std::string::npos)
      << output;
}

TEST(AddressPage, RequestsAreClassified) {
  struct Case {
    const char* request;
    PageRequest expected;
  };
  // A request is Incomplete until its blank line arrives. After that the method, path and HTTP
  // version decide: an unknown path is NotFound, while another method or a missing version is Bad.
  // A query after the path is ignored.
  const Case cases[] = {
      {"GET /address HTTP/1.1\r\nHost: x\r\n\r\n", PageRequest::Address},
      {"GET /address?x=1 HTTP/1.0\r\n\r\n", PageRequest::Address},
      {"GET /address HTTP/1.1\r\nHost: x\r\n", PageRequest::Incomplete},
      {"GET / HTTP/1.1\r\n\r\n", PageRequest::NotFound},
      {"POST /address HTTP/1.1\r\n\r\n", PageRequest::Bad},
      {"GET /address\r\n\r\n", PageRequest::Bad},
      {"\r\n\r\n", PageRequest::Bad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyPageRequest(c.request), c.expected) << c.request;
  }
  // One byte over the limit and still no line end. Bad instead of Incomplete keeps a client from
  // making the server collect input without end.
  EXPECT_EQ(ClassifyPageRequest(std::string(PAGE_REQUEST_MAX + 1, 'A')), PageRequest::Bad);
  // The address is put into HTML, so markup characters in it must come out escaped.
  std::string page = PageResponse(PageRequest::Address, "<b>&");
  EXPECT_NE(page.find("<dd class=\"fz24\">&lt;b&gt;&amp;</dd>"), std::string::npos);
}

// Sends one request and reads until the peer closes, so it relies on the server closing the
// connection after its answer. An empty string means that no connection or no answer was had.
std::string Fetch(uint16_t port, const std::string& request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    return "";
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char block[4096];
  ssize_t count;
  while ((count = recv(fd, block, sizeof block, 0)) > 0) {
    response.append(block, static_cast<size_t>(count));
  }
  close(fd);
  return response;
}

TEST(AddressPage, ShowsTheCallersAddressBetweenTheMarkers) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({}));
  std::string page = Fetch(server.pagePort(), "GET /address HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("<dd class=\"fz24\">127.0.0.1</dd>"), std::string::npos) << page;
  EXPECT_EQ(Fetch(server.pagePort(), "GET /other HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  // These 20000 bytes hold no blank line, so the server has to answer on size alone and not wait
  // for the end of the request.
  EXPECT_EQ(Fetch(server.pagePort(), std::string(20000, 'G')).rfind("HTTP/1.1 400", 0), 0u);

  ReferenceServer fixed;
  // With a configured public address the page shows that one, although the caller still connects
  // over loopback.
  ASSERT_TRUE(fixed.Start({"--public-address", "203.0.113.7"}));
  EXPECT_NE(Fetch(fixed.pagePort(), "GET /address HTTP/1.1\r\n\r\n")
                .find("<dd class=\"fz24\">203.0.113.7</dd>"),
            std::string::npos);
}

TEST(ClientBytes, AHelloSplitAnywhereIsOneHello) {
  std::vector<uint8_t> stream = ByteScript().U16(MSG_HEARTBEAT).U16(MSG_HELLO)
                                    .Raw(PatternBytes(MACHINE_PROFILE_SIZE, 3))
                                    .U16(MSG_HEARTBEAT).bytes();
  // Splits at 0 and at the full length are included; they make one piece empty, and the inner loop
  // then skips it.
  for (size_t split = 0; split <= stream.size(); ++split) {
    ClientStream client;
    std::vector<ClientStream::Event> events;
    for (auto [from, to] : {std::pair{size_t{0}, split}, std::pair{split, stream.size()}}) {
      while (from < to) {
        ClientStream::Event event;
        // Feed returns how many bytes it took and reports at most one event, so a piece holding
        // several messages needs several calls. It has to take at least one byte each time for
        // this loop to end.
        from += client.Feed(stream.data() + from, to - from, event);
        if (event != ClientStream::Event::None) {
          events.push_back(event);
        }
      }
    }
    EXPECT_EQ(events, (std::vector<ClientStream::Event>{ClientStream::Event::Heartbeat,
                                                         ClientStream::Event::Hello,
                                                         ClientStream::Event::Heartbeat}))
        << "split at " << split;
    // The profile is read after the closing heartbeat, so later messages must not overwrite it.
    EXPECT_EQ(std::vector<uint8_t>(client.profile(), client.profile() + MACHINE_PROFILE_SIZE),
              PatternBytes(MACHINE_PROFILE_SIZE, 3));
  }
}

// A client that sends what no updater sends loses its connection; the server
// goes on serving everyone else.
TEST(ClientBytes, WrongBytesEndOnlyThatConnection) {
  ReferenceServer server;
  ASSERT_TRUE(server.Start({"--version", "1.0.0"}));
  // An unknown type with data behind it, a hello that stops 50 bytes into its profile, and 100000
  // bytes of pattern.
  std::vector<std::vector<uint8_t>> hostile = {
      ByteScript().U16(0x4141).Raw(PatternBytes(1000, 1)).bytes(),
      ByteScript().U16(MSG_HELLO).Raw(PatternBytes(50, 2)).bytes(),  // then closes
      PatternBytes(100000, 3),
  };
  for (const auto& bytes : hostile) {
    int fd = ConnectLoopback(server.linkPort());
    ASSERT_GE(fd, 0);
    // The result is ignored because the server may already have closed the connection.
    // MSG_NOSIGNAL keeps that from ending the test process with SIGPIPE.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    close(fd);
  }
  int fd = ConnectLoopback(server.linkPort());
  std::vector<uint8_t> hello = ByteScript().U16(MSG_HELLO)
                                   .Raw(PatternBytes(MACHINE_PROFILE_SIZE, 4)).bytes();
  ASSERT_EQ(SendAll(fd, hello.data(), static_cast<int32_t>(hello.size())), 0);
  // A 2-byte type and four 4-byte fields. Getting all 18 bytes shows that a proper client is still
  // served after the wrong ones.
  uint8_t notice[18];
  ASSERT_EQ(RecvAll(fd, notice, sizeof notice), 0);
  EXPECT_EQ(notice[0] | notice[1] << 8, MSG_VERSION_NOTICE);
  // Numbers travel low byte first, so the byte after the type is the low byte of major, 1 for
  // version 1.0.0.
  EXPECT_EQ(notice[2], 1);
  close(fd);
  EXPECT_TRUE(server.process().IsRunning());
}

}  // namespace
