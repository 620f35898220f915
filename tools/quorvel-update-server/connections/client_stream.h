/*
 * The server's reading of one updater's byte stream: a hello (type word and
 * the 164-byte profile) and heartbeats (type word only). Any other type word
 * cannot be framed (its length is unknown), so it is a violation that ends
 * the connection. Bytes may arrive split anywhere; at most one message is
 * buffered, so a client can never make the server hold more than that.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "profile/machine_profile.h"

class ClientStream {
public:
  enum class Event { None, Hello, Heartbeat, Violation };

  // Consumes bytes from `data` until one message completes (or all bytes are
  // used) and returns how many it consumed; `event` says what completed.
  // After Hello, profile() holds the received record. After Violation,
  // nothing more is consumed.
  size_t Feed(const uint8_t* data, size_t size, Event& event);
  const uint8_t* profile() const { return buffer_ + TYPE_SIZE; }

private:
  static constexpr size_t TYPE_SIZE = 2;
  uint8_t buffer_[TYPE_SIZE + MACHINE_PROFILE_SIZE] = {};
  size_t length_ = 0;
  bool violated_ = false;
};
