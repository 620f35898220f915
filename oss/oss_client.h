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
 *      oss_get_object_to_sink(): the status, and for a 2xx answer first what
 *      it says of the object, then the body piece by piece as it arrives;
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
 *   - The controller's body limit (1 GiB) bounds the object: an answer that
 *     announces a longer object is refused before any body byte is handed
 *     on, and no more than the limit is ever handed on or held in memory.
 *   - A transfer ends with AOS_TIMED_OUT when it stays below the low-speed
 *     floor for the low-speed time, and when it runs past its budget, which
 *     grows with the body's length (aos_transfer_budget_ms).
 *   - A 2xx answer is handed on only when its headers agree with one another
 *     (oss/oss_answer.h), and never with more body bytes than it announced.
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
#include <string>
#include <vector>

#include "oss/oss_answer.h"

// A memory pool; every allocation of one download, freed together.
struct aos_pool_t;

// Status codes at or below zero: no answer came, or no request was made.
enum : int {
  AOS_OUT_OF_MEMORY = -1000,      // the pool could not hold the request or the body
  AOS_BODY_TOO_LARGE = -999,      // the body passed the controller's body limit
  AOS_CONNECTION_FAILED = -998,   // no connection, TLS or certificate failure, reset
  AOS_SIGNING_FAILED = -997,      // the request could not be signed
  AOS_TIMED_OUT = -995,           // connect time-out, too slow for too long, or past the budget
  AOS_INVALID_ARGUMENT = -994,    // a bucket, endpoint or object key that cannot be sent
  AOS_CLIENT_NOT_READY = -993,    // aos_http_io_initialize has not succeeded
  AOS_BODY_REFUSED = -992,        // the caller's sink refused the body (a full disk, say)
  AOS_BAD_ANSWER = -991,          // a 2xx answer whose headers or body contradict themselves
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
  uint64_t maxBodyBytes;        // no object longer than this is handed on or held
  long budgetBaseSeconds;       // the whole transfer's budget: this much...
  long budgetBytesPerSecond;    // ...plus the body at this rate (aos_transfer_budget_ms)
};

inline constexpr long AOS_CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr long AOS_LOW_SPEED_BYTES_PER_SECOND = 1024;
inline constexpr long AOS_LOW_SPEED_SECONDS = 15;
inline constexpr uint64_t AOS_MAX_BODY_BYTES = uint64_t{1} << 30;  // 1 GiB
inline constexpr long AOS_BUDGET_BASE_SECONDS = 60;
inline constexpr long AOS_BUDGET_BYTES_PER_SECOND = 16 * AOS_LOW_SPEED_BYTES_PER_SECOND;

// The longest a transfer whose body carries `bodyBytes` may take, in
// milliseconds from the request's start. The low-speed rule alone lets a
// store that sends just over 1 KiB/s hold a 1 GiB object for twelve days,
// and the run with it (and so, by the single-instance rule, every later
// updater of the session). The budget is a fixed allowance for the
// connection and the answer's head, plus the body at 16 times the low-speed
// floor (16 KiB/s, 128 kbit/s): the largest object gets about 18 hours, a
// 100 MiB package under 2 hours, a 300 KB one 79 s. A slow but honest link
// loses nothing when the budget ends it: a download keeps what arrived, and
// the next run asks only for the rest. Bodies are bounded by maxBodyBytes,
// so the product cannot overflow.
constexpr uint64_t aos_transfer_budget_ms(const aos_http_controller_t& ctl, uint64_t bodyBytes) {
  const uint64_t base = static_cast<uint64_t>(ctl.budgetBaseSeconds) * 1000;
  const uint64_t rate = ctl.budgetBytesPerSecond > 0 ? static_cast<uint64_t>(ctl.budgetBytesPerSecond) : 1;
  return base + bodyBytes * 1000 / rate;
}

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

// What a 2xx answer says of the object, from its headers (oss/oss_answer.h):
// its status, the bytes this body carries, for a 206 the range, the whole
// object's length and its ETag as sent. -1 or "" where the answer did not say.
using oss_object_info_t = oss::ObjectInfo;

// Receives a 2xx answer: first what it says of the object, once, before any
// byte of the body (an empty body included), then the body as it arrives. A
// false from either ends the transfer with AOS_BODY_REFUSED.
class oss_object_sink_t {
public:
  virtual ~oss_object_sink_t() = default;
  virtual bool OnObject(const oss_object_info_t& info) = 0;
  virtual bool OnBody(const uint8_t* data, size_t size) = 0;
};

// Request headers that may be added to a GetObject: they select what is sent
// ("Range: bytes=N-", "If-Match: <etag>") and are not part of the signature.
inline constexpr const char* OSS_UNSIGNED_REQUEST_HEADERS[] = {"Range", "If-Match"};

// GETs `key` from `bucket` as oss_get_object_to_buffer does, with the extra
// `headers` ("Name: value", each named in OSS_UNSIGNED_REQUEST_HEADERS; any
// other is refused with AOS_INVALID_ARGUMENT). A 2xx answer goes to `sink`
// as it arrives, within the controller's body limit; nothing of it is kept
// here. Other answers never reach the sink.
aos_status_t oss_get_object_to_sink(const oss_request_options_t* options, const char* bucket,
                                    const char* key, const std::vector<std::string>& headers,
                                    oss_object_sink_t& sink);
