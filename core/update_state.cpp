/*
 * The process-wide UpdateState and its hand-over helpers.
 */
#include "core/update_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// Shares one run's state between threads: phase passes through a release/acquire pair, messageText
// through a mutex of its own.
UpdateState updateState;

namespace {
// Guards messageText: held around each replacement and each copy for drawing.
std::mutex messageTextLock;
// Held by whoever delivers the verdict, from its test of Waiting to its publish.
std::mutex verdictLock;
}  // namespace

void PublishPhase(UpdatePhase phase) { updateState.phase.store(phase, std::memory_order_release); }

UpdatePhase LoadPhase() { return updateState.phase.load(std::memory_order_acquire); }

bool DeliverVerdictOnce(const std::function<void()>& deliver) {
  std::lock_guard<std::mutex> hold(verdictLock);
  if (VerdictDelivered()) {
    return false;
  }
  deliver();
  return true;
}

void SetMessageText(const char* text) {
  std::lock_guard<std::mutex> hold(messageTextLock);
  // Passing the text through "%s" keeps its percent signs literal; at most 127 bytes are kept.
  std::snprintf(updateState.messageText, MESSAGE_TEXT_SIZE, "%s", text);
}

void FormatMessageText(const char* format, ...) {
  char formatted[MESSAGE_TEXT_SIZE];
  va_list arguments;
  va_start(arguments, format);
  // Formats into a local buffer without the lock, which SetMessageText takes itself.
  std::vsnprintf(formatted, sizeof formatted, format, arguments);
  va_end(arguments);
  SetMessageText(formatted);
}

void CopyMessageText(char (&copy)[MESSAGE_TEXT_SIZE]) {
  std::lock_guard<std::mutex> hold(messageTextLock);
  // Copies all 128 bytes, so the terminator always comes along.
  std::memcpy(copy, updateState.messageText, MESSAGE_TEXT_SIZE);
}
