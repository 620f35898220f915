/*
 * The link's threads (see link_threads.h).
 */
#include "link/link_threads.h"

#include <bit>

#include "link/connection.h"
#include "link/protocol.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "profile/machine_profile.h"

// The hello sends the profile record as it lies in memory: little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Ends the link for `users` of it that will never run (or never release it).
void GiveUpLink(int users) {
  CloseLink();
  for (int user = 0; user < users; ++user) {
    ReleaseLink();
  }
}

}  // namespace

int ConnectThread(const char* hostName) {
  if (ConnectToServer(hostName, UPDATE_SERVER_PORT, UNLIMITED_ATTEMPTS) != 0) {
    return -1;  // no socket library: the link stays unconnected for the run
  }
  if (!platform::StartDetachedThread([] { SenderThread(); })) {
    // No sender and so no receiver: nobody will use the connection.
    GiveUpLink(LINK_USERS);
  }
  return 0;
}

int ReceiverThread() {
  ReceiverIo io;
  io.readExactly = ReceiveFromLink;
  io.pause = platform::SleepMilliseconds;
  io.closeConnection = CloseLink;
  HandleServerMessages(io);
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
