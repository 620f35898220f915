/*
 * The message protocol spoken with the update server: the message types and
 * what the updater does with each server message. The threads that carry it
 * over the connection are in link_threads.h.
 *
 * Framing: a 16-bit type word, then a payload whose size and layout follow
 * from the type alone (no length field, no trailer). Every integer is
 * little-endian in both directions. The updater sends one MSG_HELLO and then
 * heartbeats; it never answers a server message.
 *
 * The receiver's verdict reaches the worker through UpdateState: every field
 * is written first, `phase` last (PublishPhase). A newer version puts the
 * announced version into updateState.announcedVersion and its object key
 * into updateState.objectKey; the settings block is left alone, because the
 * version counts as installed only once the download has installed it. A
 * pushed package is installed by the receiver itself before it publishes
 * UpdateAvailable, with objectKey empty and PushedPackageInstalled() true,
 * so the worker knows there is nothing left to download.
 *
 * A push is whole when the bytes received equal the size its begin announced
 * and that size is not 0; only a whole push whose every byte reached its file
 * is installed. A push that completes otherwise (a last message too early or
 * too late, an empty package, a failed write, a chunk over PACKAGE_CHUNK_MAX)
 * is refused: nothing is installed, the failure text of the language is
 * shown, and UpdateAvailable is published with no object key and no
 * installed push, as after a failed download. A push cut short by the
 * connection is neither: its file is removed and the run still waits. Where
 * pushes are not allowed (AllowPushedPackages), every push is refused.
 *
 * Only the first verdict counts (core/update_state.h): once `phase` has left
 * Waiting, later version notices and pushes are read and dropped, and change
 * nothing on screen or on disk.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// Updater to server.
inline constexpr uint16_t MSG_HELLO = 0x2000;           // payload: the 164-byte MachineProfile
inline constexpr uint16_t MSG_HEARTBEAT = 0x1004;       // no payload
// Server to updater.
inline constexpr uint16_t MSG_VERSION_NOTICE = 0x2001;  // u32 major, minor, patch, size (1/1000 MiB)
inline constexpr uint16_t MSG_PACKAGE_BEGIN = 0x1016;   // u32 total size of the pushed package
inline constexpr uint16_t MSG_PACKAGE_CHUNK = 0x1017;   // u32 n <= PACKAGE_CHUNK_MAX, n bytes
inline constexpr uint16_t MSG_PACKAGE_LAST = 0x1018;    // as a chunk; ends the package
inline constexpr uint16_t MSG_SERVER_CLOSE = 0x2010;    // u16 n, n bytes of text (unused)

inline constexpr int32_t MESSAGE_TYPE_SIZE = 2;
inline constexpr int32_t VERSION_NOTICE_PAYLOAD_SIZE = 16;
// Largest payload of one chunk or last message; anything longer is a
// protocol violation that ends the receiver with nothing of it written.
inline constexpr uint32_t PACKAGE_CHUNK_MAX = 8192;
inline constexpr uint32_t HEARTBEAT_MILLISECONDS = 1000;
// Pause between showing the newer-version text and handing over to the worker.
inline constexpr uint32_t VERDICT_PAUSE_MILLISECONDS = 1000;

// Whether a pushed package may be installed at all; allowed unless set
// otherwise, before the link starts. A pushed executable carries no
// signature, so a run that holds packages to a signing key forbids them:
// every push is then received to its end and refused (the failure text),
// and none of its bytes is written.
void AllowPushedPackages(bool allowed);

// True once a pushed package has been installed as Quorvel.exe. Set before
// the receiver publishes UpdateAvailable, so read it after LoadPhase().
bool PushedPackageInstalled();

// Why the receiver stopped reading.
enum class ReceiverEnd {
  ReadFailed,         // the connection ended or failed, possibly mid-message
  VersionNotice,      // a verdict was delivered; nothing after it is read
  ServerClosed,       // the server asked to close; the connection is closed
  ProtocolViolation,  // a chunk longer than PACKAGE_CHUNK_MAX (a refused push)
};

// What the message handling needs from outside: the receiver thread reads
// the link socket and waits on the clock; tests and the fuzz target feed a
// byte buffer and skip the pause.
struct ReceiverIo {
  // Reads exactly `length` bytes into `buffer`; false when they cannot all arrive.
  std::function<bool(void* buffer, int32_t length)> readExactly;
  std::function<void(uint32_t milliseconds)> pause;
  // Closes the connection at the server's request.
  std::function<void()> closeConnection;
};

// Reads and handles server messages until one of the ReceiverEnd events.
// Files are addressed relative to the working directory (the install folder).
ReceiverEnd HandleServerMessages(const ReceiverIo& io);
