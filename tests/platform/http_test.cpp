/*
 * The platform's HTTP service against a local server: the answer delivered
 * whole and in order however the server's packets fall, the request it
 * sends, redirects, and the ways a transfer ends early.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/page_server.h"

namespace {

using page_test::Page;
using page_test::PageResponse;
using page_test::PageServer;

// Runs real requests through PerformHttpRequest against a PageServer started inside each test that
// needs one. Get builds the request with shared defaults, a test changes the fields it is about,
// and RecordingSink keeps whatever the call delivers. The tests then compare three views of one
// transfer: the returned result, the sink's record and, where it matters, the requests the server
// saw. Pattern supplies bodies whose bytes depend on their position, so equality also proves
// order.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The step of 7 visits all 26 letters before repeating, and i / 251 shifts the sequence by one
    // letter every 251 bytes. Index 250 gives 'i' and index 251 gives 'q', where the plain step
    // would give 'p', so swapped or repeated pieces are unlikely to compare equal.
    text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return text;
}

// Records what reaches the sink, and stops after `stopAfter` body bytes.
struct RecordingSink : platform::HttpResponseSink {
  // A list rather than one number, so that a status delivered twice, or one from a redirect, shows
  // up in the comparison.
  std::vector<int> statuses;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t stopAfter = SIZE_MAX;

  bool OnStatus(int status) override {
    statuses.push_back(status);
    return true;
  }
  bool OnHeader(std::string_view name, std::string_view value) override {
    headers.emplace_back(name, value);
    return true;
  }
  bool OnBody(const uint8_t* data, size_t size) override {
    body.append(reinterpret_cast<const char*>(data), size);
    // The piece is stored before the check, so body can end up longer than stopAfter. Returning
    // false asks for the transfer to end; the default SIZE_MAX is never reached.
    return body.size() < stopAfter;
  }
  // Gives the first match, comparing names case-sensitively. The "(none)" result keeps a missing
  // header distinct from one with an empty value.
  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "(none)";
  }
};

platform::HttpRequest Get(const std::string& url) {
  platform::HttpRequest request;
  request.service = platform::HttpService::WebPage;
  request.url = url;
  request.userAgent = "Application";
  return request;
}

struct DeliveryCase {
  const char* name;
  size_t bodySize;
  size_t pieceSize;  // how the server cuts its writes (0: one write)
  int pauseMs;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const DeliveryCase& row, std::ostream* out) { *out << row.name; }

class HttpDelivery : public testing::TestWithParam<DeliveryCase> {};

// The body arrives intact and in order whether the server trickles or sends
// everything at once, and the status and headers come before it.
TEST_P(HttpDelivery, DeliversTheWholeAnswerInOrder) {
  const DeliveryCase& row = GetParam();
  const std::string body = Pattern(row.bodySize);
  PageResponse response = Page(body);
  response.pieceSize = row.pieceSize;
  response.pauseMs = row.pauseMs;
  PageServer server({{"/page", response}});

  RecordingSink sink;
  platform::HttpResult result = platform::PerformHttpRequest(Get(server.Url("/page")), sink);
  EXPECT_EQ(result.error, platform::HttpError::None) << result.detail;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(sink.statuses, std::vector<int>{200});
  EXPECT_EQ(sink.Header("Content-Length"), std::to_string(row.bodySize));
  EXPECT_EQ(sink.body, body);
}

// The sizes cover an empty body, a single short write, 50 writes of 100 bytes, 6 writes of 1500
// bytes and one large write. Each name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Pieces, HttpDelivery,
    testing::Values(DeliveryCase{"Empty", 0, 0, 0},
                    DeliveryCase{"ShorterThanOneRead", 100, 0, 0},
                    DeliveryCase{"TrickledInSmallPieces", 5000, 100, 1},
                    DeliveryCase{"PiecesStraddlingReads", 9000, 1500, 2},
                    DeliveryCase{"Large", 300000, 0, 0}),
    [](const testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

TEST(Http, SendsTheAgentAndTheGivenHeaders) {
  PageServer server({{"/page", Page("x")}});
  platform::HttpRequest request = Get(server.Url("/page"));
  request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  RecordingSink sink;
  platform::PerformHttpRequest(request, sink);
  std::vector<std::string> requests = server.Requests();
  // Must stop the test on failure, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /page HTTP/1.1\r\n", 0), 0u) << requests[0];
  // The line breaks on both sides pin the match to a whole header line, so a longer value or a
  // name with a prefix would not pass.
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Application\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nPragma: no-cache\r\n"), std::string::npos);
}

TEST(Http, AnErrorStatusStillDeliversItsBody) {
  PageResponse missing = Page("not here");
  // The replaced head has to state the body's length itself: "not here" is 8 bytes.
  missing.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\nConnection: close";
  PageServer server({{"/gone", missing}});
  RecordingSink sink;
  platform::HttpResult result = platform::PerformHttpRequest(Get(server.Url("/gone")), sink);
  EXPECT_EQ(result.error, platform::HttpError::None);
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(sink.body, "not here");
}

// Only the final answer reaches the sink; a redirect elsewhere than http or
// https is refused, and so is any redirect when none is asked for.
TEST(Http, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
  // Started first because its URL goes into the other server's Location header.
  PageServer target({{"/real", Page("the page")}});
  PageResponse toPage = Page("");
  // X-Hop appears only in this redirect, which makes it a marker for headers leaking from an
  // intermediate answer.
  toPage.head = "HTTP/1.1 302 Found\r\nLocation: " + target.Url("/real") +
                "\r\nX-Hop: first\r\nContent-Length: 0\r\nConnection: close";
  PageResponse toFile = Page("");
  toFile.head = "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
                "Content-Length: 0\r\nConnection: close";
  PageServer server({{"/moved", toPage}, {"/local", toFile}});

  platform::HttpRequest request = Get(server.Url("/moved"));
  request.followRedirects = true;
  RecordingSink followed;
  EXPECT_EQ(platform::PerformHttpRequest(request, followed).status, 200);
  EXPECT_EQ(followed.statuses, std::vector<int>{200});
  EXPECT_EQ(followed.Header("X-Hop"), "(none)") << "the redirect's headers stay behind";
  EXPECT_EQ(followed.body, "the page");

  request.followRedirects = false;
  RecordingSink notFollowed;
  // An unfollowed redirect is an ordinary answer here: the caller gets the 302 itself.
  EXPECT_EQ(platform::PerformHttpRequest(request, notFollowed).status, 302);
  EXPECT_EQ(notFollowed.body, "");

  request = Get(server.Url("/local"));
  request.followRedirects = true;
  RecordingSink local;
  // Asks only that the transfer fails, while a file URL given directly, below, must report
  // Refused.
  EXPECT_NE(platform::PerformHttpRequest(request, local).error, platform::HttpError::None);
  EXPECT_EQ(local.body, "") << "nothing of the file is read";

  RecordingSink file;
  EXPECT_EQ(platform::PerformHttpRequest(Get("file:///etc/passwd"), file).error,
            platform::HttpError::Refused);
  EXPECT_TRUE(file.statuses.empty());
}

TEST(Http, HttpsOnlyRefusesPlainHttp) {
  PageServer server({{"/page", Page("plain")}});
  platform::HttpRequest request = Get(server.Url("/page"));
  request.httpsOnly = true;
  RecordingSink sink;
  EXPECT_EQ(platform::PerformHttpRequest(request, sink).error, platform::HttpError::Refused);
  // The refusal has to come before the request is sent, not after an answer arrives.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Http, NoServerIsUnreachable) {
  RecordingSink sink;
  platform::HttpResult result = platform::PerformHttpRequest(
      Get("http://127.0.0.1:" + std::to_string(page_test::UnusedLoopbackPort()) + "/page"), sink);
  EXPECT_EQ(result.error, platform::HttpError::Unreachable);
  // Status 0 stands for no answer at all.
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(sink.statuses.empty());
}

TEST(Http, ASinkThatStopsEndsTheTransfer) {
  PageServer server({{"/page", Page(Pattern(300000))}});
  RecordingSink sink;
  sink.stopAfter = 1000;
  platform::HttpResult result = platform::PerformHttpRequest(Get(server.Url("/page")), sink);
  EXPECT_EQ(result.error, platform::HttpError::Aborted);
  // The limit of 1000 can be overshot by the rest of a piece, so the test asks only that the full
  // 300000 bytes never arrived.
  EXPECT_LT(sink.body.size(), 300000u);
}

// A server that goes silent must not hold the caller: the low-speed limit
// ends the transfer, before the answer began or in the middle.
TEST(Http, ASilentServerTimesOut) {
  PageResponse silent;
  silent.holdOpenMs = 30000;
  PageResponse stops = Page(std::string(10, 'z'));
  // Promises 1000 bytes while the body has 10, so the client is left waiting for the other 990.
  stops.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close";
  stops.holdOpenMs = 30000;
  PageServer server({{"/silent", silent}, {"/stops", stops}});
  const auto started = std::chrono::steady_clock::now();

  platform::HttpRequest request = Get(server.Url("/silent"));
  request.limits.lowSpeedSeconds = 1;
  RecordingSink nothing;
  EXPECT_EQ(platform::PerformHttpRequest(request, nothing).error, platform::HttpError::TimedOut);
  EXPECT_TRUE(nothing.statuses.empty());

  // The same request goes on with its one-second limit; only the URL changes.
  request.url = server.Url("/stops");
  RecordingSink part;
  EXPECT_EQ(platform::PerformHttpRequest(request, part).error, platform::HttpError::TimedOut);
  // Bytes that came before the timeout stay delivered, so a sink may hold a partial body when the
  // result is an error.
  EXPECT_EQ(part.body, std::string(10, 'z'));
  // Well before the server would have let go by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
