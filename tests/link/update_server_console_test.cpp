/*
 * The update server's console, below the browser: the reading of requests
 * and forms from outside, the names a request may be sent to (a running
 * console refuses the others, as a page rebinding a name of its own to
 * loopback would send), the token's loading and comparison, the controls
 * on a real SQLite database (the token, the checks every field goes
 * through, a refused change that changes nothing), and the JSON that the
 * page draws from (hostile texts from hellos escaped, no secret in it).
 * The page itself is loaded and pressed in Chromium by
 * update_server_console_e2e_tests.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "console/console_api.h"
#include "console/console_hosts.h"
#include "console/console_token.h"
#include "console/fleet_json.h"
#include "console/http_request.h"
#include "link_test_support.h"
#include "storage/open_engine.h"
#include "support/test_support.h"

namespace {

// ------------------------------------------------------------ requests

struct RequestCase {
  const char* name;
  std::string bytes;
  ParseOutcome outcome;
  int status;              // for Bad
  std::string path, body;  // for Complete
};

class ConsoleRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ConsoleRequest, IsReadOrRefusedWithItsStatus) {
  const RequestCase& row = GetParam();
  HttpRequest request;
  int status = 0;
  ASSERT_EQ(ParseHttpRequest(row.bytes, request, status), row.outcome);
  if (row.outcome == ParseOutcome::Bad) {
    EXPECT_EQ(status, row.status);
  } else if (row.outcome == ParseOutcome::Complete) {
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.body, row.body);
  }
}

const std::string POST_HEAD = "POST /api/halt HTTP/1.1\r\nHost: x\r\n";

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleRequest,
    ::testing::ValuesIn(std::vector<RequestCase>{
        {"Get", "GET /api/state?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", ParseOutcome::Complete, 0,
         "/api/state", ""},
        {"PostWithItsBody", POST_HEAD + "Content-Length: 7\r\n\r\nlane=en", ParseOutcome::Complete,
         0, "/api/halt", "lane=en"},
        {"BodyStillArriving", POST_HEAD + "Content-Length: 7\r\n\r\nlane", ParseOutcome::Incomplete,
         0, "", ""},
        {"HeadStillArriving", "GET / HTTP/1.1\r\nHost:", ParseOutcome::Incomplete, 0, "", ""},
        {"HeadTooLong", "GET / HTTP/1.1\r\nX: " + std::string(HTTP_HEAD_MAX, 'a'),
         ParseOutcome::Bad, 431, "", ""},
        {"BodyOverTheLimit", POST_HEAD + "Content-Length: 4097\r\n\r\n", ParseOutcome::Bad, 413,
         "", ""},
        {"ChunkedBody", POST_HEAD + "Transfer-Encoding: chunked\r\n\r\n", ParseOutcome::Bad, 501,
         "", ""},
        {"TwoLengths", POST_HEAD + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         ParseOutcome::Bad, 400, "", ""},
        {"TwoHosts", "GET / HTTP/1.1\r\nHost: localhost\r\nhost: rebound.example\r\n\r\n",
         ParseOutcome::Bad, 400, "", ""},
        {"LengthNotANumber", POST_HEAD + "Content-Length: -1\r\n\r\n", ParseOutcome::Bad, 400, "",
         ""},
        {"TargetNotAPath", "GET http://elsewhere/ HTTP/1.1\r\n\r\n", ParseOutcome::Bad, 400, "",
         ""},
        {"UnknownVersion", "GET / HTTP/2.0\r\n\r\n", ParseOutcome::Bad, 400, "", ""},
        {"HeaderWithoutAName", "GET / HTTP/1.1\r\n: x\r\n\r\n", ParseOutcome::Bad, 400, "", ""},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct FormCase {
  const char* name;
  std::string text;
  bool readable;
  std::map<std::string, std::string> fields;
};

class ConsoleForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(ConsoleForm, IsDecodedOrRefusedWhole) {
  std::map<std::string, std::string> fields;
  EXPECT_EQ(ParseForm(GetParam().text, fields), GetParam().readable);
  if (GetParam().readable) {
    EXPECT_EQ(fields, GetParam().fields);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleForm,
    ::testing::ValuesIn(std::vector<FormCase>{
        {"Empty", "", true, {}},
        {"Fields", "lane=en&percent=12.5", true, {{"lane", "en"}, {"percent", "12.5"}}},
        {"EscapesAndSpaces", "version=1%2E2%2e5&note=a+b", true,
         {{"version", "1.2.5"}, {"note", "a b"}}},
        {"FieldWithoutValue", "lane", true, {{"lane", ""}}},
        {"EscapeCutShort", "lane=e%6", false, {}},
        {"EscapeAtTheEnd", "lane=%", false, {}},
        {"EscapeNotHex", "lane=%zz", false, {}},
        {"FieldNamedTwice", "lane=en&lane=zh", false, {}},
        {"FieldWithoutName", "=en", false, {}},
        {"TooManyFields", "a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10&k=11&l=12&m=13&n=14&o=15&p=16&q=17",
         false, {}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ host names

struct HostCase {
  const char* name;
  std::string host;
  HostVerdict verdict;
};

class ConsoleHost : public ::testing::TestWithParam<HostCase> {};

// The names a console bound to 127.0.0.1 and given --console-host
// console.example.com answers for.
TEST_P(ConsoleHost, IsJudgedByItsNameAlone) {
  const std::vector<std::string> names = {"localhost", "127.0.0.1", "console.example.com"};
  EXPECT_EQ(JudgeHost(GetParam().host, names), GetParam().verdict) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleHost,
    ::testing::ValuesIn(std::vector<HostCase>{
        {"Localhost", "localhost:9912", HostVerdict::Ours},
        {"LocalhostInCapitals", "LocalHost", HostVerdict::Ours},
        {"LocalhostWithAnEmptyPort", "localhost:", HostVerdict::Ours},
        {"ItsAddress", "127.0.0.1:9912", HostVerdict::Ours},
        {"ItsAddressThroughATunnelsPort", "127.0.0.1:8080", HostVerdict::Ours},
        {"TheConfiguredName", "console.example.com", HostVerdict::Ours},
        {"ARebindingSitesName", "rebound.example:9912", HostVerdict::Foreign},
        {"LocalhostAsASubdomain", "localhost.rebound.example:9912", HostVerdict::Foreign},
        {"ItsAddressAsASubdomain", "127.0.0.1.rebound.example", HostVerdict::Foreign},
        {"TheConfiguredNameAsAPrefix", "console.example.com.rebound.example",
         HostVerdict::Foreign},
        {"AnotherAddress", "10.0.0.7:9912", HostVerdict::Foreign},
        {"AnIPv6AddressNotGiven", "[::1]:9912", HostVerdict::Foreign},
        {"Missing", "", HostVerdict::Unreadable},
        {"PortNotANumber", "localhost:99x2", HostVerdict::Unreadable},
        {"PortTooLong", "localhost:099120", HostVerdict::Unreadable},
        {"TwoPorts", "localhost:9912:1", HostVerdict::Unreadable},
        {"WithUserInfo", "user@localhost", HostVerdict::Unreadable},
        {"BracketNeverClosed", "[::1:9912", HostVerdict::Unreadable},
        {"PortOnly", ":9912", HostVerdict::Unreadable},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// What a running console answers, by the Host header alone: a request as a
// page rebinding a name of its own to 127.0.0.1 would make it is refused
// before anything is read from the database.
TEST(ConsoleServer, AnswersOnlyRequestsSentToItsOwnNames) {
  link_test::ReferenceServer server;
  ASSERT_TRUE(server.Start({"--console-port", "0", "--console-host", "Console.Example.com"}));
  unsigned port = 0;
  std::ifstream out(server.outputPath());
  for (std::string line; std::getline(out, line) && port == 0;) {
    std::sscanf(line.c_str(), "quorvel-update-server: console on http://127.0.0.1:%u/", &port);
  }
  ASSERT_NE(port, 0u);
  // The status line and the body of the answer to `head`.
  auto ask = [port](const std::string& head) {
    int fd = link_test::ConnectLoopback(static_cast<uint16_t>(port));
    std::string request = "GET /api/state HTTP/1.1\r\n" + head + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = link_test::ReceiveUntilQuiet(fd, 5000);
    close(fd);
    size_t lineEnd = answer.find("\r\n");
    size_t bodyStart = answer.find("\r\n\r\n");
    return answer.substr(0, lineEnd) + " | " +
           (bodyStart == std::string::npos ? "" : answer.substr(bodyStart + 4));
  };
  struct Case {
    std::string head, status;
  };
  const Case cases[] = {
      {"Host: localhost:" + std::to_string(port) + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1:" + std::to_string(port) + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: console.example.com\r\n", "HTTP/1.1 200 OK"},
      {"Host: rebound.example:" + std::to_string(port) + "\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {"", "HTTP/1.1 400 Bad Request"},
      {"Host: localhost\r\nHost: rebound.example\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& row : cases) {
    std::string answer = ask(row.head);
    SCOPED_TRACE(row.head + answer);
    EXPECT_EQ(answer.rfind(row.status + " | ", 0), 0u);
    bool answered = row.status == "HTTP/1.1 200 OK";
    EXPECT_EQ(answer.find("\"instances\":") != std::string::npos, answered)
        << "the fleet is shown to the console's own names alone";
  }
}

// ------------------------------------------------------------ the token

TEST(ConsoleToken, MatchesOnlyItselfWhateverTheLength) {
  const std::string token = "s3cret-token-0123456789";
  EXPECT_TRUE(TokenMatches(token, token));
  for (const std::string& other :
       {std::string("s3cret-token-0123456788"), std::string("s3cret-token-012345678"),
        token + "9", std::string(), std::string(token.size(), 'x')}) {
    EXPECT_FALSE(TokenMatches(token, other)) << other;
  }
  EXPECT_FALSE(TokenMatches("", "")) << "no token: nothing matches";
}

TEST(ConsoleToken, IsReadFromAFileOrTheEnvironmentAndNeverRepeated) {
  test_support::TempDir folder;
  auto write = [&](const std::string& text) {
    std::ofstream(folder / "token", std::ios::binary) << text;
    return folder / "token";
  };
  std::string token, error;
  ASSERT_TRUE(LoadConsoleToken(write("abcdefghijklmnopqrst\n"), token, error)) << error;
  EXPECT_EQ(token, "abcdefghijklmnopqrst") << "one line; its end is dropped";
  for (const std::string& bad : {std::string("short-token"), std::string("has a space in it ok"),
                                 std::string(CONSOLE_TOKEN_MAX + 1, 'k')}) {
    EXPECT_FALSE(LoadConsoleToken(write(bad), token, error)) << bad;
    EXPECT_EQ(error.find(bad), std::string::npos) << "the refusal repeats the token: " << error;
  }
  EXPECT_FALSE(LoadConsoleToken(folder / "missing", token, error));

  setenv(CONSOLE_TOKEN_VARIABLE, "from-the-environment-1", 1);
  ASSERT_TRUE(LoadConsoleToken("", token, error)) << error;
  EXPECT_EQ(token, "from-the-environment-1");
  unsetenv(CONSOLE_TOKEN_VARIABLE);
  ASSERT_TRUE(LoadConsoleToken("", token, error));
  EXPECT_TRUE(token.empty()) << "no token given: the console only shows";
}

// ------------------------------------------------------------ the controls

constexpr char TOKEN[] = "console-token-for-tests-42";

class ConsoleControls : public ::testing::Test {
protected:
  void SetUp() override { api_ = MakeApi(TOKEN); }

  std::unique_ptr<ConsoleApi> MakeApi(const std::string& token) {
    std::string error;
    auto engine = OpenStorageEngine(folder_ / "hellos.db", error);
    EXPECT_NE(engine, nullptr) << error;
    return std::make_unique<ConsoleApi>(std::move(engine), token);
  }

  HttpResponse Post(const std::string& action, const std::string& form,
                    const std::string& authorization = std::string("Bearer ") + TOKEN) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/" + action;
    request.authorization = authorization;
    request.body = form;
    return api_->Answer(request);
  }

  std::string State() {
    HttpRequest request;
    request.method = "GET";
    request.path = "/api/state";
    HttpResponse response = api_->Answer(request);
    EXPECT_EQ(response.status, 200) << response.body;
    return response.body;
  }
  // What a control can change: the lanes' releases and the revision. The
  // rest of the state reads the clock ("now", the plot's window), which may
  // turn between two readings.
  std::string ReleaseState() {
    const std::string state = State();
    const size_t lanes = state.find("\"lanes\":");
    EXPECT_NE(lanes, std::string::npos) << state;
    return lanes == std::string::npos ? state : state.substr(lanes);
  }

  test_support::TempDir folder_;
  std::unique_ptr<ConsoleApi> api_;
};

TEST_F(ConsoleControls, NeedTheTokenAndAreRefusedWithoutOne) {
  EXPECT_EQ(Post("halt", "lane=en", "").status, 401);
  EXPECT_EQ(Post("halt", "lane=en", "Bearer wrong-token-wrong-token").status, 401);
  EXPECT_EQ(Post("halt", "lane=en", TOKEN).status, 401) << "the token without its scheme";
  std::string before = ReleaseState();
  EXPECT_EQ(Post("announce", "version=1.2.5", "Bearer x").status, 401);
  EXPECT_EQ(ReleaseState(), before) << "a refused control changes nothing";

  api_ = MakeApi("");
  HttpResponse off = Post("announce", "version=1.2.5");
  EXPECT_EQ(off.status, 403);
  EXPECT_NE(off.body.find("without a token"), std::string::npos) << off.body;
}

TEST_F(ConsoleControls, ChangeTheReleaseOfTheLanesTheyName) {
  HttpResponse announced = Post("announce", "lane=both&version=1.2.5&size=900&percent=2.5");
  ASSERT_EQ(announced.status, 200) << announced.body;
  EXPECT_NE(announced.body.find("en: 1.2.5, size 900, 2.5 %"), std::string::npos) << announced.body;
  ASSERT_EQ(Post("percent", "lane=zh&percent=40").status, 200);
  ASSERT_EQ(Post("halt", "lane=en").status, 200);
  std::string state = State();
  EXPECT_NE(state.find("{\"lane\":\"en\",\"release\":{\"kind\":\"notice\",\"version\":\"1.2.5\","
                       "\"size\":900,\"pushBytes\":0,\"percent\":\"2.5\",\"percentHundredths\":250,"
                       "\"halted\":true}}"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("\"percent\":\"40\",\"percentHundredths\":4000,\"halted\":false"),
            std::string::npos)
      << state;
  ASSERT_EQ(Post("resume", "lane=en").status, 200);
  EXPECT_NE(State().find("\"percentHundredths\":250,\"halted\":false"), std::string::npos);
  EXPECT_EQ(State().find(TOKEN), std::string::npos) << "the token is never sent back";
}

struct RefusedCase {
  const char* name;
  std::string action, form, says;
};

class ConsoleRefusals : public ConsoleControls, public ::testing::WithParamInterface<RefusedCase> {};

// Each mistake is one clear line, and the release state stays as it was.
TEST_P(ConsoleRefusals, ChangeNothing) {
  ASSERT_EQ(Post("announce", "lane=en&version=1.0.0").status, 200);
  std::string before = ReleaseState();
  HttpResponse refused = Post(GetParam().action, GetParam().form);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find(GetParam().says), std::string::npos) << refused.body;
  EXPECT_EQ(ReleaseState(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleRefusals,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"VersionNotThree", "announce", "version=1.2", "version needs MAJOR.MINOR.PATCH"},
        {"VersionTooLarge", "announce", "version=1.2.4294967296", "version needs"},
        {"PercentOver100", "announce", "version=1.2.5&percent=100.01", "percent needs 0 to 100"},
        {"PercentThreeDecimals", "percent", "lane=en&percent=1.005", "percent needs"},
        {"LaneAsSql", "halt", "lane=en'%3B+DROP+TABLE+hellos%3B--", "language needs en or zh"},
        {"UnknownField", "halt", "lane=en&percent=5", "halt takes no field 'percent'"},
        {"LaneWithoutRelease", "halt", "lane=zh", "lane zh has no release to halt"},
        {"OneOfBothLanesWithoutRelease", "resume", "lane=both", "lane zh has no release"},
        {"FormUnreadable", "halt", "lane=%e", "the form cannot be read"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleControls, OnlyTheirMethodsAndPagesAreServed) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/api/halt";
  EXPECT_EQ(api_->Answer(request).status, 405);
  request.method = "POST";
  request.path = "/api/state";
  EXPECT_EQ(api_->Answer(request).status, 405);
  request.method = "GET";
  request.path = "/etc/passwd";
  EXPECT_EQ(api_->Answer(request).status, 404);
  for (const char* page : {"/", "/console.js", "/console.css"}) {
    request.path = page;
    HttpResponse response = api_->Answer(request);
    EXPECT_EQ(response.status, 200) << page;
    EXPECT_EQ(response.body.find("http"), response.body.find("http://www.w3.org/2000/svg"))
        << page << " loads nothing from elsewhere";
    std::string bytes = ResponseBytes(response);
    EXPECT_NE(bytes.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
              std::string::npos);
  }
}

// ------------------------------------------------------------ the JSON

TEST(ConsoleJson, TextsFromHellosCannotBreakOutOfTheirStrings) {
  FleetView view;
  view.database = "postgresql://quorvel@db:5432/quorvel";
  view.cpuVendors.push_back({"\"</script><b>\x01\xC4", 3});
  InstanceRow row;
  row.presence.name = "eu-1";
  row.presence.connected[0] = 5;
  row.presence.connected[1] = 2;
  view.instances.push_back(row);
  InstanceRow gone = row;
  gone.presence.name = "eu-2";
  gone.secondsSinceSeen = PRESENCE_STALE_SECONDS + 1;
  view.instances.push_back(gone);
  view.hourly[FLEET_WINDOW_HOURS - 1] = 5;
  std::string json = FleetJson(view, true, 0);
  EXPECT_NE(json.find(R"("label":"\"\u003c/script\u003e\u003cb\u003e\u0001\u00c4")"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_NE(json.find(R"("connected":{"en":5,"zh":2})"), std::string::npos)
      << "a gone instance's last counts are not summed: " << json;
  EXPECT_NE(json.find(R"({"label":"other","count":2})"), std::string::npos)
      << "the window's hellos that no row names: " << json;
}

TEST(ConsoleJson, MixLabelsReadAsAVendorsEngineerWouldSayThem) {
  EXPECT_EQ(OsVersionLabel(6 * 256 + 1), "Windows 7 (6.1)");
  EXPECT_EQ(OsVersionLabel(10 * 256), "Windows 10 or 11 (10.0)");
  EXPECT_EQ(OsVersionLabel(7 * 256 + 9), "version 7.9");
  EXPECT_EQ(CpuVendorLabel("GenuineIntel"), "Intel");
  EXPECT_EQ(CpuVendorLabel("AuthenticAMD"), "AMD");
  EXPECT_EQ(CpuVendorLabel("HygonGenuine"), "HygonGenuine");
  EXPECT_EQ(MemoryClassLabel(0), "below 2 GiB");
  EXPECT_EQ(MemoryClassLabel(3), "8 to 16 GiB");
  EXPECT_EQ(MemoryClassLabel(MEMORY_CLASSES - 1), "64 GiB or more");
}

}  // namespace
