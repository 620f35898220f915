/*
 * One exchange on WinINet (see http_internal.h): the web page service, with
 * the user's Internet settings (proxy) and never the cache. The page is
 * opened with InternetOpenUrlA as a browser opens an address: agent and
 * headers of the request, reloaded from the server (INTERNET_FLAG_RELOAD),
 * nothing written to the cache (INTERNET_FLAG_NO_CACHE_WRITE), and no
 * redirect followed by WinINet itself.
 *
 * HTTPS goes through Schannel and the system's certificate store. A CA file
 * on a web page request narrows that: the server's chain must also lead to
 * a certificate of the file, checked before any of the answer is passed on.
 */
#include <windows.h>
#include <wininet.h>

#include <climits>

#include "platform/win32/http_internal.h"
#include "platform/win32/wide_text.h"

namespace platform::win32 {

namespace {

using InternetHandle = InternetHandleOf<InternetCloseHandle>;

HttpError ErrorOf(DWORD code) {
  switch (code) {
  case ERROR_INTERNET_NAME_NOT_RESOLVED:
  case ERROR_INTERNET_CANNOT_CONNECT: return HttpError::Unreachable;
  case ERROR_INTERNET_TIMEOUT: return HttpError::TimedOut;
  case ERROR_INTERNET_UNRECOGNIZED_SCHEME: return HttpError::Refused;
  case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
  case ERROR_INTERNET_SEC_CERT_CN_INVALID:
  case ERROR_INTERNET_INVALID_CA:
  case ERROR_INTERNET_SEC_CERT_ERRORS:
  case ERROR_INTERNET_SEC_CERT_REV_FAILED:
  case ERROR_INTERNET_SEC_CERT_REVOKED:
  case ERROR_INTERNET_SEC_INVALID_CERT:
  case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
  case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED: return HttpError::TlsFailed;
  default: return HttpError::Failed;
  }
}

HttpError LastError(std::string& detail) {
  const DWORD code = GetLastError();
  detail = SystemErrorText(code, L"wininet.dll");
  return ErrorOf(code);
}

std::string JoinedHeaders(const HttpRequest& request) {
  std::string joined;
  for (const std::string& header : request.headers) {
    joined += header + "\r\n";
  }
  return joined;
}

void SetTimeout(HINTERNET handle, DWORD option, uint32_t milliseconds) {
  DWORD value = milliseconds;
  InternetSetOptionA(handle, option, &value, sizeof value);
}

class WinInetExchange : public HttpExchange {
public:
  HttpError Send(const HttpUrl& url, const ExchangeSettings& settings, std::string& detail) override {
    const HttpRequest& request = *settings.request;
    session_.Reset(InternetOpenA(request.userAgent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr,
                                 INTERNET_FLAG_NO_CACHE_WRITE));
    if (session_.get() == nullptr) {
      return LastError(detail);
    }
    SetTimeout(session_.get(), INTERNET_OPTION_CONNECT_TIMEOUT, request.limits.connectTimeoutMs);
    SetTimeout(session_.get(), INTERNET_OPTION_SEND_TIMEOUT, settings.receiveTimeoutMs);
    SetTimeout(session_.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, settings.receiveTimeoutMs);
    const std::string headers = JoinedHeaders(request);
    const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT |
                        INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTH;
    page_.Reset(InternetOpenUrlA(session_.get(), url.text.c_str(), headers.empty() ? nullptr : headers.c_str(),
                                 headers.empty() ? 0 : static_cast<DWORD>(-1L), flags, 0));
    if (page_.get() == nullptr) {
      return LastError(detail);
    }
    if (url.https && !request.caFile.empty() && !ServerTrusted(request.caFile, url.host)) {
      detail = "the server's certificate does not lead to the CA file";
      return HttpError::TlsFailed;
    }
    return HttpError::None;
  }

  int Status() override {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!HttpQueryInfoA(page_.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
      return 0;
    }
    return status <= INT_MAX ? static_cast<int>(status) : 0;
  }

  HeaderLines Headers() override {
    DWORD size = 0;
    HttpQueryInfoW(page_.get(), HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &size, nullptr);
    if (size == 0) {
      return {};
    }
    std::wstring head(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(head.size() * sizeof(wchar_t));
    if (!HttpQueryInfoW(page_.get(), HTTP_QUERY_RAW_HEADERS_CRLF, head.data(), &size, nullptr)) {
      return {};
    }
    head.resize(size / sizeof(wchar_t));
    return ParseHeaderLines(WideToUtf8(head));
  }

  int64_t Read(uint8_t* buffer, size_t size, uint32_t timeoutMs, HttpError& error, std::string& detail) override {
    SetTimeout(page_.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, timeoutMs);
    // InternetReadFile waits until the buffer is full; asking first what has
    // arrived hands a trickling body on as it comes.
    DWORD available = 0;
    if (!InternetQueryDataAvailable(page_.get(), &available, 0, 0)) {
      error = LastError(detail);
      return -1;
    }
    if (available == 0) {
      return 0;  // the end of the body
    }
    DWORD got = 0;
    const size_t want = size < available ? size : available;
    if (!InternetReadFile(page_.get(), buffer, static_cast<DWORD>(want < INT_MAX ? want : INT_MAX), &got)) {
      error = LastError(detail);
      return -1;
    }
    return got;
  }

private:
  // The chain WinINet accepted, checked once more against the CA file.
  bool ServerTrusted(const std::string& caFile, const std::string& host) {
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    DWORD size = sizeof chain;
    if (!InternetQueryOptionW(page_.get(), INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT, &chain, &size) ||
        chain == nullptr) {
      return false;
    }
    const bool trusted = chain->cChain > 0 && chain->rgpChain[0]->cElement > 0 &&
                         TrustedByCaFile(chain->rgpChain[0]->rgpElement[0]->pCertContext, caFile, host);
    CertFreeCertificateChain(chain);
    return trusted;
  }

  InternetHandle session_;
  InternetHandle page_;
};

}  // namespace

std::unique_ptr<HttpExchange> NewWinInetExchange() { return std::make_unique<WinInetExchange>(); }

}  // namespace platform::win32
