/*
 * The bytes of a request that the store recomputes: the Date text, the
 * signature, the encoded object path; and the error body parser.
 * The live store checks the same things end to end (oss_client_test.cpp);
 * these tables pin the edge cases it cannot reach.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oss/oss_error_body.h"
#include "oss/oss_signing.h"

using namespace oss;

namespace {

// The two empty lines after the verb stand for headers this request does not send, and they are
// still part of the signed text. The resource is "/bucket/key" with the key unencoded. The result
// is a 20-byte HMAC-SHA1 in base64, so 28 characters.
TEST(SignGetRequest, SignsVerbEmptyHeadersDateAndCanonicalResource) {
  // Reference computed with: printf 'GET\n\n\n<date>\n/update-en-1/2/5.17.BIN' |
  //   openssl dgst -sha1 -hmac <secret> -binary | base64
  EXPECT_EQ(SignGetRequest("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV",
                           "Thu, 17 Nov 2005 18:49:58 GMT", "update-en-1", "2/5.17.BIN"),
            "3D48EoCRFo83S5Uo7uHNk+9gtlk=");
}

// The rows sit on calendar edges: the epoch, the leap day of 2000, the last second of a day and
// the last second of year 9999. Comparing whole strings also pins the two-digit day and the
// English names.
TEST(FormatHttpDate, WritesRfc1123InGmtWithEnglishNames) {
  struct Case {
    time_t when;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1765843199, "Mon, 15 Dec 2025 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    // The text is 29 characters long in every row, so the buffer needs at least 30 bytes with the
    // terminator.
    char text[HTTP_DATE_SIZE];
    ASSERT_TRUE(FormatHttpDate(row.when, text));
    EXPECT_STREQ(text, row.text);
  }
  // One second after the last row the year has five digits and the text would be 30 characters
  // long. The function must report that instead of writing a cut date.
  char text[HTTP_DATE_SIZE];
  EXPECT_FALSE(FormatHttpDate(253402300800, text)) << "year 10000 does not fit the format";
}

// A key is accepted only if its path can mean nothing else. Empty, "." and ".." segments are
// refused because URL handling may fold them into another path, and control bytes because they
// could end the request line.
TEST(EncodeObjectPath, EncodesKeysThatNameOneObjectAndRefusesOthers) {
  struct Case {
    const char* key;
    const char* path;  // null: refused
  };
  // Letters, digits, "-", ".", "_", "~" and the separating slash stay as they are. Everything else
  // is encoded byte by byte, so a two-byte UTF-8 letter becomes two escapes. "..." passes because
  // only segments of exactly one or two dots have a special meaning.
  const Case cases[] = {
      {"2/5.17.BIN", "/2/5.17.BIN"},
      {"4294967295/4294967295.4294967295.BIN", "/4294967295/4294967295.4294967295.BIN"},
      {"a b+c/d%e", "/a%20b%2Bc/d%25e"},
      {"q?x=1#frag", "/q%3Fx%3D1%23frag"},
      {"\xC3\xBC.BIN", "/%C3%BC.BIN"},
      {"...", "/..."},
      {"~user-_.x", "/~user-_.x"},
      {"", nullptr},
      {"/2/5.17.BIN", nullptr},
      {"2/", nullptr},
      {"2//5.BIN", nullptr},
      {"..", nullptr},
      {"../tandrel-update-1/2/5.17.BIN", nullptr},
      {"2/./5.BIN", nullptr},
      {"2/../5.BIN", nullptr},
      {"2/5.BIN\r\nHost: evil", nullptr},
      {"2/5\x7f.BIN", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.key);
    // Starts with old content so that a refusal has to clear it, not merely leave it alone.
    std::string path = "stale";
    bool encoded = EncodeObjectPath(row.key, path);
    if (row.path == nullptr) {
      EXPECT_FALSE(encoded);
      EXPECT_EQ(path, "");
    } else {
      EXPECT_TRUE(encoded);
      EXPECT_EQ(path, row.path);
    }
  }
}

// Success means a well-formed document with Error as its root, not that a field was found: the row
// with a nested Code parses and yields three empty strings. A refused body yields no fields
// either, even when a Code was complete before the damage.
TEST(ParseErrorBody, ReadsCodeMessageAndRequestIdOrRefusesCleanly) {
  struct Case {
    const char* name;
    std::string body;
    bool parsed;
    const char* code;
    const char* message;
    const char* requestId;
  };
  const std::string store =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>NoSuchKey</Code>\n"
      "  <Message>The specified key does not exist.</Message>\n"
      "  <RequestId>5C3D9175B6FC201293AD0001</RequestId>\n  <HostId>h</HostId>\n"
      "  <Key>2/5.17.BIN</Key>\n</Error>\n";
  // The row with the zero byte gives its length, 31, because a string built from the bare literal
  // would end at that byte. The oversized row is well-formed XML, so its size alone can be the
  // reason for refusing it.
  const Case cases[] = {
      {"the store's body", store, true, "NoSuchKey", "The specified key does not exist.",
       "5C3D9175B6FC201293AD0001"},
      {"no declaration, fields in another order",
       "<Error><RequestId>r1</RequestId><Code>AccessDenied</Code></Error>", true,
       "AccessDenied", "", "r1"},
      {"entities decoded", "<Error><Message>a &amp; b &lt;c&gt;</Message></Error>", true, "",
       "a & b <c>", ""},
      {"a comment first", "<!-- note --><Error><Code>X</Code></Error>", true, "X", "", ""},
      {"fields only directly under Error",
       "<Error><Detail><Code>Inner</Code></Detail></Error>", true, "", "", ""},
      {"empty", "", false, "", "", ""},
      {"not XML", "Service Unavailable", false, "", "", ""},
      {"HTML", "<html><body><h1>502 Bad Gateway</h1></body></html>", false, "", "", ""},
      {"another root holding Error", "<Wrapper><Error><Code>X</Code></Error></Wrapper>", false,
       "", "", ""},
      {"cut short", store.substr(0, store.size() / 2), false, "", "", ""},
      {"unclosed root", "<Error><Code>X</Code>", false, "", "", ""},
      {"mismatched tags", "<Error><Code>X</Message></Error>", false, "", "", ""},
      {"zero byte inside", std::string("<Error><Code>X\0Y</Code></Error>", 31), false, "", "",
       ""},
      {"over the size limit",
       "<Error><Message>" + std::string(ERROR_BODY_LIMIT, 'm') + "</Message></Error>", false,
       "", "", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Filled with old values, so every row also proves that the parser resets the fields it does
    // not find.
    ErrorBodyFields fields{"stale", "stale", "stale"};
    EXPECT_EQ(ParseErrorBody(reinterpret_cast<const uint8_t*>(row.body.data()), row.body.size(),
                             fields),
              row.parsed);
    EXPECT_EQ(fields.code, row.code);
    EXPECT_EQ(fields.message, row.message);
    EXPECT_EQ(fields.requestId, row.requestId);
  }
}

// A long field is shortened and does not make the body fail, and the field after it is still read.
// The body itself has to stay within ERROR_BODY_LIMIT, or it would be refused before any cutting.
TEST(ParseErrorBody, CutsLongFieldsToTheFieldLimit) {
  std::string body = "<Error><Message>" + std::string(3 * ERROR_FIELD_LIMIT, 'm') +
                     "</Message><Code>C</Code></Error>";
  ErrorBodyFields fields;
  ASSERT_TRUE(ParseErrorBody(reinterpret_cast<const uint8_t*>(body.data()), body.size(), fields));
  EXPECT_EQ(fields.message, std::string(ERROR_FIELD_LIMIT, 'm'));
  EXPECT_EQ(fields.code, "C");
}

}  // namespace
