/*
 * HTTP requests on libcurl's easy interface (see http.h).
 *
 * libcurl hands over every answer it reads, redirects included, through its
 * header callback. The headers of the answer in progress are held here until
 * its body begins or the transfer ends: only then is it known to be the final
 * answer, and only the final answer reaches the sink.
 *
 * libcurl is loaded when the first request or StartHttp needs it, not by the
 * dynamic loader at the program's start: with the libraries it brings (TLS,
 * Kerberos, LDAP, SSH, IDN, HTTP/2, some 25 in all) it made a large part of
 * the time before main, in which a SIGTERM still kills Update.exe. The
 * updater's first request comes from the worker, after the window is up.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <utility>

namespace platform {

namespace {

constexpr long MAX_REDIRECTS = 10;

// libcurl's ABI has kept this name since 2006 (7.16).
constexpr char CURL_LIBRARY[] = "libcurl.so.4";

// The calls made into libcurl, looked up once; every one or none.
struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_global_cleanup) globalCleanup = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  bool loaded = false;
};

template <typename Function>
bool LookUp(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

Curl LoadCurl() {
  Curl curl;
  // Never unloaded: libcurl's global state lives as long as the process.
  void* library = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return curl;
  curl.loaded = LookUp(library, "curl_global_init", curl.globalInit) &&
                LookUp(library, "curl_global_cleanup", curl.globalCleanup) &&
                LookUp(library, "curl_easy_init", curl.easyInit) &&
                LookUp(library, "curl_easy_setopt", curl.easySetopt) &&
                LookUp(library, "curl_easy_perform", curl.easyPerform) &&
                LookUp(library, "curl_easy_strerror", curl.easyStrerror) &&
                LookUp(library, "curl_easy_cleanup", curl.easyCleanup) &&
                LookUp(library, "curl_slist_append", curl.slistAppend) &&
                LookUp(library, "curl_slist_free_all", curl.slistFreeAll);
  return curl;
}

// libcurl, loaded on first use by whichever thread comes first.
const Curl& CurlLibrary() {
  static const Curl curl = LoadCurl();
  return curl;
}

// libcurl's global initialisation, counted by libcurl itself; false when the
// library cannot be loaded or cannot start.
bool StartCurl() {
  const Curl& curl = CurlLibrary();
  return curl.loaded && curl.globalInit(CURL_GLOBAL_ALL) == CURLE_OK;
}

struct Transfer {
  HttpResponseSink& sink;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // of the answer in progress
  bool delivered = false;  // status and headers have gone to the sink
  bool aborted = false;    // the sink said stop
};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the status number, 0 when the line is
// no status line.
int StatusOfLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Hands the answer's status and headers to the sink, once.
bool Deliver(Transfer& transfer) {
  if (transfer.delivered) return true;
  transfer.delivered = true;
  if (!transfer.sink.OnStatus(transfer.status)) return false;
  for (const auto& [name, value] : transfer.headers) {
    if (!transfer.sink.OnHeader(name, value)) return false;
  }
  return true;
}

// libcurl's callbacks: no exception may leave them.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* context) noexcept {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  std::string_view line(data, length);
  try {
    if (int status = StatusOfLine(line); status != 0) {
      transfer.status = status;  // a new answer: a redirect or an interim one came before
      transfer.headers.clear();
      return length;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      transfer.headers.emplace_back(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
    }
  } catch (...) {
    return 0;  // no memory for the header: the transfer fails
  }
  return length;
}

size_t OnBodyPiece(char* data, size_t size, size_t count, void* context) noexcept {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  bool accepted = false;
  try {
    accepted = Deliver(transfer) &&
               transfer.sink.OnBody(reinterpret_cast<const uint8_t*>(data), length);
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    transfer.aborted = true;
    return 0;
  }
  return length;
}

HttpError ErrorOf(CURLcode code, const Transfer& transfer) {
  if (transfer.aborted) return HttpError::Aborted;
  switch (code) {
  case CURLE_OK: return HttpError::None;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_CONNECT: return HttpError::Unreachable;
  case CURLE_OPERATION_TIMEDOUT: return HttpError::TimedOut;
  case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Refused;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR: return HttpError::TlsFailed;
  default: return HttpError::Failed;
  }
}

bool Configure(CURL* curl, const HttpRequest& request, curl_slist* headers, Transfer& transfer) {
  const auto setopt = CurlLibrary().easySetopt;
  const char* schemes = request.httpsOnly ? "https" : "http,https";
  const HttpLimits& limits = request.limits;
  bool ok =
      setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      setopt(curl, CURLOPT_PROTOCOLS_STR, schemes) == CURLE_OK &&
      setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, schemes) == CURLE_OK &&
      setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L) ==
          CURLE_OK &&
      setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK &&
      setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str()) == CURLE_OK &&
      setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
      // A path such as "a/../b" is the caller's to refuse; it is never folded here.
      setopt(curl, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      // Threads other than the caller's must never see a signal from a transfer.
      setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeoutMs)) ==
          CURLE_OK &&
      setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeedBytesPerSecond)) ==
          CURLE_OK &&
      setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedSeconds)) ==
          CURLE_OK &&
      setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeoutMs)) ==
          CURLE_OK &&
      setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine) == CURLE_OK &&
      setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      setopt(curl, CURLOPT_WRITEFUNCTION, OnBodyPiece) == CURLE_OK &&
      setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (ok && !request.caFile.empty()) {
    ok = setopt(curl, CURLOPT_CAINFO, request.caFile.c_str()) == CURLE_OK;
  }
  return ok;
}

}  // namespace

bool StartHttp() { return StartCurl(); }

void StopHttp() {
  if (CurlLibrary().loaded) CurlLibrary().globalCleanup();
}

HttpResult PerformHttpRequest(const HttpRequest& request, HttpResponseSink& sink) {
  HttpResult result;
  // libcurl counts its initialisations, so a request also works outside
  // StartHttp/StopHttp (the address lookup runs before the store's client).
  if (!StartCurl()) {
    result.error = HttpError::Failed;
    result.detail = "the HTTP library cannot start";
    return result;
  }
  const Curl& library = CurlLibrary();
  CURL* curl = library.easyInit();
  curl_slist* headers = nullptr;
  bool headersMade = true;
  for (const std::string& header : request.headers) {
    curl_slist* more = library.slistAppend(headers, header.c_str());
    if (more == nullptr) {
      headersMade = false;
      break;
    }
    headers = more;
  }
  Transfer transfer{sink, 0, {}, false, false};
  CURLcode code = CURLE_OUT_OF_MEMORY;
  if (curl != nullptr && headersMade && Configure(curl, request, headers, transfer)) {
    code = library.easyPerform(curl);
  }
  // An answer without a body still has its status and headers delivered.
  if (code == CURLE_OK && !Deliver(transfer)) {
    transfer.aborted = true;
  }
  result.error = ErrorOf(code, transfer);
  result.status = transfer.status;
  if (result.error != HttpError::None) {
    result.detail = library.easyStrerror(code);
  }
  library.slistFreeAll(headers);
  library.easyCleanup(curl);
  library.globalCleanup();
  return result;
}

}  // namespace platform
