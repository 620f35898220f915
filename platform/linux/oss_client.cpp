/*
 * The object-storage client on APR pools and libcurl (see oss_client.h).
 *
 * One download owns one pool with its own allocator, so destroying the pool
 * hands the body's memory back to the system at once instead of keeping it
 * in a process-wide free list. The body is collected in pieces that grow from
 * 16 KiB to 1 MiB: small answers stay small, and a large body costs one
 * allocation per MiB with almost no slack, which keeps the memory of a
 * download close to the body size itself.
 */
#include "platform/oss_client.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/linux/oss_error_body.h"
#include "platform/linux/oss_signing.h"

struct platform::aos_pool_t {
  apr_pool_t* apr;
};

namespace platform {

namespace {

// Pieces are sized 2^k minus this, so a piece with APR's node header fills
// whole allocator pages exactly.
constexpr size_t PIECE_HEADER_ROOM = 128;
constexpr size_t FIRST_PIECE_SIZE = (size_t{16} << 10) - PIECE_HEADER_ROOM;
constexpr size_t LARGEST_PIECE_SIZE = (size_t{1} << 20) - PIECE_HEADER_ROOM;

// A bucket name as the store accepts it: 3 to 63 of a-z 0-9 '-'.
bool IsBucketName(const char* bucket) {
  size_t length = std::strlen(bucket);
  if (length < 3 || length > 63) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = bucket[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A host with an optional port: letters, digits, '-', '.', and ':' for the
// port. Anything else (a '/', '@' or '?') would change what the URL names.
bool IsEndpoint(const char* endpoint) {
  if (endpoint[0] == '\0') return false;
  for (const char* c = endpoint; *c != '\0'; ++c) {
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                 (*c >= '0' && *c <= '9') || *c == '-' || *c == '.' || *c == ':';
    if (!plain) return false;
  }
  return true;
}

// What the write callback needs while a body arrives.
struct Transfer {
  CURL* curl;
  aos_pool_t* pool;
  uint64_t maxBodyBytes;
  aos_list_t pieces;        // the body of a 2xx answer
  uint8_t* pieceEnd;        // one past the current piece's room
  size_t nextPieceSize;
  uint64_t bodyBytes;
  std::string errorBody;    // the first ERROR_BODY_LIMIT bytes of any other answer
  bool bodyTooLarge;
  bool outOfMemory;
};

bool AnswerIsOk(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

// Starts a new, empty piece with room for at least one more byte.
bool AddPiece(Transfer& transfer) {
  auto* piece = static_cast<aos_buf_t*>(aos_palloc(transfer.pool, sizeof(aos_buf_t)));
  auto* room = static_cast<uint8_t*>(aos_palloc(transfer.pool, transfer.nextPieceSize));
  if (piece == nullptr || room == nullptr) return false;
  *piece = aos_buf_t{room, 0, nullptr};
  transfer.pieceEnd = room + transfer.nextPieceSize;
  if (transfer.pieces.last == nullptr) {
    transfer.pieces.first = piece;
  } else {
    transfer.pieces.last->next = piece;
  }
  transfer.pieces.last = piece;
  if (transfer.nextPieceSize < LARGEST_PIECE_SIZE) {
    transfer.nextPieceSize = (transfer.nextPieceSize + PIECE_HEADER_ROOM) * 2 - PIECE_HEADER_ROOM;
  }
  return true;
}

bool KeepBodyBytes(Transfer& transfer, const uint8_t* data, size_t size) {
  // The limit is checked before anything is kept: the memory held never
  // passes it, whatever the server announced or sends.
  if (size > transfer.maxBodyBytes - transfer.bodyBytes) {
    transfer.bodyTooLarge = true;
    return false;
  }
  while (size > 0) {
    aos_buf_t* piece = transfer.pieces.last;
    uint8_t* free = piece == nullptr ? nullptr : const_cast<uint8_t*>(piece->data) + piece->length;
    if (free == nullptr || free == transfer.pieceEnd) {
      if (!AddPiece(transfer)) {
        transfer.outOfMemory = true;
        return false;
      }
      continue;
    }
    size_t room = static_cast<size_t>(transfer.pieceEnd - free);
    size_t count = size < room ? size : room;
    std::memcpy(free, data, count);
    piece->length += count;
    transfer.bodyBytes += count;
    data += count;
    size -= count;
  }
  return true;
}

// libcurl's write callback: no exception may leave it.
size_t ReceiveBody(char* data, size_t size, size_t count, void* context) noexcept {
  auto& transfer = *static_cast<Transfer*>(context);
  size_t bytes = size * count;
  if (AnswerIsOk(transfer.curl)) {
    return KeepBodyBytes(transfer, reinterpret_cast<const uint8_t*>(data), bytes) ? bytes : 0;
  }
  size_t room = oss::ERROR_BODY_LIMIT + 1 - transfer.errorBody.size();
  try {
    transfer.errorBody.append(data, bytes < room ? bytes : room);
  } catch (...) {
    transfer.outOfMemory = true;
    return 0;
  }
  return bytes;
}

aos_status_t Failure(aos_pool_t* pool, int code, const char* errorCode, const char* message) {
  aos_status_t status;
  status.code = code;
  const char* copiedCode = aos_pstrdup(pool, errorCode);
  const char* copiedMessage = aos_pstrdup(pool, message);
  status.errorCode = copiedCode != nullptr ? copiedCode : "";
  status.errorMessage = copiedMessage != nullptr ? copiedMessage : "";
  return status;
}

aos_status_t TransferFailure(aos_pool_t* pool, const Transfer& transfer, CURLcode result) {
  const char* reason = curl_easy_strerror(result);
  if (transfer.bodyTooLarge) return Failure(pool, AOS_BODY_TOO_LARGE, "BodyTooLarge", reason);
  if (transfer.outOfMemory) return Failure(pool, AOS_OUT_OF_MEMORY, "OutOfMemory", reason);
  if (result == CURLE_OPERATION_TIMEDOUT) return Failure(pool, AOS_TIMED_OUT, "TimedOut", reason);
  return Failure(pool, AOS_CONNECTION_FAILED, "ConnectionFailed", reason);
}

aos_status_t AnswerStatus(aos_pool_t* pool, long httpStatus, const Transfer& transfer) {
  aos_status_t status;
  status.code = static_cast<int>(httpStatus);
  if (aos_status_is_ok(status)) return status;
  oss::ErrorBodyFields fields;
  if (oss::ParseErrorBody(reinterpret_cast<const uint8_t*>(transfer.errorBody.data()),
                          transfer.errorBody.size(), fields)) {
    const char* code = aos_pstrdup(pool, fields.code.c_str());
    const char* message = aos_pstrdup(pool, fields.message.c_str());
    const char* requestId = aos_pstrdup(pool, fields.requestId.c_str());
    status.errorCode = code != nullptr ? code : "";
    status.errorMessage = message != nullptr ? message : "";
    status.requestId = requestId != nullptr ? requestId : "";
  }
  return status;
}

// Everything the request sends, built before libcurl is involved.
struct PreparedRequest {
  std::string url;
  std::string dateHeader;
  std::string authorizationHeader;
  std::string tokenHeader;
};

int PrepareRequest(const oss_request_options_t& options, const char* bucket, const char* key,
                   PreparedRequest& request) {
  const oss_config_t& config = *options.config;
  std::string path;
  if (!IsEndpoint(config.endpoint) || !oss::EncodeObjectPath(key, path)) {
    return AOS_INVALID_ARGUMENT;
  }
  if (!config.isCname && !IsBucketName(bucket)) return AOS_INVALID_ARGUMENT;
  if (config.accessKeyId[0] == '\0' || config.accessKeySecret[0] == '\0') {
    return AOS_SIGNING_FAILED;
  }
  char date[oss::HTTP_DATE_SIZE];
  if (!oss::FormatHttpDate(std::time(nullptr), date)) return AOS_SIGNING_FAILED;

  std::string host = config.isCname ? std::string(config.endpoint)
                                    : std::string(bucket) + "." + config.endpoint;
  request.url = "https://" + host + path;
  request.dateHeader = std::string("Date: ") + date;
  // With a security token the store signs the token header too; the updater
  // never uses one, so a request with a token is refused rather than sent
  // with a signature the store would reject.
  if (config.securityToken[0] != '\0') return AOS_SIGNING_FAILED;
  request.authorizationHeader = std::string("Authorization: OSS ") + config.accessKeyId + ":" +
                                oss::SignGetRequest(config.accessKeySecret, date, bucket, key);
  return 0;
}

void ApplyLimits(CURL* curl, const aos_http_controller_t& ctl, const char* caFile) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM on a worker thread
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (caFile[0] != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
  // The encoded key is sent as it is; libcurl must not fold "a/../b".
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, ctl.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, ctl.lowSpeedBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, ctl.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quorvel-Update");
}

// 0 or 1 successful aos_http_io_initialize calls not yet undone.
int initializedCount = 0;

}  // namespace

int aos_http_io_initialize() {
  if (apr_initialize() != APR_SUCCESS) return -1;
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    apr_terminate();
    return -1;
  }
  ++initializedCount;
  return 0;
}

void aos_http_io_deinitialize() {
  if (initializedCount == 0) return;
  --initializedCount;
  curl_global_cleanup();
  apr_terminate();
}

aos_pool_t* aos_pool_create() {
  if (initializedCount == 0) return nullptr;
  apr_allocator_t* allocator = nullptr;
  if (apr_allocator_create(&allocator) != APR_SUCCESS) return nullptr;
  apr_pool_t* apr = nullptr;
  if (apr_pool_create_ex(&apr, nullptr, nullptr, allocator) != APR_SUCCESS) {
    apr_allocator_destroy(allocator);
    return nullptr;
  }
  // The pool owns its allocator: destroying the pool frees every node.
  apr_allocator_owner_set(allocator, apr);
  auto* pool = static_cast<aos_pool_t*>(apr_palloc(apr, sizeof(aos_pool_t)));
  if (pool == nullptr) {
    apr_pool_destroy(apr);
    return nullptr;
  }
  pool->apr = apr;
  return pool;
}

void aos_pool_destroy(aos_pool_t* pool) {
  if (pool != nullptr) apr_pool_destroy(pool->apr);
}

void* aos_palloc(aos_pool_t* pool, size_t size) { return apr_palloc(pool->apr, size); }

const char* aos_pstrdup(aos_pool_t* pool, const char* text) {
  return apr_pstrdup(pool->apr, text);
}

oss_request_options_t* oss_request_options_create(aos_pool_t* pool) {
  auto* options = static_cast<oss_request_options_t*>(aos_palloc(pool, sizeof(oss_request_options_t)));
  if (options != nullptr) *options = oss_request_options_t{pool, nullptr, nullptr};
  return options;
}

oss_config_t* oss_config_create(aos_pool_t* pool) {
  auto* config = static_cast<oss_config_t*>(aos_palloc(pool, sizeof(oss_config_t)));
  if (config != nullptr) *config = oss_config_t{};
  return config;
}

aos_http_controller_t* aos_http_controller_create(aos_pool_t* pool) {
  auto* ctl = static_cast<aos_http_controller_t*>(aos_palloc(pool, sizeof(aos_http_controller_t)));
  if (ctl != nullptr) {
    *ctl = aos_http_controller_t{AOS_CONNECT_TIMEOUT_SECONDS, AOS_LOW_SPEED_BYTES_PER_SECOND,
                                 AOS_LOW_SPEED_SECONDS, AOS_MAX_BODY_BYTES};
  }
  return ctl;
}

aos_status_t oss_get_object_to_buffer(const oss_request_options_t* options, const char* bucket,
                                      const char* key, aos_list_t* body) {
  *body = aos_list_t{};
  aos_pool_t* pool = options->pool;
  if (initializedCount == 0) {
    return Failure(pool, AOS_CLIENT_NOT_READY, "ClientNotReady", "the client is not initialised");
  }
  if (options->config == nullptr || options->ctl == nullptr || bucket == nullptr ||
      key == nullptr) {
    return Failure(pool, AOS_INVALID_ARGUMENT, "InvalidArgument", "incomplete request options");
  }
  PreparedRequest request;
  int prepared = PrepareRequest(*options, bucket, key, request);
  if (prepared == AOS_INVALID_ARGUMENT) {
    return Failure(pool, prepared, "InvalidArgument", "bucket, endpoint or key cannot be sent");
  }
  if (prepared != 0) return Failure(pool, prepared, "SigningFailed", "the request cannot be signed");

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Failure(pool, AOS_OUT_OF_MEMORY, "OutOfMemory", "no HTTP handle");
  curl_slist* headers = curl_slist_append(nullptr, request.dateHeader.c_str());
  curl_slist* withAuthorization = headers == nullptr ? nullptr
      : curl_slist_append(headers, request.authorizationHeader.c_str());
  if (withAuthorization == nullptr) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return Failure(pool, AOS_OUT_OF_MEMORY, "OutOfMemory", "no room for the headers");
  }
  headers = withAuthorization;

  Transfer transfer{curl, pool, options->ctl->maxBodyBytes, {}, nullptr, FIRST_PIECE_SIZE,
                    0, {}, false, false};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ReceiveBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  ApplyLimits(curl, *options->ctl, options->config->caFile);

  CURLcode result = curl_easy_perform(curl);
  long httpStatus = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (result != CURLE_OK) return TransferFailure(pool, transfer, result);
  aos_status_t status = AnswerStatus(pool, httpStatus, transfer);
  if (aos_status_is_ok(status)) *body = transfer.pieces;
  return status;
}

}  // namespace platform
