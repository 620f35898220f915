/*
 * Fuzz target: what a browser (or anything that is not one) may send the
 * update server's console. The request reader must stay in bounds on any
 * bytes, at every length they may arrive in, and never take a request
 * beyond its limits; the form reader must stay in bounds on any body or
 * query, and the judging of the Host header on any value.
 *
 * Input: the bytes of a request as they arrive; every prefix is read as the
 * console reads a request that is still arriving.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "console/console_hosts.h"
#include "console/http_request.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_console_request: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  // A prefix every 61 bytes and the whole: a request read as it arrives.
  for (size_t length = 0;; length = length + 61 < size ? length + 61 : size) {
    HttpRequest request;
    int status = 0;
    ParseOutcome outcome = ParseHttpRequest(all.substr(0, length), request, status);
    if (outcome == ParseOutcome::Complete) {
      Check(request.body.size() <= HTTP_BODY_MAX, "a body over the limit was taken");
      Check(!request.path.empty() && request.path[0] == '/', "a path that is not one");
      std::map<std::string, std::string> fields;
      if (ParseForm(request.body, fields)) {
        Check(fields.size() <= FORM_FIELDS_MAX, "too many form fields were taken");
      }
      ParseForm(request.query, fields);
      HostVerdict verdict = JudgeHost(request.host, {"localhost", "127.0.0.1", "[::1]"});
      Check(verdict != HostVerdict::Ours || !request.host.empty(), "an empty Host taken");
    } else if (outcome == ParseOutcome::Incomplete) {
      Check(length < HTTP_HEAD_MAX + HTTP_BODY_MAX, "a request waited past its limits");
    } else {
      Check(status == 400 || status == 413 || status == 431 || status == 501,
            "a refusal without its status");
    }
    if (length == size) {
      break;
    }
  }
  return 0;
}
