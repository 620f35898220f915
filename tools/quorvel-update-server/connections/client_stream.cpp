/*
 * Framing of an updater's messages on the server side (see client_stream.h).
 */
#include "connections/client_stream.h"

#include <algorithm>
#include <cstring>

#include "link/protocol.h"

size_t ClientStream::Feed(const uint8_t* data, size_t size, Event& event) {
  event = Event::None;
  size_t used = 0;
  while (used < size && !violated_) {
    // Take no more than the current message still needs.
    size_t needed = length_ < TYPE_SIZE ? TYPE_SIZE - length_ : sizeof buffer_ - length_;
    size_t take = std::min(needed, size - used);
    std::memcpy(buffer_ + length_, data + used, take);
    length_ += take;
    used += take;
    if (length_ < TYPE_SIZE) {
      continue;
    }
    uint16_t type = static_cast<uint16_t>(buffer_[0] | buffer_[1] << 8);
    if (type == MSG_HEARTBEAT) {
      length_ = 0;
      event = Event::Heartbeat;
      return used;
    }
    if (type != MSG_HELLO) {
      violated_ = true;
      event = Event::Violation;
      return used;
    }
    if (length_ == sizeof buffer_) {
      length_ = 0;
      event = Event::Hello;
      return used;
    }
  }
  return used;
}
