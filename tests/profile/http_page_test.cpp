/*
 * The platform's HTTP page fetch against a local server: the read contract
 * (full pieces until the end, however the server's packets fall), the request
 * it sends, and the ways a fetch ends early.
 */
#include "platform/http_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "page_server.h"

namespace {

using page_test::Page;
using page_test::PageResponse;
using page_test::PageServer;

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return text;
}

// Reads the page in pieces of `pieceSize`, recording each piece's length.
std::string ReadAll(platform::HttpPage& page, size_t pieceSize, std::vector<size_t>& lengths) {
  std::string content;
  std::vector<char> buffer(pieceSize);
  for (int guard = 0; guard < 100000; ++guard) {
    size_t got = page.Read(buffer.data(), buffer.size());
    lengths.push_back(got);
    if (got == 0) {
      break;
    }
    content.append(buffer.data(), got);
  }
  return content;
}

struct DeliveryCase {
  const char* name;
  size_t bodySize;
  size_t pieceSize;  // how the server cuts its writes (0: one write)
  int pauseMs;
};

void PrintTo(const DeliveryCase& row, std::ostream* out) { *out << row.name; }

class HttpPageDelivery : public testing::TestWithParam<DeliveryCase> {};

// Every read but the last delivers exactly 2048 bytes, and the bytes arrive
// intact, whether the server trickles, sends at once, or sends more than the
// fetch's own queue holds before the reader catches up.
TEST_P(HttpPageDelivery, ReadsFullPiecesUntilTheEnd) {
  const DeliveryCase& row = GetParam();
  const std::string body = Pattern(row.bodySize);
  PageResponse response = Page(body);
  response.pieceSize = row.pieceSize;
  response.pauseMs = row.pauseMs;
  PageServer server({{"/page", response}});

  platform::HttpPage page;
  ASSERT_TRUE(page.Open(server.Url("/page"), "Application"));
  std::vector<size_t> lengths;
  EXPECT_EQ(ReadAll(page, 2048, lengths), body);
  ASSERT_FALSE(lengths.empty());
  for (size_t i = 0; i + 2 < lengths.size(); ++i) {
    EXPECT_EQ(lengths[i], 2048u) << "read " << i;
  }
  EXPECT_EQ(lengths.back(), 0u);
  EXPECT_EQ(page.Read(nullptr, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, HttpPageDelivery,
    testing::Values(DeliveryCase{"Empty", 0, 0, 0},
                    DeliveryCase{"ShorterThanOneRead", 100, 0, 0},
                    DeliveryCase{"ExactlyTwoReads", 4096, 0, 0},
                    DeliveryCase{"TrickledInSmallPieces", 5000, 100, 1},
                    DeliveryCase{"PiecesStraddlingReads", 9000, 1500, 2},
                    DeliveryCase{"LargerThanTheQueue", 300000, 0, 0}),
    [](const testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

TEST(HttpPage, AsksForAFreshCopyAsTheGivenAgent) {
  PageServer server({{"/page", Page("x")}});
  platform::HttpPage page;
  ASSERT_TRUE(page.Open(server.Url("/page"), "Application"));
  page.Close();
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /page HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Application\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\r\nPragma: no-cache\r\n"), std::string::npos);
}

TEST(HttpPage, AnErrorStatusStillDeliversItsBody) {
  PageResponse missing = Page("not here");
  missing.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\nConnection: close";
  PageServer server({{"/gone", missing}});
  platform::HttpPage page;
  ASSERT_TRUE(page.Open(server.Url("/gone"), "Application"));
  std::vector<size_t> lengths;
  EXPECT_EQ(ReadAll(page, 2048, lengths), "not here");
}

TEST(HttpPage, FollowsRedirectsOnlyToHttp) {
  PageResponse toPage = Page("");
  PageResponse toFile = Page("");
  toFile.head = "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
                "Content-Length: 0\r\nConnection: close";
  PageServer target({{"/real", Page("the page")}});
  toPage.head = "HTTP/1.1 302 Found\r\nLocation: " + target.Url("/real") +
                "\r\nContent-Length: 0\r\nConnection: close";
  PageServer server({{"/moved", toPage}, {"/local", toFile}});

  platform::HttpPage page;
  std::vector<size_t> lengths;
  ASSERT_TRUE(page.Open(server.Url("/moved"), "Application"));
  EXPECT_EQ(ReadAll(page, 2048, lengths), "the page");

  // A redirect to a local file ends the page; nothing of the file is read.
  if (page.Open(server.Url("/local"), "Application")) {
    EXPECT_EQ(ReadAll(page, 2048, lengths), "");
  }
  EXPECT_FALSE(page.Open("file:///etc/passwd", "Application"));
}

TEST(HttpPage, NoServerMeansNoPage) {
  platform::HttpPage page;
  EXPECT_FALSE(page.Open("http://127.0.0.1:" + std::to_string(page_test::UnusedLoopbackPort()) +
                             "/page",
                         "Application"));
  char byte = 0;
  EXPECT_EQ(page.Read(&byte, 1), 0u);
}

// A server that goes silent must not hold the caller: the stall limit ends
// the fetch, before the answer began (no page) or in the middle (the end).
TEST(HttpPage, ASilentServerEndsTheFetch) {
  PageResponse silent;
  silent.holdOpenMs = 30000;
  PageResponse stops = Page(std::string(10, 'z'));
  stops.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close";
  stops.holdOpenMs = 30000;
  PageServer server({{"/silent", silent}, {"/stops", stops}});
  platform::HttpPageLimits limits;
  limits.stallTimeoutMs = 1000;
  const auto started = std::chrono::steady_clock::now();

  platform::HttpPage page;
  EXPECT_FALSE(page.Open(server.Url("/silent"), "Application", limits));
  ASSERT_TRUE(page.Open(server.Url("/stops"), "Application", limits));
  std::vector<size_t> lengths;
  EXPECT_EQ(ReadAll(page, 2048, lengths), std::string(10, 'z'));
  // Well before the server would have let go by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
