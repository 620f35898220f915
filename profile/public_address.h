/*
 * The public address lookup: fetch the address page and cut the text out
 * between <dd class="fz24"> and </dd>.
 *
 * The page is read in passes. Each pass reads up to two pieces of 2048 bytes
 * into an 8192-byte buffer, which then holds one zero-terminated window of at
 * most 4096 bytes; nothing carries over from one pass to the next, so markers
 * that straddle two passes are not found. A window that declares UTF-8 (and
 * no GBK-family charset before it) is converted into the system code page
 * before the markers are looked for. The last pass that holds both markers
 * gives the result; control characters in it become spaces.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

inline constexpr char ADDRESS_AGENT_NAME[] = "Application";
inline constexpr char ADDRESS_START_MARKER[] = "<dd class=\"fz24\">";
inline constexpr char ADDRESS_END_MARKER[] = "</dd>";
inline constexpr size_t ADDRESS_READ_SIZE = 2048;       // bytes per read call
inline constexpr size_t ADDRESS_READS_PER_PASS = 2;
inline constexpr size_t ADDRESS_PAGE_BUFFER_SIZE = 8192;
static_assert(ADDRESS_READ_SIZE * ADDRESS_READS_PER_PASS < ADDRESS_PAGE_BUFFER_SIZE,
              "a pass's window and its terminator fit the page buffer");

// Offset of the first occurrence of `pattern` in `text` (both zero-terminated,
// bytes compared exactly); -1 when there is none or the pattern is longer
// than the text; an empty pattern is found at 0.
int FindText(const char* text, const char* pattern);

// Whether a window is to be converted from UTF-8: it declares utf-8 or UTF-8,
// and that declaration stands before every gbk, gb2312 and GB2312 one it has
// (a "GBK" declaration takes no part in the comparison).
bool WindowIsUtf8(const char* window);

// The text between the start marker and the first end marker after it, with
// bytes 0x01-0x1F replaced by spaces; nothing when either marker is missing.
std::optional<std::string> ExtractAddress(const char* text);

// Delivers up to `size` bytes of the page into `buffer`, fewer only at its
// end; 0 at the end of the page or after a failure.
using PageReader = std::function<size_t(char* buffer, size_t size)>;

// Runs the passes over a page. UTF-8 windows are converted into
// `systemCodePage` (an iconv encoding name).
std::optional<std::string> ReadAddressFromPage(const PageReader& read,
                                               const std::string& systemCodePage);

// Fetches `url` and runs the passes over it; nothing when the page cannot be
// fetched or holds no address.
std::optional<std::string> LookupPublicAddressAt(const std::string& url,
                                                 const std::string& systemCodePage);

// The lookup on the configured address page, converting into the system code
// page.
std::optional<std::string> LookupPublicAddress();
