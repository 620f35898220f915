/*
 * Fuzz target: the headers of a 2xx answer come from the store (or whatever
 * answers in its place). Any status and header lines give a clear answer,
 * and an answer that is accepted describes a body that fits its object.
 *
 * Input: one byte choosing the status (even: 206, odd: 200), then header
 * lines "Name: value" separated by line feeds.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oss/oss_answer.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = data[0] % 2 == 0 ? 206 : 200;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  oss::AnswerHeaders headers;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    oss::ReadAnswerHeader(line.substr(0, colon), value, headers);
  }
  Check(headers.etag.size() <= oss::ETAG_LIMIT);
  oss::ObjectInfo info;
  if (!oss::ObjectInfoOf(status, headers, info)) {
    Check(status == 206 && info.status == 0 && info.totalLength == -1);
    return 0;
  }
  Check(info.status == status);
  if (status == 206) {
    Check(info.rangeStart >= 0 && info.rangeStart <= info.rangeEnd &&
          info.rangeEnd < info.totalLength);
    Check(info.bodyLength == info.rangeEnd - info.rangeStart + 1);
  } else {
    Check(info.rangeStart == -1 && info.bodyLength == info.totalLength);
  }
  return 0;
}
