/*
 * The public address lookup: fetch the address page and cut the text out
 * between <dd class="fz24"> and </dd>.
 *
 * The page is read in passes. Each pass takes up to two pieces of 2048 bytes
 * into an 8192-byte buffer, which then holds one zero-terminated window of at
 * most 4096 bytes; nothing carries over from one pass to the next, so markers
 * that straddle two passes are not found. A window that declares UTF-8 is
 * converted into the system code page before the markers are looked for when
 * it declares no GBK-family charset, or when its UTF-8 declaration stands
 * before at least one of its gbk, gb2312 and GB2312 declarations; a "GBK"
 * declaration is never compared (WindowIsUtf8). The last pass that holds both
 * markers gives the result; control characters in it become spaces.
 *
 * The whole lookup has a budget of ADDRESS_LOOKUP_BUDGET_MS: it only fills a
 * profile field, and the update waits for it.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
// The whole fetch, connecting included: a slow or trickling page ends here
// and counts up to where it got.
inline constexpr uint32_t ADDRESS_LOOKUP_BUDGET_MS = 20000;

// Offset of the first occurrence of `pattern` in `text` (both zero-terminated,
// bytes compared exactly); -1 when there is none or the pattern is longer
// than the text; an empty pattern is found at 0.
int FindText(const char* text, const char* pattern);

// Whether a window is to be converted from UTF-8: it declares utf-8 or UTF-8,
// and either declares no gbk, GBK, gb2312 or GB2312 at all, or that UTF-8
// declaration stands before any one of its gbk, gb2312 and GB2312 ones (a
// "GBK" declaration takes no part in the comparison).
bool WindowIsUtf8(const char* window);

// The text between the start marker and the first end marker after it, with
// bytes 0x01-0x1F replaced by spaces; nothing when either marker is missing.
std::optional<std::string> ExtractAddress(const char* text);

// The passes over a page whose bytes arrive in pieces of any size. UTF-8
// windows are converted into `codePage` (the system's, in the updater).
class AddressPageScanner {
public:
  explicit AddressPageScanner(uint32_t codePage) : codePage_(codePage) {}
  // The next bytes of the page, in order.
  void Feed(const char* data, size_t size);
  // The page has ended: runs the last pass and gives the result.
  std::optional<std::string> Finish();

private:
  void RunPass();
  uint32_t codePage_;
  std::array<char, ADDRESS_PAGE_BUFFER_SIZE> page_;
  size_t filled_ = 0;  // bytes of the current pass's window
  std::optional<std::string> result_;
};

// Delivers up to `size` bytes of the page into `buffer`, fewer only at its
// end; 0 at the end of the page or after a failure.
using PageReader = std::function<size_t(char* buffer, size_t size)>;

// Runs the passes over a page read in pieces of ADDRESS_READ_SIZE.
std::optional<std::string> ReadAddressFromPage(const PageReader& read, uint32_t codePage);

// Fetches `url` and runs the passes over it; nothing when the page cannot be
// fetched or holds no address.
std::optional<std::string> LookupPublicAddressAt(const std::string& url, uint32_t codePage);

// The lookup on the configured address page, converting into the system code
// page.
std::optional<std::string> LookupPublicAddress();
