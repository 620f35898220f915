/*
 * One exchange on WinHTTP (see http_internal.h): the service request, as a
 * program talks to a service: the user's proxy configuration (http_proxy.h;
 * through a proxy HTTPS is a tunnel, and the certificate checks below are
 * made on the store's own certificate all the same), no cache,
 * no cookies, no redirect followed by WinHTTP itself, the target sent
 * exactly as given.
 *
 * HTTPS goes through Schannel. Without a CA file WinHTTP verifies the chain
 * against the system's store and the name during the handshake, before the
 * request goes out. With a CA file the chain must lead to a certificate of
 * that file instead: WinHTTP still checks the name and the dates but is told
 * to accept a root it does not know, and the chain is checked against the
 * file in the SENDING_REQUEST callback, the first moment the server's
 * certificate is known. WinHTTP cannot be stopped from sending there, so the
 * request (with a signature good for one object for fifteen minutes, never
 * the secret) may reach a server whose chain is then refused; nothing of
 * its answer is read or passed on. The system store's path, which a release
 * build takes, sends nothing to an untrusted server.
 */
#include <windows.h>
#include <winhttp.h>

#include <climits>

#include "platform/win32/http_internal.h"
#include "platform/win32/http_proxy.h"
#include "platform/win32/wide_text.h"

namespace platform::win32 {

namespace {

using WinHttpHandle = InternetHandleOf<WinHttpCloseHandle>;

HttpError ErrorOf(DWORD code) {
  switch (code) {
  case ERROR_WINHTTP_NAME_NOT_RESOLVED:
  case ERROR_WINHTTP_CANNOT_CONNECT: return HttpError::Unreachable;
  case ERROR_WINHTTP_TIMEOUT: return HttpError::TimedOut;
  case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
  case ERROR_WINHTTP_INVALID_URL: return HttpError::Refused;
  case ERROR_WINHTTP_SECURE_FAILURE:
  case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
  case ERROR_WINHTTP_SECURE_INVALID_CA:
  case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
  case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
  case ERROR_WINHTTP_SECURE_INVALID_CERT:
  case ERROR_WINHTTP_SECURE_CERT_REVOKED:
  case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
  case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
  case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return HttpError::TlsFailed;
  default: return HttpError::Failed;
  }
}

HttpError LastError(std::string& detail) {
  const DWORD code = GetLastError();
  detail = SystemErrorText(code, L"winhttp.dll");
  return ErrorOf(code);
}

std::wstring JoinedHeaders(const HttpRequest& request) {
  std::wstring joined;
  for (const std::string& header : request.headers) {
    joined += Utf8ToWide(header) + L"\r\n";
  }
  return joined;
}

int TimeoutOf(uint32_t milliseconds) {
  return milliseconds > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(milliseconds);
}

// What the SENDING_REQUEST callback found out about the server.
struct CertificateCheck {
  const std::string* caFile = nullptr;
  const std::string* host = nullptr;
  bool checked = false;
  bool trusted = false;
};

void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, void* /*info*/,
                       DWORD /*length*/) noexcept {
  auto* check = reinterpret_cast<CertificateCheck*>(context);
  if (check == nullptr || status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || check->checked) {
    return;
  }
  check->checked = true;
  const CERT_CONTEXT* certificate = nullptr;
  DWORD size = sizeof certificate;
  if (WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) &&
      certificate != nullptr) {
    try {
      check->trusted = TrustedByCaFile(certificate, *check->caFile, *check->host);
    } catch (...) {
      check->trusted = false;  // nothing may leave a system callback
    }
    CertFreeCertificateContext(certificate);
  }
}

class WinHttpExchange : public HttpExchange {
public:
  HttpError Send(const HttpUrl& url, const ExchangeSettings& settings, std::string& detail) override {
    const HttpRequest& request = *settings.request;
    host_ = url.host;
    check_ = CertificateCheck{&request.caFile, &host_};
    const bool checkCaFile = url.https && !request.caFile.empty();
    if (!Open(url, settings) || !Configure(url, checkCaFile)) {
      return LastError(detail);
    }
    const std::wstring headers = JoinedHeaders(request);
    if ((!headers.empty() &&
         !WinHttpAddRequestHeaders(request_.get(), headers.c_str(), static_cast<DWORD>(-1L),
                                   WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) ||
        !WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(&check_)) ||
        !WinHttpReceiveResponse(request_.get(), nullptr)) {
      HttpError error = LastError(detail);
      return checkCaFile && check_.checked && !check_.trusted ? HttpError::TlsFailed : error;
    }
    if (checkCaFile && !check_.trusted) {
      detail = "the server's certificate does not lead to the CA file";
      return HttpError::TlsFailed;
    }
    return HttpError::None;
  }

  int Status() override {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return 0;
    }
    return status <= INT_MAX ? static_cast<int>(status) : 0;
  }

  HeaderLines Headers() override {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) {
      return {};
    }
    std::wstring head(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(head.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             head.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    head.resize(size / sizeof(wchar_t));
    return ParseHeaderLines(WideToUtf8(head));
  }

  int64_t Read(uint8_t* buffer, size_t size, uint32_t timeoutMs, HttpError& error, std::string& detail) override {
    int timeout = TimeoutOf(timeoutMs);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    DWORD got = 0;
    const DWORD want = size < INT_MAX ? static_cast<DWORD>(size) : INT_MAX;
    if (!WinHttpReadData(request_.get(), buffer, want, &got)) {
      error = LastError(detail);
      return -1;
    }
    return got;
  }

private:
  bool Open(const HttpUrl& url, const ExchangeSettings& settings) {
    const HttpRequest& request = *settings.request;
    session_.Reset(OpenSessionWithUserProxy(Utf8ToWide(request.userAgent), Utf8ToWide(url.text)));
    if (session_.get() == nullptr) {
      return false;
    }
    const int connect = TimeoutOf(request.limits.connectTimeoutMs);
    const int receive = TimeoutOf(settings.receiveTimeoutMs);
    if (!WinHttpSetTimeouts(session_.get(), connect, connect, receive, receive)) {
      return false;
    }
    connection_.Reset(WinHttpConnect(session_.get(), Utf8ToWide(url.host).c_str(), url.port, 0));
    if (connection_.get() == nullptr) {
      return false;
    }
    // The target as given: no escaping, and WinHTTP folds no dot segments.
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (url.https ? WINHTTP_FLAG_SECURE : 0);
    request_.Reset(WinHttpOpenRequest(connection_.get(), L"GET", Utf8ToWide(url.target).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    return request_.get() != nullptr;
  }

  bool Configure(const HttpUrl& url, bool checkCaFile) {
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD noCookies = WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
        !WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies)) {
      return false;
    }
    if (!url.https || !checkCaFile) {
      return true;
    }
    DWORD unknownRoot = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    return WinHttpSetOption(request_.get(), WINHTTP_OPTION_SECURITY_FLAGS, &unknownRoot, sizeof unknownRoot) &&
           WinHttpSetStatusCallback(request_.get(), OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) !=
               WINHTTP_INVALID_STATUS_CALLBACK;
  }

  std::string host_;
  CertificateCheck check_;
  WinHttpHandle session_;
  WinHttpHandle connection_;
  WinHttpHandle request_;
};

}  // namespace

std::unique_ptr<HttpExchange> NewWinHttpExchange() { return std::make_unique<WinHttpExchange>(); }

}  // namespace platform::win32
