/*
 * The proxy a WinHTTP request takes: the user's, as the Internet settings
 * give it. WINHTTP_ACCESS_TYPE_DEFAULT_PROXY reads only WinHTTP's own store
 * (netsh winhttp), which most machines leave empty, while a network behind
 * a corporate proxy configures it per user: a named proxy, a PAC script, or
 * WPAD. Only http_winhttp.cpp includes this.
 */
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace platform::win32 {

// A WinHTTP session for `agent` whose requests to `url` take the user's
// proxy: the answer of the PAC script the Internet settings name, else the
// proxy they name (with its bypass list); with neither, a session that finds
// the proxy itself (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY: WPAD and WinHTTP's
// store, Windows 8.1 on), or where the system has no such session, WPAD
// when the settings ask to detect, then WinHTTP's store. A PAC script or
// WPAD that cannot be had is passed over; with nothing found the requests go
// direct. Null when no session can be opened.
HINTERNET OpenSessionWithUserProxy(const std::wstring& agent, const std::wstring& url);

}  // namespace platform::win32
