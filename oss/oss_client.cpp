/*
 * The object-storage client (see oss_client.h): request composition and
 * signing, the meaning of the answer's headers, the body limit and the error
 * bodies. The bytes travel through the platform's HTTP service.
 *
 * One download owns one pool, so destroying the pool hands every byte of it
 * back at once. A body kept in memory is collected in pieces that grow from
 * 16 KiB to 1 MiB: small answers stay small, and a large body costs one
 * allocation per MiB with almost no slack.
 */
#include "oss/oss_client.h"

#include <cstring>
#include <ctime>
#include <string_view>

#include "oss/oss_answer.h"
#include "oss/oss_error_body.h"
#include "oss/oss_signing.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/memory_pool.h"

struct aos_pool_t {
  platform::MemoryPool* memory;
};

namespace {

// Pieces are sized 2^k minus this, so a piece with the pool's block header
// fills whole allocator pages exactly.
constexpr size_t PIECE_HEADER_ROOM = 128;
constexpr size_t FIRST_PIECE_SIZE = (size_t{16} << 10) - PIECE_HEADER_ROOM;
constexpr size_t LARGEST_PIECE_SIZE = (size_t{1} << 20) - PIECE_HEADER_ROOM;

constexpr char USER_AGENT[] = "Quorvel-Update";

// 0 or 1 successful aos_http_io_initialize calls not yet undone.
int initializedCount = 0;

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

// An extra header the caller may add: "Name: value" with a name from
// OSS_UNSIGNED_REQUEST_HEADERS and no line break anywhere.
bool IsAllowedExtraHeader(const std::string& header) {
  if (header.find_first_of("\r\n") != std::string::npos) return false;
  size_t colon = header.find(':');
  if (colon == std::string::npos) return false;
  for (const char* name : OSS_UNSIGNED_REQUEST_HEADERS) {
    if (oss::EqualsIgnoringCase(std::string_view(header).substr(0, colon), name)) return true;
  }
  return false;
}

// Receives the answer from the HTTP service: for a 2xx answer what it says
// of the object and then its body, handed to the caller's sink; of any other
// answer the first ERROR_BODY_LIMIT + 1 bytes, for its error fields.
class AnswerSink : public platform::HttpResponseSink {
public:
  AnswerSink(const aos_http_controller_t& ctl, oss_object_sink_t& object)
      : ctl_(ctl), maxBodyBytes_(ctl.maxBodyBytes), object_(object), startTick_(platform::TickCount()) {}

  bool OnStatus(int status) override {
    status_ = status;
    ok_ = status >= 200 && status <= 299;
    return true;
  }

  bool OnHeader(std::string_view name, std::string_view value) override {
    if (ok_) oss::ReadAnswerHeader(name, value, headers_);
    return true;
  }

  bool OnBody(const uint8_t* data, size_t size) override {
    if (!ok_) {
      size_t room = oss::ERROR_BODY_LIMIT + 1 - errorBody_.size();
      errorBody_.append(reinterpret_cast<const char*>(data), size < room ? size : room);
      return true;
    }
    if (!begun_ && !BeginObject()) return false;
    // Both bounds are checked before anything is handed on: what the caller
    // receives never passes the limit or what the answer announced, whatever
    // the server sends.
    if (size > maxBodyBytes_ - bodyBytes_) {
      failure_ = AOS_BODY_TOO_LARGE;
      return false;
    }
    if (info_.bodyLength >= 0 && size > static_cast<uint64_t>(info_.bodyLength) - bodyBytes_) {
      failure_ = AOS_BAD_ANSWER;
      return false;
    }
    // Each piece is a moment to look: the low-speed rule keeps them coming.
    if (platform::TickCount() - startTick_ > budgetMs_) {
      failure_ = AOS_TIMED_OUT;
      return false;
    }
    bodyBytes_ += size;
    if (!object_.OnBody(data, size)) {
      failure_ = AOS_BODY_REFUSED;
      return false;
    }
    return true;
  }

  // Tells the caller what a 2xx answer says of the object, once, before its
  // first body byte; false (with the failure noted) when the answer is
  // refused. Also run at the end for a 2xx answer without a body.
  bool BeginObject() {
    begun_ = true;
    if (!oss::ObjectInfoOf(status_, headers_, info_)) {
      failure_ = AOS_BAD_ANSWER;
      return false;
    }
    if (info_.totalLength > 0 && static_cast<uint64_t>(info_.totalLength) > maxBodyBytes_) {
      failure_ = AOS_BODY_TOO_LARGE;
      return false;
    }
    // A body of no announced length may still run to the body limit.
    const uint64_t bodyBytes = info_.bodyLength >= 0 ? static_cast<uint64_t>(info_.bodyLength) : maxBodyBytes_;
    budgetMs_ = aos_transfer_budget_ms(ctl_, bodyBytes < maxBodyBytes_ ? bodyBytes : maxBodyBytes_);
    if (!object_.OnObject(info_)) {
      failure_ = AOS_BODY_REFUSED;
      return false;
    }
    return true;
  }

  bool ok() const { return ok_; }
  bool begun() const { return begun_; }
  // An AOS_* code when this side ended the transfer, else 0.
  int failure() const { return failure_; }
  // A 2xx answer that ended before the bytes it announced.
  bool cutShort() const {
    return info_.bodyLength >= 0 && bodyBytes_ < static_cast<uint64_t>(info_.bodyLength);
  }
  const std::string& errorBody() const { return errorBody_; }

private:
  const aos_http_controller_t& ctl_;
  uint64_t maxBodyBytes_;
  oss_object_sink_t& object_;
  uint32_t startTick_;      // the request's start (platform::TickCount)
  uint64_t budgetMs_ = 0;   // set from the answer's length before its first body byte
  int status_ = 0;
  bool ok_ = false;
  bool begun_ = false;
  oss::AnswerHeaders headers_;
  oss_object_info_t info_;
  uint64_t bodyBytes_ = 0;
  int failure_ = 0;
  std::string errorBody_;
};

aos_status_t Failure(aos_pool_t* pool, int code, const char* errorCode, const char* message) {
  aos_status_t status;
  status.code = code;
  const char* copiedCode = aos_pstrdup(pool, errorCode);
  const char* copiedMessage = aos_pstrdup(pool, message);
  status.errorCode = copiedCode != nullptr ? copiedCode : "";
  status.errorMessage = copiedMessage != nullptr ? copiedMessage : "";
  return status;
}

aos_status_t TransferFailure(aos_pool_t* pool, const AnswerSink& answer,
                             const platform::HttpResult& result) {
  const char* reason = result.detail.c_str();
  switch (answer.failure()) {
  case AOS_BODY_TOO_LARGE: return Failure(pool, AOS_BODY_TOO_LARGE, "BodyTooLarge", reason);
  case AOS_BAD_ANSWER:
    return Failure(pool, AOS_BAD_ANSWER, "BadAnswer", "the answer contradicts what it announced");
  case AOS_BODY_REFUSED: return Failure(pool, AOS_BODY_REFUSED, "BodyRefused", reason);
  case AOS_TIMED_OUT: return Failure(pool, AOS_TIMED_OUT, "TimedOut", "the transfer ran past its budget");
  default: break;
  }
  if (result.error == platform::HttpError::TimedOut) {
    return Failure(pool, AOS_TIMED_OUT, "TimedOut", reason);
  }
  return Failure(pool, AOS_CONNECTION_FAILED, "ConnectionFailed", reason);
}

aos_status_t AnswerStatus(aos_pool_t* pool, int httpStatus, const AnswerSink& answer) {
  aos_status_t status;
  status.code = httpStatus;
  if (aos_status_is_ok(status)) return status;
  oss::ErrorBodyFields fields;
  const std::string& body = answer.errorBody();
  if (oss::ParseErrorBody(reinterpret_cast<const uint8_t*>(body.data()), body.size(), fields)) {
    const char* code = aos_pstrdup(pool, fields.code.c_str());
    const char* message = aos_pstrdup(pool, fields.message.c_str());
    const char* requestId = aos_pstrdup(pool, fields.requestId.c_str());
    status.errorCode = code != nullptr ? code : "";
    status.errorMessage = message != nullptr ? message : "";
    status.requestId = requestId != nullptr ? requestId : "";
  }
  return status;
}

// Everything the request sends, composed and signed. 0, or an AOS_* code.
int PrepareRequest(const oss_request_options_t& options, const char* bucket, const char* key,
                   const std::vector<std::string>& extraHeaders, platform::HttpRequest& request) {
  const oss_config_t& config = *options.config;
  std::string path;
  if (!IsEndpoint(config.endpoint) || !oss::EncodeObjectPath(key, path)) {
    return AOS_INVALID_ARGUMENT;
  }
  if (!config.isCname && !IsBucketName(bucket)) return AOS_INVALID_ARGUMENT;
  for (const std::string& header : extraHeaders) {
    if (!IsAllowedExtraHeader(header)) return AOS_INVALID_ARGUMENT;
  }
  if (config.accessKeyId[0] == '\0' || config.accessKeySecret[0] == '\0') {
    return AOS_SIGNING_FAILED;
  }
  // With a security token the store signs the token header too; the updater
  // never uses one, so a request with a token is refused rather than sent
  // with a signature the store would reject.
  if (config.securityToken[0] != '\0') return AOS_SIGNING_FAILED;
  char date[oss::HTTP_DATE_SIZE];
  if (!oss::FormatHttpDate(std::time(nullptr), date)) return AOS_SIGNING_FAILED;
  std::string signature = oss::SignGetRequest(config.accessKeySecret, date, bucket, key);
  if (signature.empty()) return AOS_SIGNING_FAILED;

  std::string host = config.isCname ? std::string(config.endpoint)
                                    : std::string(bucket) + "." + config.endpoint;
  request.service = platform::HttpService::ServiceRequest;
  request.url = "https://" + host + path;
  request.httpsOnly = true;
  request.followRedirects = false;
  request.userAgent = USER_AGENT;
  request.caFile = config.caFile;
  request.headers = {std::string("Date: ") + date,
                     std::string("Authorization: OSS ") + config.accessKeyId + ":" + signature};
  request.headers.insert(request.headers.end(), extraHeaders.begin(), extraHeaders.end());
  const aos_http_controller_t& ctl = *options.ctl;
  request.limits.connectTimeoutMs = static_cast<uint32_t>(ctl.connectTimeoutSeconds * 1000);
  request.limits.lowSpeedBytesPerSecond = static_cast<uint32_t>(ctl.lowSpeedBytesPerSecond);
  request.limits.lowSpeedSeconds = static_cast<uint32_t>(ctl.lowSpeedSeconds);
  request.limits.totalTimeoutMs = 0;
  return 0;
}

// Keeps a body in the pool, in growing pieces.
class PoolBody {
public:
  explicit PoolBody(aos_pool_t* pool) : pool_(pool) {}

  bool Keep(const uint8_t* data, size_t size) {
    while (size > 0) {
      aos_buf_t* piece = pieces_.last;
      uint8_t* free = piece == nullptr ? nullptr : const_cast<uint8_t*>(piece->data) + piece->length;
      if (free == nullptr || free == pieceEnd_) {
        if (!AddPiece()) {
          outOfMemory_ = true;
          return false;
        }
        continue;
      }
      size_t room = static_cast<size_t>(pieceEnd_ - free);
      size_t count = size < room ? size : room;
      std::memcpy(free, data, count);
      piece->length += count;
      data += count;
      size -= count;
    }
    return true;
  }

  const aos_list_t& pieces() const { return pieces_; }
  bool outOfMemory() const { return outOfMemory_; }

private:
  // Starts a new, empty piece with room for at least one more byte.
  bool AddPiece() {
    auto* piece = static_cast<aos_buf_t*>(aos_palloc(pool_, sizeof(aos_buf_t)));
    auto* room = static_cast<uint8_t*>(aos_palloc(pool_, nextPieceSize_));
    if (piece == nullptr || room == nullptr) return false;
    *piece = aos_buf_t{room, 0, nullptr};
    pieceEnd_ = room + nextPieceSize_;
    if (pieces_.last == nullptr) {
      pieces_.first = piece;
    } else {
      pieces_.last->next = piece;
    }
    pieces_.last = piece;
    if (nextPieceSize_ < LARGEST_PIECE_SIZE) {
      nextPieceSize_ = (nextPieceSize_ + PIECE_HEADER_ROOM) * 2 - PIECE_HEADER_ROOM;
    }
    return true;
  }

  aos_pool_t* pool_;
  aos_list_t pieces_;
  uint8_t* pieceEnd_ = nullptr;  // one past the current piece's room
  size_t nextPieceSize_ = FIRST_PIECE_SIZE;
  bool outOfMemory_ = false;
};

}  // namespace

int aos_http_io_initialize() {
  if (!platform::StartMemoryPools()) return -1;
  if (!platform::StartHttp()) {
    platform::StopMemoryPools();
    return -1;
  }
  ++initializedCount;
  return 0;
}

void aos_http_io_deinitialize() {
  if (initializedCount == 0) return;
  --initializedCount;
  platform::StopHttp();
  platform::StopMemoryPools();
}

aos_pool_t* aos_pool_create() {
  if (initializedCount == 0) return nullptr;
  platform::MemoryPool* memory = platform::CreateMemoryPool();
  if (memory == nullptr) return nullptr;
  auto* pool = static_cast<aos_pool_t*>(platform::PoolAllocate(memory, sizeof(aos_pool_t)));
  if (pool == nullptr) {
    platform::DestroyMemoryPool(memory);
    return nullptr;
  }
  pool->memory = memory;
  return pool;
}

void aos_pool_destroy(aos_pool_t* pool) {
  if (pool != nullptr) platform::DestroyMemoryPool(pool->memory);
}

void* aos_palloc(aos_pool_t* pool, size_t size) { return platform::PoolAllocate(pool->memory, size); }

const char* aos_pstrdup(aos_pool_t* pool, const char* text) {
  size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(aos_palloc(pool, size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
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
                                 AOS_LOW_SPEED_SECONDS,       AOS_MAX_BODY_BYTES,
                                 AOS_BUDGET_BASE_SECONDS,     AOS_BUDGET_BYTES_PER_SECOND};
  }
  return ctl;
}

aos_status_t oss_get_object_to_sink(const oss_request_options_t* options, const char* bucket,
                                    const char* key, const std::vector<std::string>& headers,
                                    oss_object_sink_t& sink) {
  aos_pool_t* pool = options->pool;
  if (initializedCount == 0) {
    return Failure(pool, AOS_CLIENT_NOT_READY, "ClientNotReady", "the client is not initialised");
  }
  if (options->config == nullptr || options->ctl == nullptr || bucket == nullptr ||
      key == nullptr) {
    return Failure(pool, AOS_INVALID_ARGUMENT, "InvalidArgument", "incomplete request options");
  }
  platform::HttpRequest request;
  int prepared = PrepareRequest(*options, bucket, key, headers, request);
  if (prepared == AOS_INVALID_ARGUMENT) {
    return Failure(pool, prepared, "InvalidArgument", "bucket, endpoint, key or header cannot be sent");
  }
  if (prepared != 0) return Failure(pool, prepared, "SigningFailed", "the request cannot be signed");

  AnswerSink answer(*options->ctl, sink);
  platform::HttpResult result = platform::PerformHttpRequest(request, answer);
  if (result.error != platform::HttpError::None) return TransferFailure(pool, answer, result);
  if (answer.ok() && !answer.begun() && !answer.BeginObject()) {
    return TransferFailure(pool, answer, result);
  }
  if (answer.ok() && answer.cutShort()) {
    // The stream closed cleanly but early (no length framing held it open):
    // for the caller this is a transfer that broke off.
    return Failure(pool, AOS_CONNECTION_FAILED, "ConnectionFailed",
                   "the answer ended before the bytes it announced");
  }
  return AnswerStatus(pool, result.status, answer);
}

namespace {

// Keeps a whole answer's body in the pool.
class BufferSink : public oss_object_sink_t {
public:
  explicit BufferSink(aos_pool_t* pool) : kept_(pool) {}
  bool OnObject(const oss_object_info_t& /*info*/) override { return true; }
  bool OnBody(const uint8_t* data, size_t size) override { return kept_.Keep(data, size); }
  const PoolBody& kept() const { return kept_; }

private:
  PoolBody kept_;
};

}  // namespace

aos_status_t oss_get_object_to_buffer(const oss_request_options_t* options, const char* bucket,
                                      const char* key, aos_list_t* body) {
  *body = aos_list_t{};
  BufferSink sink(options->pool);
  aos_status_t status = oss_get_object_to_sink(options, bucket, key, {}, sink);
  if (sink.kept().outOfMemory()) {
    return Failure(options->pool, AOS_OUT_OF_MEMORY, "OutOfMemory", "the pool cannot hold the body");
  }
  if (aos_status_is_ok(status)) *body = sink.kept().pieces();
  return status;
}
