/*
 * The user's proxy for WinHTTP (see http_proxy.h).
 *
 * The order is the one Windows' own programs follow: what the Internet
 * settings ask to be run (a PAC script at a named address), then the proxy
 * they name, then what the system finds (WPAD, WinHTTP's store). The proxy
 * is given to the session when it is opened: each exchange has a session of
 * its own, and a session's proxy is honoured everywhere, while some systems
 * ignore one set on a request (Wine 8), or accept the automatic access type
 * without acting on the user's settings (Wine 8 again).
 */
#include "platform/win32/http_proxy.h"

namespace platform::win32 {

namespace {

// A WINHTTP_PROXY_INFO whose strings WinHTTP allocated, freed with it.
struct FoundProxy {
  WINHTTP_PROXY_INFO info{};
  FoundProxy() = default;
  FoundProxy(const FoundProxy&) = delete;
  FoundProxy& operator=(const FoundProxy&) = delete;
  ~FoundProxy() {
    if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  }
  bool Named() const { return info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr; }
};

// The user's Internet settings, with the strings WinHTTP allocated for them.
struct UserSettings {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  bool read = false;
  UserSettings() : read(WinHttpGetIEProxyConfigForCurrentUser(&config) != FALSE) {}
  UserSettings(const UserSettings&) = delete;
  UserSettings& operator=(const UserSettings&) = delete;
  ~UserSettings() {
    for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
      if (text != nullptr) GlobalFree(text);
    }
  }
  bool NamesScript() const { return read && config.lpszAutoConfigUrl != nullptr && config.lpszAutoConfigUrl[0] != L'\0'; }
  bool NamesProxy() const { return read && config.lpszProxy != nullptr && config.lpszProxy[0] != L'\0'; }
  bool Detects() const { return read && config.fAutoDetect; }
};

HINTERNET OpenSession(const std::wstring& agent, DWORD access, const wchar_t* proxy = WINHTTP_NO_PROXY_NAME,
                      const wchar_t* bypass = WINHTTP_NO_PROXY_BYPASS) {
  return WinHttpOpen(agent.c_str(), access, proxy, bypass, 0);
}

// The session that runs proxy scripts and WPAD, one for the process and
// never closed: WinHTTP keeps in it what a script or WPAD found (and that
// WPAD found nothing, which takes seconds to learn), so that the next
// request does not ask again. Scripts are fetched directly.
HINTERNET LookupSession(const std::wstring& agent) {
  static const HINTERNET session = OpenSession(agent, WINHTTP_ACCESS_TYPE_NO_PROXY);
  return session;
}

// Runs the PAC script at `scriptUrl` (when given) or WPAD (`detect`) for
// `url`. True when it answered, with its proxy or its DIRECT in `found`.
bool RunProxyScript(const std::wstring& agent, const std::wstring& url, const wchar_t* scriptUrl, bool detect,
                    FoundProxy& found) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (scriptUrl != nullptr) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl;
  } else if (detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    return false;
  }
  // A proxy that asks who the user is gets the user's logon, as a browser's would.
  options.fAutoLogonIfChallenged = TRUE;
  HINTERNET lookup = LookupSession(agent);
  return lookup != nullptr && WinHttpGetProxyForUrl(lookup, url.c_str(), &options, &found.info) != FALSE;
}

// A session for the script's answer: its proxy, or direct.
HINTERNET OpenSessionFor(const std::wstring& agent, const FoundProxy& found) {
  return found.Named() ? OpenSession(agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, found.info.lpszProxy,
                                     found.info.lpszProxyBypass)
                       : OpenSession(agent, WINHTTP_ACCESS_TYPE_NO_PROXY);
}

}  // namespace

HINTERNET OpenSessionWithUserProxy(const std::wstring& agent, const std::wstring& url) {
  const UserSettings settings;
  if (settings.NamesScript()) {
    FoundProxy scripted;
    if (RunProxyScript(agent, url, settings.config.lpszAutoConfigUrl, false, scripted)) {
      return OpenSessionFor(agent, scripted);
    }
  }
  if (settings.NamesProxy()) {
    return OpenSession(agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, settings.config.lpszProxy,
                       settings.config.lpszProxyBypass);
  }
  if (HINTERNET automatic = OpenSession(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)) {
    return automatic;
  }
  // Before Windows 8.1 the automatic access type is refused: WPAD is asked
  // here, and WinHTTP's store is the default session's.
  FoundProxy detected;
  if (settings.Detects() && RunProxyScript(agent, url, nullptr, true, detected)) {
    return OpenSessionFor(agent, detected);
  }
  return OpenSession(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
}

}  // namespace platform::win32
