/*
 * Fuzz target: what a client may send the reference update server. The link
 * framing and the address page classification must stay in bounds on any
 * bytes, split anywhere; the framing must never hold more than one message.
 *
 * Input: one byte giving where to split, then the bytes.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connections/address_page.h"
#include "connections/client_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  size_t split = data[0] % size;
  const uint8_t* bytes = data + 1;
  size_t length = size - 1;
  split = split < length ? split : length;

  ClientStream client;
  bool closed = false;  // the server closes the connection at a violation
  for (auto [from, to] : {std::pair{size_t{0}, split}, std::pair{split, length}}) {
    while (from < to && !closed) {
      ClientStream::Event event;
      size_t used = client.Feed(bytes + from, to - from, event);
      if (used == 0 && event != ClientStream::Event::Violation) {
        std::fprintf(stderr, "framing stopped consuming without a violation\n");
        std::abort();
      }
      closed = event == ClientStream::Event::Violation;
      from += used;
    }
  }

  std::string request(reinterpret_cast<const char*>(bytes), length);
  PageRequest kind = ClassifyPageRequest(request);
  if (kind != PageRequest::Incomplete) {
    std::string response = PageResponse(kind, request.substr(0, 64));
    if (response.rfind("HTTP/1.1 ", 0) != 0) {
      std::abort();
    }
  }
  return 0;
}
