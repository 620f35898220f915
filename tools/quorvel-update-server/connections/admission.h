/*
 * The limits that keep one hostile host from exhausting the server:
 *  - AddressCounts caps the connections open from one peer address;
 *  - HelloDeadlines remembers when each connection must have said hello.
 *
 * Every connection gets the same time-out, so deadlines fall due in the
 * order connections were accepted: a queue in that order is enough, and
 * checking it costs nothing per connection that is not yet due. A queued
 * deadline names its connection by descriptor and serial number, since a
 * descriptor closed early may already belong to a newer connection.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>

class AddressCounts {
public:
  explicit AddressCounts(uint32_t limit) : limit_(limit) {}
  // Counts one more connection from `address`; false (counting nothing) when
  // the address already has `limit` open. A limit of 0 admits everyone.
  bool Admit(uint32_t address);
  // Counts one connection from `address` as closed.
  void Release(uint32_t address);

private:
  uint32_t limit_;
  std::unordered_map<uint32_t, uint32_t> open_;
};

class HelloDeadlines {
public:
  using Clock = std::chrono::steady_clock;
  struct Due {
    int fd;
    uint64_t serial;
  };
  explicit HelloDeadlines(Clock::duration timeout) : timeout_(timeout) {}
  void Add(int fd, uint64_t serial, Clock::time_point acceptedAt);
  // Takes the next connection whose deadline has passed by `now`; false when
  // none is due.
  bool TakeDue(Clock::time_point now, Due& due);

private:
  struct Entry {
    Due who;
    Clock::time_point at;
  };
  Clock::duration timeout_;
  std::deque<Entry> queue_;
};
