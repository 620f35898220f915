/*
 * The message protocol: the receiver's handling of every server message (see
 * protocol.h).
 *
 * Receiver invariants:
 *   1. A message takes effect only once all of its bytes have arrived: a read
 *      that fails mid-message ends the receiver with nothing of it applied.
 *   2. Every length from the server is checked before anything is read into
 *      a buffer: a chunk longer than PACKAGE_CHUNK_MAX ends the receiver.
 *   3. Only a whole push (received == announced > 0) whose every byte was
 *      written and flushed is installed, and CompletePush is the one place
 *      that decides.
 *   4. `phase` is published after every field it announces, and only while
 *      it is Waiting (DeliverVerdictOnce): the first verdict is the run's
 *      only one, whether the server's or the worker's after a silence.
 *   5. The push's file never grows past the announced size: bytes beyond it
 *      cannot make the push whole, so the file is dropped at once.
 */
#include "link/protocol.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/texts.h"
#include "core/update_state.h"
#include "package/install.h"
#include "platform/files.h"
#include "settings/settings_block.h"

namespace {

uint16_t ReadU16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t ReadU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// Cleared by a run whose packages must be signed: a push never is.
std::atomic<bool> pushedPackagesAllowed{true};

// ---------------------------------------------------------------- receiver

// The receiver's own state for one connection.
struct Receiver {
  const ReceiverIo& io;
  bool pushOpen = false;       // a begin was read and its push has not completed
  platform::File packageFile;  // the open push's file, while every byte reached it
  uint32_t announced = 0;      // the open push's size, from its begin
  uint64_t received = 0;       // bytes of the open push so far; 64 bits never wrap
  std::vector<uint8_t> chunk = std::vector<uint8_t>(PACKAGE_CHUNK_MAX);

  explicit Receiver(const ReceiverIo& readerIo) : io(readerIo) {}
};

bool ReadBytes(Receiver& receiver, void* buffer, int32_t length) {
  return length == 0 || receiver.io.readExactly(buffer, length);
}

// Writes the verdict of a version notice and publishes it.
void DeliverVerdict(Receiver& receiver, const VersionTriple& announced) {
  const StatusTexts& texts = TextsForLanguage(SettingsLanguage());
  VersionTriple installed = InstalledVersion();
  if (VersionRank(announced) > VersionRank(installed)) {
    FormatMessageText(texts.newVersionFormat, announced.major, announced.minor, announced.patch);
    receiver.io.pause(VERDICT_PAUSE_MILLISECONDS);
    updateState.announcedVersion = announced;
    // OBJECT_KEY_SIZE holds the longest key three u32 can make: never cut.
    std::snprintf(updateState.objectKey, OBJECT_KEY_SIZE, "%u/%u.%u.BIN", announced.major,
                  announced.minor, announced.patch);
    PublishPhase(UpdateAvailable);
  } else {
    // The English text has no numbers; the extra arguments are not used.
    FormatMessageText(texts.noNewVersionFormat, installed.major, installed.minor, installed.patch);
    PublishPhase(NoUpdate);
  }
}

// Each handler reads one message's payload and applies it. No value: go on
// with the next message; a value: the receiver ends for that reason.
using Outcome = std::optional<ReceiverEnd>;
constexpr Outcome KEEP_READING = std::nullopt;

Outcome HandleVersionNotice(Receiver& receiver) {
  uint8_t payload[VERSION_NOTICE_PAYLOAD_SIZE];
  if (!ReadBytes(receiver, payload, sizeof payload)) {
    return ReceiverEnd::ReadFailed;
  }
  if (VerdictDelivered()) {
    return ReceiverEnd::VersionNotice;  // too late: the run has its verdict
  }
  VersionTriple announced{ReadU32(payload), ReadU32(payload + 4), ReadU32(payload + 8)};
  uint32_t sizeThousandthsMiB = ReadU32(payload + 12);
  DeliverVerdictOnce([&receiver, announced, sizeThousandthsMiB] {
    // Single precision throughout, in this order, whatever the verdict.
    updateState.expectedBytes.store(static_cast<float>(sizeThousandthsMiB) / 1000.0f * 1024.0f *
                                    1024.0f);
    DeliverVerdict(receiver, announced);
  });
  return ReceiverEnd::VersionNotice;
}

// Drops the open push's file: it can no longer become a whole package.
void DropPushFile(Receiver& receiver) {
  if (receiver.packageFile.IsOpen()) {
    receiver.packageFile.Close();
    platform::DiscardFile(PUSHED_PACKAGE_PATH);
  }
}

Outcome HandlePackageBegin(Receiver& receiver) {
  uint8_t payload[4];
  if (!ReadBytes(receiver, payload, sizeof payload)) {
    return ReceiverEnd::ReadFailed;
  }
  DropPushFile(receiver);  // a push begun again replaces one that never completed
  receiver.pushOpen = false;
  if (VerdictDelivered()) {
    return KEEP_READING;  // too late: its data is read and dropped
  }
  receiver.pushOpen = true;
  receiver.announced = ReadU32(payload);
  receiver.received = 0;
  updateState.packageSize.store(receiver.announced);
  // A push without a file, because pushes are not allowed or the file cannot
  // be made, stays open: it is received to its end and refused.
  if (pushedPackagesAllowed.load()) {
    receiver.packageFile.Open(PUSHED_PACKAGE_PATH, platform::File::Mode::CreateWrite);
  }
  return KEEP_READING;
}

// The refusal of a push that completed without a whole package: the failure
// text, then UpdateAvailable with nothing to fetch and nothing installed.
void RefusePush() {
  SetMessageText(TextsForLanguage(SettingsLanguage()).downloadFailed);
  updateState.objectKey[0] = '\0';
  PublishPhase(UpdateAvailable);
}

// A completed push installed or refused. Publishes UpdateAvailable only
// after a successful install or with the refusal, so the worker never acts
// on a package that is not in place.
void InstallOrRefusePush(Receiver& receiver) {
  bool whole = receiver.pushOpen && receiver.packageFile.IsOpen() && receiver.announced > 0 &&
               receiver.received == receiver.announced;
  if (receiver.packageFile.IsOpen()) {
    whole = whole && receiver.packageFile.Sync();
    whole = receiver.packageFile.Close() && whole;
  }
  receiver.pushOpen = false;
  if (whole && InstallPushedPackage(PUSHED_PACKAGE_PATH)) {
    updateState.pushedPackageInstalled.store(true);
    updateState.objectKey[0] = '\0';
    PublishPhase(UpdateAvailable);
    return;
  }
  platform::DiscardFile(PUSHED_PACKAGE_PATH);
  RefusePush();
}

// The one place where a completed push is decided: installed or refused as
// the run's verdict, or dropped when the run had its verdict first (the
// worker's, once the server stayed silent too long).
void CompletePush(Receiver& receiver) {
  if (!DeliverVerdictOnce([&receiver] { InstallOrRefusePush(receiver); })) {
    receiver.pushOpen = false;
    DropPushFile(receiver);
  }
}

// Stores one piece of the open push. Invariant 5: a piece that would carry
// the file past the announced size, or one that cannot be written, drops it.
void StorePushPiece(Receiver& receiver, uint32_t length) {
  receiver.received += length;
  if (!receiver.packageFile.IsOpen()) {
    return;
  }
  if (receiver.received > receiver.announced ||
      !receiver.packageFile.WriteAll(receiver.chunk.data(), length)) {
    DropPushFile(receiver);
  }
}

// A chunk or last message: length, bounds check, payload, then its effect.
Outcome HandlePackageData(Receiver& receiver, bool last) {
  uint8_t lengthField[4];
  if (!ReadBytes(receiver, lengthField, sizeof lengthField)) {
    return ReceiverEnd::ReadFailed;
  }
  uint32_t length = ReadU32(lengthField);
  if (length > PACKAGE_CHUNK_MAX) {  // would not fit the chunk buffer
    receiver.pushOpen = false;
    DropPushFile(receiver);
    DeliverVerdictOnce(RefusePush);
    return ReceiverEnd::ProtocolViolation;
  }
  if (!ReadBytes(receiver, receiver.chunk.data(), static_cast<int32_t>(length))) {
    return ReceiverEnd::ReadFailed;
  }
  if (VerdictDelivered()) {
    // Too late: dropped, with a push that was on its way when the verdict came.
    receiver.pushOpen = false;
    DropPushFile(receiver);
    return KEEP_READING;
  }
  if (receiver.pushOpen) {
    StorePushPiece(receiver, length);
  }
  // Without a begin there is nothing to count: only a last message completes
  // (and is refused); a chunk alone is dropped.
  if (last || (receiver.pushOpen && receiver.received == receiver.announced)) {
    CompletePush(receiver);
  }
  return KEEP_READING;
}

Outcome HandleServerClose(Receiver& receiver) {
  uint8_t lengthField[2];
  if (!ReadBytes(receiver, lengthField, sizeof lengthField)) {
    return ReceiverEnd::ReadFailed;
  }
  // The text is not used; read it in chunk-sized pieces and drop it.
  int32_t left = ReadU16(lengthField);
  while (left > 0) {
    int32_t piece = left < static_cast<int32_t>(PACKAGE_CHUNK_MAX) ? left : PACKAGE_CHUNK_MAX;
    if (!ReadBytes(receiver, receiver.chunk.data(), piece)) {
      return ReceiverEnd::ReadFailed;
    }
    left -= piece;
  }
  receiver.io.closeConnection();
  return ReceiverEnd::ServerClosed;
}

Outcome HandleMessage(Receiver& receiver, uint16_t type) {
  switch (type) {
  case MSG_VERSION_NOTICE: return HandleVersionNotice(receiver);
  case MSG_SERVER_CLOSE: return HandleServerClose(receiver);
  case MSG_PACKAGE_BEGIN: return HandlePackageBegin(receiver);
  case MSG_PACKAGE_CHUNK: return HandlePackageData(receiver, false);
  case MSG_PACKAGE_LAST: return HandlePackageData(receiver, true);
  default: return KEEP_READING;  // no meaning to the updater, and no payload
  }
}

ReceiverEnd ReadMessages(Receiver& receiver) {
  for (;;) {
    uint8_t typeWord[MESSAGE_TYPE_SIZE];
    if (!ReadBytes(receiver, typeWord, sizeof typeWord)) {
      return ReceiverEnd::ReadFailed;
    }
    if (Outcome end = HandleMessage(receiver, ReadU16(typeWord))) {
      return *end;
    }
  }
}

}  // namespace

void AllowPushedPackages(bool allowed) { pushedPackagesAllowed.store(allowed); }

bool PushedPackageInstalled() { return updateState.pushedPackageInstalled.load(); }

ReceiverEnd HandleServerMessages(const ReceiverIo& io) {
  Receiver receiver(io);
  ReceiverEnd end = ReadMessages(receiver);
  // A push cut short never completed: its file is of no use to anyone.
  DropPushFile(receiver);
  return end;
}
