/*
 * The link's threads (see link_threads.h).
 */
#include "link/link_threads.h"

#include <atomic>
#include <bit>

#include "core/update_state.h"
#include "link/connection.h"
#include "link/protocol.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "profile/machine_profile.h"

// The hello sends the profile record as it lies in memory: little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Why the receiver of the latest connection stopped. Written before the
// receiver releases the link; read by the connect thread after the release.
// A connection whose receiver never ran counts as lost.
std::atomic<ReceiverEnd> latestReceiverEnd{ReceiverEnd::ReadFailed};

// Ends the link for `users` of it that will never run (or never release it).
void GiveUpLink(int users) {
  CloseLink();
  for (int user = 0; user < users; ++user) {
    ReleaseLink();
  }
}

// A connection lost before the run's verdict is made again. One the server
// closed on purpose is not: that is its answer for this run.
bool LinkWanted() {
  return !VerdictDelivered() && latestReceiverEnd.load() == ReceiverEnd::ReadFailed;
}

}  // namespace

int ConnectThread(const char* hostName) {
  for (;;) {
    latestReceiverEnd.store(ReceiverEnd::ReadFailed);
    if (ConnectToServer(hostName, UPDATE_SERVER_PORT, UNLIMITED_ATTEMPTS) != 0) {
      return -1;  // no socket library: the link stays unconnected for the run
    }
    if (!platform::StartDetachedThread([] { SenderThread(); })) {
      // No sender and so no receiver: nobody will use the connection.
      GiveUpLink(LINK_USERS);
    }
    AwaitLinkReleased();
    if (!LinkWanted()) {
      return 0;
    }
    platform::SleepMilliseconds(CONNECT_RETRY_MILLISECONDS);
  }
}

int ReceiverThread() {
  ReceiverIo io;
  io.readExactly = ReceiveFromLink;
  io.pause = platform::SleepMilliseconds;
  io.closeConnection = CloseLink;
  ReceiverEnd end = HandleServerMessages(io);
  latestReceiverEnd.store(end);
  if (end == ReceiverEnd::ReadFailed && !VerdictDelivered()) {
    // The connection is gone before a verdict: stop the sender now rather
    // than at its next heartbeat, so that the link is made again soon. (After
    // a verdict the sender's heartbeats go on as long as the server listens.)
    CloseLink();
  }
  ReleaseLink();
  return -1;
}

int SenderThread() {
  if (!platform::StartDetachedThread([] { ReceiverThread(); })) {
    // Nobody could hear the server's verdict: give up the link, for the
    // receiver that never started as well.
    GiveUpLink(LINK_USERS);
    return -1;
  }
  bool connected = SendLinkMessage(MSG_HELLO, &machineProfile, sizeof machineProfile);
  if (connected && !updateState.helloSent.load()) {
    updateState.firstHelloTick.store(platform::TickCount());
    updateState.helloSent.store(true);
  }
  while (connected) {
    connected = SendLinkMessage(MSG_HEARTBEAT, nullptr, 0);
    if (connected) {
      platform::SleepMilliseconds(HEARTBEAT_MILLISECONDS);
    }
  }
  CloseLink();
  ReleaseLink();
  return -1;
}
