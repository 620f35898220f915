/*
 * The message protocol: the receiver's handling of every server message (see
 * protocol.h).
 *
 * Receiver invariants:
 *   1. A message takes effect only once all of its bytes have arrived: a read
 *      that fails mid-message ends the receiver with nothing of it applied.
 *   2. Every length from the server is checked before anything is read into
 *      a buffer: a chunk longer than PACKAGE_CHUNK_MAX ends the receiver.
 *   3. Only a package whose file was opened at its begin, and whose every
 *      byte was written and flushed, is installed.
 *   4. `phase` is published after every field it announces.
 */
#include "link/protocol.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/texts.h"
#include "core/update_state.h"
#include "package/install.h"
#include "platform/files.h"
#include "settings/settings_block.h"

std::atomic<uint32_t> receivedBytes{0};

namespace {

std::atomic<bool> pushedPackageInstalled{false};

uint16_t ReadU16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t ReadU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// ---------------------------------------------------------------- receiver

// The receiver's own state for one connection.
struct Receiver {
  const ReceiverIo& io;
  platform::File packageFile;  // open from a package begin to its completion
  bool packageIntact = false;  // every byte of the open package was written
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
  VersionTriple announced{ReadU32(payload), ReadU32(payload + 4), ReadU32(payload + 8)};
  uint32_t sizeThousandthsMiB = ReadU32(payload + 12);
  // Single precision throughout, in this order, whatever the verdict.
  updateState.expectedBytes.store(static_cast<float>(sizeThousandthsMiB) / 1000.0f * 1024.0f *
                                  1024.0f);
  DeliverVerdict(receiver, announced);
  return ReceiverEnd::VersionNotice;
}

Outcome HandlePackageBegin(Receiver& receiver) {
  uint8_t payload[4];
  if (!ReadBytes(receiver, payload, sizeof payload)) {
    return ReceiverEnd::ReadFailed;
  }
  updateState.packageSize.store(ReadU32(payload));
  receivedBytes.store(0);
  // Opening again truncates a package that never completed.
  receiver.packageIntact = receiver.packageFile.Open(PUSHED_PACKAGE_PATH,
                                                     platform::File::Mode::CreateWrite);
  return KEEP_READING;
}

// Installs the received package when its file is open and whole; publishes
// UpdateAvailable only after a successful install, so the worker never acts on
// a package that is not in place.
void CompletePackage(Receiver& receiver) {
  if (!receiver.packageFile.IsOpen()) {
    return;  // a chunk without a begin, or a begin whose file could not be made
  }
  bool whole = receiver.packageIntact && receiver.packageFile.Sync();
  whole = receiver.packageFile.Close() && whole;
  receiver.packageIntact = false;
  if (!whole) {
    platform::RemoveFile(PUSHED_PACKAGE_PATH);
    return;
  }
  if (InstallPushedPackage(PUSHED_PACKAGE_PATH)) {
    pushedPackageInstalled.store(true);
    updateState.objectKey[0] = '\0';
    PublishPhase(UpdateAvailable);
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
    return ReceiverEnd::ProtocolViolation;
  }
  if (!ReadBytes(receiver, receiver.chunk.data(), static_cast<int32_t>(length))) {
    return ReceiverEnd::ReadFailed;
  }
  if (receiver.packageFile.IsOpen() && receiver.packageIntact) {
    receiver.packageIntact = receiver.packageFile.WriteAll(receiver.chunk.data(), length);
  }
  uint32_t received = receivedBytes.load() + length;
  receivedBytes.store(received);
  if (last || received == updateState.packageSize.load()) {
    CompletePackage(receiver);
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

bool PushedPackageInstalled() { return pushedPackageInstalled.load(); }

ReceiverEnd HandleServerMessages(const ReceiverIo& io) {
  Receiver receiver(io);
  ReceiverEnd end = ReadMessages(receiver);
  if (receiver.packageFile.IsOpen()) {
    // The package never completed: its file is of no use to anyone.
    receiver.packageFile.Close();
    platform::RemoveFile(PUSHED_PACKAGE_PATH);
  }
  return end;
}
