/*
 * The public address page: an HTTP/1.x GET of /address answered with HTML in
 * which the caller's address stands between the markers
 * `<dd class="fz24">` and `</dd>`, as the updater's address lookup expects.
 */
#pragma once

#include <cstddef>
#include <string>

// Longest request head the page accepts; a longer one is refused.
inline constexpr size_t PAGE_REQUEST_MAX = 8192;

enum class PageRequest {
  Incomplete,  // the head has not ended yet
  Address,     // GET /address
  NotFound,    // a well-formed request for anything else
  Bad,         // not an HTTP request, or a head longer than PAGE_REQUEST_MAX
};

// Classifies the bytes received so far on a page connection.
PageRequest ClassifyPageRequest(const std::string& received);

// The whole HTTP response for `request` (never Incomplete); `address` is
// escaped for HTML.
std::string PageResponse(PageRequest request, const std::string& address);
