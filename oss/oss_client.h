/*
 * The object-storage client: a signed GetObject over HTTPS, its body kept in
 * memory or handed piece by piece to the caller.
 *
 * What a caller does, in order:
 *   1. aos_http_io_initialize(), 0 = ready (calls come from one thread at a
 *      time: the client keeps process-wide state, like libcurl);
 *   2. aos_pool_create() for one download: everything below lives in it;
 *   3. oss_request_options_create(), then oss_config_create() and
 *      aos_http_controller_create() filled into the options;
 *   4. oss_get_object_to_buffer(): the status and, on a 2xx answer, the body
 *      as an ordered list of pieces held in the pool; or
 *      oss_get_object_to_sink(): the status, what the answer says of the
 *      object, and the body given piece by piece as it arrives;
 *   5. aos_pool_destroy(): gives back every byte of the download at once;
 *   6. aos_http_io_deinitialize() once after the last download.
 *
 * Promises:
 *   - The request is a GET of the object key on the virtual host
 *     BUCKET.ENDPOINT over HTTPS, with the server's certificate and name
 *     verified, a Date header in RFC 1123 form (GMT, English names whatever
 *     the locale) and an "OSS <id>:<signature>" Authorization header. No
 *     redirect is followed and no other protocol is spoken.
 *   - The object key is percent-encoded into the path and can only name one
 *     object: a key that is empty, absolute, or holds an empty, "." or ".."
 *     segment or a control character is refused before anything is sent.
 *   - The body held in memory never passes the controller's body limit
 *     (1 GiB): the transfer fails instead.
 *   - The access key secret is only ever used to sign; it is never sent,
 *     printed or logged.
 *
 * The client is protocol only and the same on every system: the transfer is
 * the platform's HTTP service, the pool the platform's memory pool, the
 * signature the platform's HMAC-SHA1 and Base64.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A memory pool; every allocation of one download, freed together.
struct aos_pool_t;

// Status codes at or below zero: no answer came, or no request was made.
enum : int {
  AOS_OUT_OF_MEMORY = -1000,      // the pool could not hold the request or the body
  AOS_BODY_TOO_LARGE = -999,      // the body passed the controller's body limit
  AOS_CONNECTION_FAILED = -998,   // no connection, TLS or certificate failure, reset
  AOS_SIGNING_FAILED = -997,      // the request could not be signed
  AOS_TIMED_OUT = -995,           // connect time-out, or too slow for too long
  AOS_INVALID_ARGUMENT = -994,    // a bucket, endpoint or object key that cannot be sent
  AOS_CLIENT_NOT_READY = -993,    // aos_http_io_initialize has not succeeded
  AOS_BODY_REFUSED = -992,        // the caller's sink refused the body (a full disk, say)
};

// Outcome of a request. `code` is the HTTP status of the answer, or one of the
// AOS_* codes above (<= 0). For an answer outside 2xx, the store's XML error
// body gives `errorCode`, `errorMessage` and `requestId` (empty when the body
// was missing or malformed); for codes <= 0, `errorCode` names the failure.
// The texts live in the pool and are never null.
struct aos_status_t {
  int code = 0;
  const char* errorCode = "";
  const char* errorMessage = "";
  const char* requestId = "";
};

// True for a 2xx answer.
inline bool aos_status_is_ok(const aos_status_t& status) {
  return status.code >= 200 && status.code <= 299;
}

// One piece of a response body, in the pool.
struct aos_buf_t {
  const uint8_t* data;
  size_t length;
  aos_buf_t* next;
};

// The pieces of a body in the order they arrived.
struct aos_list_t {
  aos_buf_t* first = nullptr;
  aos_buf_t* last = nullptr;
};

// Who is asking and where: the texts are copied into the pool.
struct oss_config_t {
  const char* endpoint = "";         // host, optionally ":port"
  const char* accessKeyId = "";
  const char* accessKeySecret = "";  // signs; never sent, printed or logged
  const char* securityToken = "";    // empty: none
  bool isCname = false;              // false: BUCKET.ENDPOINT virtual host
  const char* caFile = "";           // CA bundle; empty: the system store
};

// Limits of a transfer. aos_http_controller_create fills the defaults below;
// tests may lower them to reach a failure quickly.
struct aos_http_controller_t {
  long connectTimeoutSeconds;
  long lowSpeedBytesPerSecond;  // the transfer fails when it stays below this...
  long lowSpeedSeconds;         // ...for this long
  uint64_t maxBodyBytes;        // the body held in memory may not pass this
};

inline constexpr long AOS_CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr long AOS_LOW_SPEED_BYTES_PER_SECOND = 1024;
inline constexpr long AOS_LOW_SPEED_SECONDS = 15;
inline constexpr uint64_t AOS_MAX_BODY_BYTES = uint64_t{1} << 30;  // 1 GiB

struct oss_request_options_t {
  aos_pool_t* pool;
  oss_config_t* config;
  aos_http_controller_t* ctl;
};

// Starts the HTTP and pool machinery for the process; 0 on success.
int aos_http_io_initialize();
// Undoes aos_http_io_initialize; call once for each successful initialize.
void aos_http_io_deinitialize();

// A new pool, or null when none can be made.
aos_pool_t* aos_pool_create();
// Frees the pool and everything allocated in it; null is ignored.
void aos_pool_destroy(aos_pool_t* pool);
// `size` bytes from the pool, or null. Not zeroed.
void* aos_palloc(aos_pool_t* pool, size_t size);

// Options with no configuration and no controller yet, or null.
oss_request_options_t* oss_request_options_create(aos_pool_t* pool);
// An empty configuration in the pool, or null.
oss_config_t* oss_config_create(aos_pool_t* pool);
// Copies `text` into the pool; null when the pool is exhausted.
const char* aos_pstrdup(aos_pool_t* pool, const char* text);
// A controller holding the default limits, in the pool, or null.
aos_http_controller_t* aos_http_controller_create(aos_pool_t* pool);

// GETs `key` from `bucket` with `options`. On a 2xx answer `body` receives
// the pieces of the body (none for an empty body); otherwise `body` stays
// empty. No extra headers, no query parameters.
aos_status_t oss_get_object_to_buffer(const oss_request_options_t* options, const char* bucket,
                                      const char* key, aos_list_t* body);

// What a 2xx answer says of the object, from its headers. -1 or "" where the
// answer did not say.
struct oss_object_info_t {
  int64_t contentLength = -1;  // bytes of this answer's body
  int64_t rangeStart = -1;     // a 206 answer: the first byte it carries
  int64_t totalLength = -1;    // the whole object: a 206's Content-Range total, else Content-Length
  std::string etag;            // the ETag as sent, quotes included
};

// Receives a 2xx answer's body as it arrives; false stops the transfer, which
// then ends with AOS_BODY_REFUSED.
using oss_body_sink_t = std::function<bool(const uint8_t* data, size_t size)>;

// Request headers that may be added to a GetObject: they select what is sent
// ("Range: bytes=N-", "If-Match: <etag>") and are not part of the signature.
inline constexpr const char* OSS_UNSIGNED_REQUEST_HEADERS[] = {"Range", "If-Match"};

// GETs `key` from `bucket` as oss_get_object_to_buffer does, with the extra
// `headers` ("Name: value", each named in OSS_UNSIGNED_REQUEST_HEADERS; any
// other is refused with AOS_INVALID_ARGUMENT). On a 2xx answer `info` is
// filled and the body goes to `sink` as it arrives, within the controller's
// body limit; nothing of it is kept here. Other answers reach neither.
aos_status_t oss_get_object_to_sink(const oss_request_options_t* options, const char* bucket,
                                    const char* key, const std::vector<std::string>& headers,
                                    oss_object_info_t* info, const oss_body_sink_t& sink);
