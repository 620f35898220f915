/*
 * The object-storage client against the local store (quorvel-oss-server on
 * loopback, free ports): what the store accepts, how its refusals and a
 * broken peer come back as a status, and that the transfer limits hold.
 */
#include "oss/object_checksum.h"
#include "oss/oss_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/object_store.h"
#include "test_config.h"


using test_support::BUCKET_CHINESE;
using test_support::BUCKET_OTHER;
using test_support::LocalObjectStore;
using test_support::ObjectStoreOptions;

namespace {

// The bytes are used as they are read, with no trimming here, so a line end in the file would
// become part of the signing secret.
std::string DevSecret() {
  std::vector<uint8_t> bytes = test_support::ReadFileBytes(test_config::kDevSecretsFile);
  return std::string(bytes.begin(), bytes.end());
}

// The bytes depend on the index alone, so a test can call this again with the same size instead of
// keeping a copy. The shifted term changes every 512 bytes, so neighbouring blocks differ: byte 0
// is 0, while byte 512, where the product's low byte is 0 again, is 1. The sequence starts over
// after 128 KiB.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  return bytes;
}

// One download flattened for the checks: the pieces of the client's list are joined into body, and
// status is kept beside them because a failed call is examined as closely as a good one.
struct Fetch {
  aos_status_t status;
  std::vector<uint8_t> body;
  // Counted apart from the bytes, so that a test can tell that nothing was handed out from a piece
  // that was handed out empty.
  size_t pieces = 0;
};

class OssClientTest : public testing::Test {
protected:
  // The HTTP layer comes up before anything is created, and options, config and controller come
  // from the one pool. A failed ASSERT here makes googletest skip the test body but still run
  // TearDown.
  void SetUp() override {
    ASSERT_EQ(aos_http_io_initialize(), 0);
    pool = aos_pool_create();
    ASSERT_NE(pool, nullptr);
    options = oss_request_options_create(pool);
    ASSERT_NE(options, nullptr);
    options->config = oss_config_create(pool);
    options->ctl = aos_http_controller_create(pool);
    ASSERT_NE(options->config, nullptr);
    ASSERT_NE(options->ctl, nullptr);
    options->config->accessKeyId = "QuorvelDevKey001";
    // DevSecret returns a temporary that is gone at the end of this statement, so the config must
    // point at the pool's duplicate. The key id above is a literal and needs none.
    options->config->accessKeySecret = aos_pstrdup(pool, DevSecret().c_str());
    options->config->caFile = aos_pstrdup(pool, (std::string(test_config::kTestPkiDir) + "/ca.pem").c_str());
  }
  // Runs in the reverse order of SetUp. The options, the config and the duplicated strings belong
  // to the pool, so no pointer to them may be used after this.
  void TearDown() override {
    aos_pool_destroy(pool);
    aos_http_io_deinitialize();
  }

  // Callers pass temporaries such as store.EndpointOther(), hence the duplicate in the pool. It
  // can be called repeatedly within a test; earlier strings stay in the pool until TearDown.
  void UseEndpoint(const std::string& endpoint) {
    options->config->endpoint = aos_pstrdup(pool, endpoint.c_str());
  }

  // Fetches into a list and copies the pieces out in list order, so the result does not depend on
  // the pool. The list is walked whatever the status says, so the client has to leave a walkable
  // list after a failure too, and an empty one wherever a test expects no pieces.
  Fetch Get(const char* bucket, const char* key) {
    Fetch fetch;
    aos_list_t body;
    fetch.status = oss_get_object_to_buffer(options, bucket, key, &body);
    for (aos_buf_t* piece = body.first; piece != nullptr; piece = piece->next) {
      fetch.body.insert(fetch.body.end(), piece->data, piece->data + piece->length);
      ++fetch.pieces;
    }
    return fetch;
  }

  aos_pool_t* pool = nullptr;
  oss_request_options_t* options = nullptr;
};

// Looks at the controller just as SetUp created it. Other tests shorten these values on their own
// controller, which is made anew for each test.
TEST_F(OssClientTest, ControllerCarriesTheProductionLimits) {
  EXPECT_EQ(options->ctl->connectTimeoutSeconds, 10);
  EXPECT_EQ(options->ctl->lowSpeedBytesPerSecond, 1024);
  EXPECT_EQ(options->ctl->lowSpeedSeconds, 15);
  EXPECT_EQ(options->ctl->maxBodyBytes, uint64_t{1073741824});
  // The largest object's budget: within a day, and not below the body at
  // 16 KiB/s.
  const uint64_t largest = aos_transfer_budget_ms(*options->ctl, options->ctl->maxBodyBytes);
  // The limit of 1 GiB at 16 KiB/s takes 65536 s, or 65,536,000 ms, and a day is 86,400,000 ms, so
  // the budget has to fall between the two.
  EXPECT_LT(largest, uint64_t{24} * 3600 * 1000);
  EXPECT_GE(largest, options->ctl->maxBodyBytes / 16384 * 1000);
}

// Covers the good path twice, once per bucket, and then reads the store's log to see what was
// really sent.
TEST_F(OssClientTest, SignedRequestFetchesTheObjectInOrderedPieces) {
  LocalObjectStore store;
  // Large enough to span several pieces, odd-sized to end mid-piece.
  std::vector<uint8_t> object = Pattern(3 * 1024 * 1024 + 777);
  store.PutObject(BUCKET_OTHER, "2/5.17.BIN", object);
  store.PutObject(BUCKET_CHINESE, "dir/a b+c%.BIN", {1, 2, 3});
  ASSERT_TRUE(store.Start());

  UseEndpoint(store.EndpointOther());
  Fetch fetch = Get(BUCKET_OTHER, "2/5.17.BIN");
  ASSERT_EQ(fetch.status.code, 200) << fetch.status.errorCode << " " << fetch.status.errorMessage;
  // The object has 3,146,505 bytes. More than one piece is needed here, or the comparison below
  // would say nothing about the order in which pieces are joined.
  EXPECT_GT(fetch.pieces, 1u);
  EXPECT_TRUE(fetch.body == object);

  // Bytes that need encoding reach the store as the same key it signs.
  UseEndpoint(store.EndpointChinese());
  fetch = Get(BUCKET_CHINESE, "dir/a b+c%.BIN");
  ASSERT_EQ(fetch.status.code, 200) << fetch.status.errorCode;
  EXPECT_EQ(fetch.body, (std::vector<uint8_t>{1, 2, 3}));

  std::vector<std::string> log = store.RequestLog();
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  // The bucket travels in the host name and the key alone forms the path.
  EXPECT_NE(log[0].find(" GET update-en-1.localhost:"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(" /2/5.17.BIN 200"), std::string::npos) << log[0];
  // Space, plus and percent are sent as %20, %2B and %25, while the slash stays a separator. A
  // plus left as it is could be read as a space, and a bare percent as the start of an escape.
  EXPECT_NE(log[1].find(" /dir/a%20b%2Bc%25.BIN 200"), std::string::npos) << log[1];
}

// No pieces is therefore not a sign of failure by itself; only the status tells an empty object
// from a refused one.
TEST_F(OssClientTest, EmptyObjectIsASuccessWithNoPieces) {
  LocalObjectStore store;
  store.PutObject(BUCKET_OTHER, "2/5.17.BIN", {});
  ASSERT_TRUE(store.Start());
  UseEndpoint(store.EndpointOther());
  Fetch fetch = Get(BUCKET_OTHER, "2/5.17.BIN");
  EXPECT_EQ(fetch.status.code, 200);
  EXPECT_EQ(fetch.pieces, 0u);
}

TEST_F(OssClientTest, StoreRefusalsComeBackWithTheirXmlFields) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArguments;
    const char* bucket;
    const char* key;
    const char* secret;  // null: the right one
    const char* keyId;   // null: the right one
    int code;
    const char* errorCode;
  };
  // Each row departs from a good request in one respect, so the error code can be traced to it.
  // The offset of 1200 is in seconds, the 20 minutes of the row's name. The last row asks the
  // other region's endpoint for a bucket it does not hold.
  const Case cases[] = {
      {"missing key", {}, BUCKET_OTHER, "9/9.9.BIN", nullptr, nullptr, 404, "NoSuchKey"},
      {"wrong secret", {}, BUCKET_OTHER, "2/5.17.BIN", "WrongSecretWrongSecretWrongSec", nullptr,
       403, "SignatureDoesNotMatch"},
      {"unknown key id", {}, BUCKET_OTHER, "2/5.17.BIN", nullptr, "NoSuchKeyId00000", 403,
       "InvalidAccessKeyId"},
      {"clock 20 minutes off", {"--clock-offset", "1200"}, BUCKET_OTHER, "2/5.17.BIN", nullptr,
       nullptr, 403, "RequestTimeTooSkewed"},
      {"bucket of the other region", {}, BUCKET_CHINESE, "2/5.17.BIN", nullptr, nullptr, 404,
       "NoSuchBucket"},
  };
  // Every row gets its own store, since the server arguments are fixed when it starts.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LocalObjectStore store;
    store.PutObject(BUCKET_OTHER, "2/5.17.BIN", Pattern(100));
    ASSERT_TRUE(store.Start({.extraArguments = row.serverArguments}));
    UseEndpoint(store.EndpointOther());
    // The config holds bare pointers, so saving this one is enough to put the right secret back.
    // The checks in between are EXPECTs, which do not leave the loop body, so a failing row cannot
    // pass its wrong secret or key id on to the next.
    const char* rightSecret = options->config->accessKeySecret;
    if (row.secret != nullptr) options->config->accessKeySecret = row.secret;
    if (row.keyId != nullptr) options->config->accessKeyId = row.keyId;

    Fetch fetch = Get(row.bucket, row.key);
    EXPECT_EQ(fetch.status.code, row.code);
    EXPECT_STREQ(fetch.status.errorCode, row.errorCode);
    // The wording is left open; only the code is pinned. That a message and a request id are
    // present shows that the XML fields were read from the answer.
    EXPECT_STRNE(fetch.status.errorMessage, "");
    EXPECT_EQ(std::string(fetch.status.requestId).size(), 24u) << fetch.status.requestId;
    EXPECT_EQ(fetch.pieces, 0u) << "an error body is never handed out as the object";

    options->config->accessKeySecret = rightSecret;
    options->config->accessKeyId = "QuorvelDevKey001";
  }
}

TEST_F(OssClientTest, UnparsableErrorBodyKeepsTheHttpStatusWithEmptyFields) {
  struct Case {
    const char* name;
    const char* canned;
    std::string body;
  };
  // The first row has a complete Code element before the text breaks off, and still no field may
  // be filled: a body that does not parse as a whole counts for nothing. The redirect's body does
  // parse, so its code is kept, and the status stays 301 because the client does not go on to
  // another address.
  const Case cases[] = {
      {"malformed XML", "500", "<Error><Code>InternalError</Code><Message>cut"},
      {"HTML page", "502", "<html><body>Bad Gateway</body></html>"},
      {"no body", "503", ""},
      {"redirect, not followed", "301", "<Error><Code>Moved</Code></Error>"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LocalObjectStore store;
    // The name is the object folder's with a suffix, which puts the file beside the folder and not
    // among the objects.
    std::string bodyFile = store.ObjectFolder() + "-canned";
    test_support::WriteFileBytes(bodyFile, std::vector<uint8_t>(row.body.begin(), row.body.end()));
    // The argument joins status and body file with a colon, as in 500:path. The path goes through
    // ServicePath because the server process opens it, not this test.
    ASSERT_TRUE(store.Start({.extraArguments = {"--canned", std::string(row.canned) + ":" + test_support::ServiceProcess::ServicePath(bodyFile)}}));
    UseEndpoint(store.EndpointOther());
    Fetch fetch = Get(BUCKET_OTHER, "2/5.17.BIN");
    // The HTTP status survives even when nothing in the body can be used, so a caller can still
    // tell a 502 from a 503.
    EXPECT_EQ(fetch.status.code, std::stoi(row.canned));
    if (std::string(row.canned) == "301") {
      EXPECT_STREQ(fetch.status.errorCode, "Moved");
    } else {
      EXPECT_STREQ(fetch.status.errorCode, "");
      EXPECT_STREQ(fetch.status.errorMessage, "");
      EXPECT_STREQ(fetch.status.requestId, "");
    }
    EXPECT_EQ(fetch.pieces, 0u);
  }
}

TEST_F(OssClientTest, RequestsThatCannotBeMadeNeverReachTheStore) {
  LocalObjectStore store;
  store.PutObject(BUCKET_OTHER, "2/5.17.BIN", Pattern(10));
  ASSERT_TRUE(store.Start());
  UseEndpoint(store.EndpointOther());
  struct Case {
    const char* name;
    const char* bucket;
    const char* key;
    const char* endpoint;  // null: the store's
    const char* secret;    // null: the right one
    int code;
  };
  const std::string endpoint = store.EndpointOther();
  // Kept in a named string because the table below stores its c_str(), which must stay valid until
  // the loop ends. In a URL the part before the at sign is user info, so such an endpoint would
  // not mean what its first characters suggest.
  const std::string atEndpoint = "evil.example@" + endpoint;
  // The first five rows are refused for their arguments. In the last the arguments are fine and
  // the empty secret makes signing fail, which has a code of its own.
  const Case cases[] = {
      {"key climbing out of its bucket", BUCKET_OTHER, "../update-en-1/2/5.17.BIN", nullptr,
       nullptr, AOS_INVALID_ARGUMENT},
      {"key with a line break", BUCKET_OTHER, "2/5.17.BIN\r\nX: y", nullptr, nullptr,
       AOS_INVALID_ARGUMENT},
      {"empty key", BUCKET_OTHER, "", nullptr, nullptr, AOS_INVALID_ARGUMENT},
      {"bucket with a slash", "update-en-1/x", "2/5.17.BIN", nullptr, nullptr,
       AOS_INVALID_ARGUMENT},
      {"endpoint with user info", BUCKET_OTHER, "2/5.17.BIN", atEndpoint.c_str(), nullptr,
       AOS_INVALID_ARGUMENT},
      {"no secret to sign with", BUCKET_OTHER, "2/5.17.BIN", nullptr, "", AOS_SIGNING_FAILED},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Set in every row, so the endpoint with user info does not carry over into the row after it.
    UseEndpoint(row.endpoint != nullptr ? row.endpoint : endpoint);
    const char* rightSecret = options->config->accessKeySecret;
    if (row.secret != nullptr) options->config->accessKeySecret = row.secret;
    Fetch fetch = Get(row.bucket, row.key);
    EXPECT_EQ(fetch.status.code, row.code);
    // The client's own failures are zero or below, which keeps them apart from any HTTP status in
    // the same field.
    EXPECT_LE(fetch.status.code, 0);
    options->config->accessKeySecret = rightSecret;
  }
  // One store serves all the rows, so a single request that slipped through would show here.
  EXPECT_TRUE(store.RequestLog().empty());
}

TEST_F(OssClientTest, UnverifiedPeerOrNoPeerIsNoAnswer) {
  LocalObjectStore store;
  store.PutObject(BUCKET_OTHER, "2/5.17.BIN", Pattern(10));
  ASSERT_TRUE(store.Start());
  // A store whose certificate comes from a CA that nothing trusts. (The test
  // CA itself is in the system store of the Windows tests' Wine prefix.)
  LocalObjectStore impostor;
  impostor.PutObject(BUCKET_OTHER, "2/5.17.BIN", Pattern(10));
  ASSERT_TRUE(impostor.Start({.pkiDir = test_config::kUntrustedPkiDir}));
  struct Case {
    const char* name;
    const char* bucket;
    std::string endpoint;
    const char* caFile;  // null: the test CA
  };
  // An empty caFile leaves the decision to the system's trust store, while null in this table
  // stands for the test CA. The impostor is tried both ways, so neither source of trust may accept
  // it.
  const Case cases[] = {
      {"certificate not trusted by the system", BUCKET_OTHER, impostor.EndpointOther(), ""},
      {"certificate not from the CA file", BUCKET_OTHER, impostor.EndpointOther(), nullptr},
      // A name the certificate does not cover.
      {"host not in the certificate", "quorvel-other", store.EndpointOther(), nullptr},
      // The store has stopped listening there.
      {"nobody listening", BUCKET_OTHER, "localhost:1", nullptr},
  };
  // Saved before the loop, which overwrites the config's pointer in every row. It needs no
  // restoring afterwards, since the next test builds a new config.
  const char* testCa = options->config->caFile;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    UseEndpoint(row.endpoint);
    options->config->caFile = row.caFile != nullptr ? row.caFile : testCa;
    Fetch fetch = Get(row.bucket, "2/5.17.BIN");
    // A peer that fails verification and a port with no listener give the same status, so callers
    // cannot tell them apart by code.
    EXPECT_EQ(fetch.status.code, AOS_CONNECTION_FAILED);
    // No answer arrived that could carry an error code; the client supplies this text itself.
    EXPECT_STREQ(fetch.status.errorCode, "ConnectionFailed");
    EXPECT_EQ(fetch.pieces, 0u);
  }
  // Only the row with the uncovered host name goes to this store. The connection has to fail
  // during the TLS handshake, before a request is sent, for the log to stay empty.
  EXPECT_TRUE(store.RequestLog().empty());
}

TEST_F(OssClientTest, BodyLimitAllowsExactlyTheLimitAndFailsBeyondIt) {
  LocalObjectStore store;
  store.PutObject(BUCKET_OTHER, "at-limit", Pattern(40000));
  store.PutObject(BUCKET_OTHER, "over-limit", Pattern(40001));
  ASSERT_TRUE(store.Start());
  UseEndpoint(store.EndpointOther());
  // The limit is inclusive: 40000 bytes pass and 40001 do not.
  options->ctl->maxBodyBytes = 40000;

  Fetch fetch = Get(BUCKET_OTHER, "at-limit");
  EXPECT_EQ(fetch.status.code, 200);
  EXPECT_EQ(fetch.body.size(), 40000u);

  fetch = Get(BUCKET_OTHER, "over-limit");
  EXPECT_EQ(fetch.status.code, AOS_BODY_TOO_LARGE);
  // The first 40000 bytes would have fitted, yet none are handed out.
  EXPECT_EQ(fetch.pieces, 0u);
}

TEST_F(OssClientTest, StalledOrCrawlingTransferFailsAfterTheLowSpeedTime) {
  // The production window is 15 s; the same rule with 2 s keeps the test short.
  struct Case {
    const char* name;
    std::vector<std::string> serverArguments;
  };
  // The first two rows go silent, before and during the body. The third keeps sending, but at 200
  // bytes/s against a floor of 1024, so a rule that only watched for silence would miss it.
  const Case cases[] = {
      {"no answer at all", {"--stall"}},
      {"body stops after 20000 bytes", {"--stall-after", "20000"}},
      {"body dripping at 200 bytes/s", {"--drip", "200"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LocalObjectStore store;
    store.PutObject(BUCKET_OTHER, "2/5.17.BIN", Pattern(100000));
    ASSERT_TRUE(store.Start({.extraArguments = row.serverArguments}));
    UseEndpoint(store.EndpointOther());
    options->ctl->lowSpeedSeconds = 2;

    // The steady clock is not moved by changes of the system time, which could otherwise distort
    // the measured span.
    auto started = std::chrono::steady_clock::now();
    Fetch fetch = Get(BUCKET_OTHER, "2/5.17.BIN");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(fetch.status.code, AOS_TIMED_OUT);
    EXPECT_EQ(fetch.pieces, 0u) << "a partial body is never handed out";
    // A loose bound against the window of 2 s, yet far below the 500 s that 100000 bytes would
    // take at 200 bytes/s.
    EXPECT_LT(seconds, 30.0) << "the low-speed rule did not end the transfer";
  }
}

// A store that drips just above the low-speed floor is never ended by that
// rule; the transfer's budget, which grows with the body's length, ends it.
// The production budget (60 s plus the body at 16 KiB/s) with its allowance
// cut to 5 s; the store drips 4 KiB a second. The budget is looked at as
// pieces arrive, which some systems hand on only by 16 KiB (Wine's WinHTTP).
TEST_F(OssClientTest, ABodyThatOutlastsItsBudgetIsEnded) {
  struct Case {
    const char* name;
    size_t objectSize;
    int expectedCode;
  };
  // The drip of 4096 bytes/s stays above the floor of 1024, so the budget alone decides. It is 5 s
  // plus the size at 16384 bytes/s: 5 + 1 = 6 s for the small object and 5 + 16 = 21 s for the
  // large one.
  const Case cases[] = {
      {"16 KiB: 4 s against a budget of 6 s", 16384, 200},
      {"256 KiB: 64 s against a budget of 21 s", 262144, AOS_TIMED_OUT},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LocalObjectStore store;
    store.PutObject(BUCKET_OTHER, "2/5.17.BIN", Pattern(row.objectSize));
    ASSERT_TRUE(store.Start({.extraArguments = {"--drip", "4096", "--drip-interval", "1"}}));
    UseEndpoint(store.EndpointOther());
    // Only the fixed allowance is cut; the part that grows with the body keeps its production
    // rate.
    options->ctl->budgetBaseSeconds = 5;

    auto started = std::chrono::steady_clock::now();
    Fetch fetch = Get(BUCKET_OTHER, "2/5.17.BIN");
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(fetch.status.code, row.expectedCode) << fetch.status.errorCode << " " << fetch.status.errorMessage;
    if (row.expectedCode == AOS_TIMED_OUT) {
      EXPECT_EQ(fetch.pieces, 0u) << "a partial body is never handed out";
      // The bound lies between the budget of 21 s and the 64 s of a full transfer, so it also
      // fails if the client waits for the whole body and reports the timeout afterwards.
      EXPECT_LT(seconds, 40.0) << "the budget did not end the transfer";
    } else {
      EXPECT_EQ(fetch.body, Pattern(row.objectSize));
    }
  }
}

// A 2xx answer taken through the sink: what it said of the object, how often,
// and its body.
struct Collected : oss_object_sink_t {
  // Copies the facts, since the reference need not outlive the call, and counts the calls so that
  // a repeated announcement shows. Returning false refuses the object, which the client reports as
  // AOS_BODY_REFUSED.
  bool OnObject(const oss_object_info_t& said) override {
    info = said;
    ++objects;
    return acceptObject;
  }
  // ADD_FAILURE records the fault and lets the transfer go on, so the status is still checked
  // afterwards. The test for exactly one also catches a second announcement before these bytes.
  // The body is never refused here.
  bool OnBody(const uint8_t* data, size_t size) override {
    if (objects != 1) ADD_FAILURE() << "a body byte before the object's facts";
    body.insert(body.end(), data, data + size);
    return true;
  }
  bool acceptObject = true;
  oss_object_info_t info;
  int objects = 0;
  std::vector<uint8_t> body;
};

TEST_F(OssClientTest, StoreAnswersRangesAndIfMatchLikeTheRealStore) {
  const std::vector<uint8_t> object = Pattern(100000);
  LocalObjectStore store;
  store.PutObject(BUCKET_OTHER, "2/5.17.BIN", object);
  ASSERT_TRUE(store.Start());
  UseEndpoint(store.EndpointOther());
  Collected whole;
  // The plain fetch comes first because the rows below need its ETag, and the log checks count on
  // it being entry 0.
  ASSERT_EQ(oss_get_object_to_sink(options, BUCKET_OTHER, "2/5.17.BIN", {}, whole).code, 200);
  const std::string etag = whole.info.etag;
  // Two quotes and at least one character between them. An ASSERT, because front and back must not
  // be called on an empty string.
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_EQ(whole.info.status, 200);
  EXPECT_EQ(whole.info.totalLength, 100000);
  EXPECT_EQ(whole.info.bodyLength, 100000);
  // An answer with the whole object has no range, which is marked by -1, since 0 is a valid start.
  EXPECT_EQ(whole.info.rangeStart, -1);
  EXPECT_TRUE(whole.body == object);
  oss::ObjectChecksum objectChecksum;
  objectChecksum.Update(object.data(), object.size());
  EXPECT_EQ(whole.info.checksum, objectChecksum.Value()) << "the store vouches for its object";

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int code;
    int64_t first;  // the range answered (206), or -1 for the whole object
    int64_t last;
    const char* errorCode;
  };
  // Offsets run from 0 to 99999. The last 5 bytes therefore start at 99995, 99999 is still a valid
  // start and 100000 is the first that is not. The ETag already contains its quotes and goes into
  // If-Match unchanged.
  const Case cases[] = {
      {"the rest from an offset", {"Range: bytes=40000-"}, 206, 40000, 99999, ""},
      {"a closed range", {"Range: bytes=10-19"}, 206, 10, 19, ""},
      {"the last bytes", {"Range: bytes=-5"}, 206, 99995, 99999, ""},
      {"the last byte, same ETag", {"Range: bytes=99999-", "If-Match: " + etag}, 206, 99999, 99999, ""},
      {"the same ETag, no range", {"If-Match: " + etag}, 200, -1, -1, ""},
      {"another ETag", {"Range: bytes=10-", "If-Match: \"0123456789ABCDEF\""}, 412, -1, -1,
       "PreconditionFailed"},
      {"a range past the end", {"Range: bytes=100000-"}, 416, -1, -1, "InvalidRange"},
      {"another ETag wins over a range past the end",
       {"Range: bytes=100000-", "If-Match: \"0123\""}, 412, -1, -1, "PreconditionFailed"},
      {"a range it cannot read: the whole object", {"Range: bytes=ten-"}, 200, -1, -1, ""},
      {"two ranges: the whole object", {"Range: bytes=0-1,5-6"}, 200, -1, -1, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Collected got;
    aos_status_t status = oss_get_object_to_sink(options, BUCKET_OTHER, "2/5.17.BIN", row.headers, got);
    EXPECT_EQ(status.code, row.code);
    EXPECT_STREQ(status.errorCode, row.errorCode);
    // For an error the sink's info was never filled in, so the checks below would compare nothing
    // of meaning.
    if (row.code >= 300) {
      EXPECT_EQ(got.objects, 0) << "an error answer never reaches the sink";
      continue;
    }
    EXPECT_EQ(got.objects, 1);
    EXPECT_EQ(got.info.etag, etag) << "one version, one ETag";
    EXPECT_EQ(got.info.checksum, objectChecksum.Value()) << "a range carries the whole object's";
    EXPECT_EQ(got.info.totalLength, 100000);
    // Turns the row into real offsets: -1 becomes 0 to 99999. Both ends are inclusive, so 40000 to
    // 99999 is 60000 bytes, and the copy below ends at last + 1.
    size_t first = row.first < 0 ? 0 : static_cast<size_t>(row.first);
    size_t last = row.first < 0 ? 99999 : static_cast<size_t>(row.last);
    EXPECT_EQ(got.info.rangeStart, row.first);
    EXPECT_EQ(got.info.rangeEnd, row.last);
    EXPECT_EQ(got.info.bodyLength, static_cast<int64_t>(last - first + 1));
    EXPECT_TRUE(got.body == std::vector<uint8_t>(object.begin() + first, object.begin() + last + 1));
  }

  // The log shows what each request asked for and how much it was sent.
  std::vector<test_support::LoggedRequest> log = store.Requests();
  // The whole fetch and the ten rows make eleven entries, so log[1] belongs to the first row of
  // the table.
  ASSERT_EQ(log.size(), 1 + std::size(cases));
  EXPECT_EQ(log[0].range, "-");
  EXPECT_EQ(log[0].sent, 100000u);
  EXPECT_EQ(log[1].range, "bytes=40000-");
  EXPECT_EQ(log[1].status, "206");
  EXPECT_EQ(log[1].sent, 60000u);

  // Written again, the object is another version.
  store.PutObject(BUCKET_OTHER, "2/5.17.BIN", object);
  Collected again;
  ASSERT_EQ(oss_get_object_to_sink(options, BUCKET_OTHER, "2/5.17.BIN", {}, again).code, 200);
  // The bytes are the same as before, so the ETag names the write and not just the content. A
  // download begun under the old ETag would get a 412 from here on.
  EXPECT_NE(again.info.etag, etag);
}

TEST_F(OssClientTest, AnAnswerIsHandedOnOnlyWithinWhatItAnnounced) {
  struct Case {
    const char* name;
    const char* misbehave;
    uint64_t maxBodyBytes;
    bool sinkAccepts;
    int code;
    int objects;        // times the sink heard of the object
    size_t bodyAtMost;  // body bytes the sink may have received
  };
  // The faults differ in when they can be seen. A wrong length or an object over the limit shows
  // in the headers, so the sink hears nothing. An overlong range shows only while the body runs,
  // after the sink may have taken the 60000 announced bytes. For the limit the object's 100000
  // bytes count against 99999, not the 60000 of the range.
  const Case cases[] = {
      {"a 206 whose length is not its range's", "range-length-mismatch", AOS_MAX_BODY_BYTES, true,
       AOS_BAD_ANSWER, 0, 0},
      {"a 206 that runs past its range", "overlong-range", AOS_MAX_BODY_BYTES, true,
       AOS_BAD_ANSWER, 1, 60000},
      {"a range of an object over the limit, however short the range", "", 99999, true,
       AOS_BODY_TOO_LARGE, 0, 0},
      {"the sink refuses the object", "", AOS_MAX_BODY_BYTES, false, AOS_BODY_REFUSED, 1, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    LocalObjectStore store;
    store.PutObject(BUCKET_OTHER, "2/5.17.BIN", Pattern(100000));
    std::vector<std::string> arguments;
    // An empty string in the table means a well-behaved store, started without the argument.
    if (row.misbehave[0] != '\0') arguments = {"--misbehave", row.misbehave};
    ASSERT_TRUE(store.Start({.extraArguments = arguments}));
    UseEndpoint(store.EndpointOther());
    // Written in every row, so the lowered limit of one does not reach the next.
    options->ctl->maxBodyBytes = row.maxBodyBytes;
    Collected got;
    got.acceptObject = row.sinkAccepts;
    aos_status_t status =
        oss_get_object_to_sink(options, BUCKET_OTHER, "2/5.17.BIN", {"Range: bytes=40000-"}, got);
    EXPECT_EQ(status.code, row.code);
    EXPECT_EQ(got.objects, row.objects);
    // An upper bound, because how much arrives before the fault is noticed is not fixed. A sink's
    // user has to wait for the final status before relying on the bytes.
    EXPECT_LE(got.body.size(), row.bodyAtMost);
  }
}

}  // namespace
