/*
 * UpdateState: where the receiver of the server link, the worker thread and
 * the progress window meet during one update run.
 *
 * Ownership and hand-over:
 *   1. `phase` is the hand-over signal. A writer stores every field it
 *      announces first and `phase` last (PublishPhase, release); a reader loads
 *      `phase` first (LoadPhase, acquire) and only then the fields. So a thread
 *      that sees UpdateAvailable also sees the `objectKey` written before it.
 *   2. The numeric fields are whole 32-bit words, each written by one thread
 *      at a time; a reader sees the old or the new value, never a mix.
 *   3. `messageText` is replaced while the window may be drawing it, so it is
 *      only written through SetMessageText/FormatMessageText and only read
 *      through CopyMessageText, which hold messageTextLock around the copy:
 *      a frame never shows a half-replaced text.
 *   4. A run has one verdict: the first version notice, or the first pushed
 *      package that completes, installed or refused, or the worker's own
 *      when the server stays silent past the deadline after the hello
 *      (DeliverVerdictOnce decides which came first). Delivering it moves
 *      `phase` away from Waiting, and nothing ever moves it back. From then on
 *      the run is settled, or being settled by the worker (a download on its
 *      way, an installed or refused package, a failed download, no newer
 *      version): later server messages change nothing on screen or on disk.
 *      VerdictDelivered() is that test.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/version.h"
#include "platform/compiler.h"

enum UpdatePhase : int32_t {
  NoUpdate = 0,         // the server announced no newer version
  Waiting = 1,          // no verdict from the update server yet (initial)
  UpdateAvailable = 2,  // a package is to be fetched and installed, or a pushed one
                        // was installed or refused
  Finished = -1,        // the downloaded package has been installed
};

// Status text: zero-terminated, system code page (GBK for the Chinese texts).
inline constexpr size_t MESSAGE_TEXT_SIZE = 128;
// Object key "major/minor.patch.BIN": room for the longest key three 32-bit
// numbers can make, "4294967295/4294967295.4294967295.BIN", and its terminator,
// so that no announced version is ever cut into a different key.
inline constexpr size_t OBJECT_KEY_SIZE = 3 * 10 + 2 + 4 + 1;

struct UpdateState {
  std::atomic<UpdatePhase> phase{Waiting};
  std::atomic<float> expectedBytes{1.0f};   // size the progress display treats as complete
  std::atomic<float> downloadedBytes{0.0f}; // package bytes assembled so far
  std::atomic<uint32_t> packageSize{0};     // size of the package received or written
  char messageText[MESSAGE_TEXT_SIZE] = {};
  char objectKey[OBJECT_KEY_SIZE] = {};
  // The version a notice announced, written with objectKey before
  // UpdateAvailable. It reaches the settings block only once that version is
  // really installed, so a failed download is never recorded as installed.
  VersionTriple announcedVersion;
  // A pushed package is in place as Quorvel.exe; written before the
  // UpdateAvailable that announces it. UpdateAvailable with neither this nor
  // an object key is a refused push, whose failure text is already shown.
  std::atomic<bool> pushedPackageInstalled{false};
  // When the run's first hello went out (platform::TickCount()): the worker
  // gives the server until its deadline from then for a verdict. Written by
  // the sender, the tick before the flag.
  std::atomic<uint32_t> firstHelloTick{0};
  std::atomic<bool> helloSent{false};
};

static_assert(std::atomic<UpdatePhase>::is_always_lock_free && sizeof(UpdatePhase) == 4);
static_assert(std::atomic<float>::is_always_lock_free && sizeof(float) == 4);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The one UpdateState of the process; never freed.
extern UpdateState updateState;

// Stores `phase` after everything written before it (release).
void PublishPhase(UpdatePhase phase);
// Loads `phase`; everything written before its store is visible after (acquire).
UpdatePhase LoadPhase();
// Invariant 4: the run's verdict has been delivered (`phase` left Waiting).
inline bool VerdictDelivered() { return LoadPhase() != Waiting; }

// Delivers the run's one verdict (invariant 4): runs `deliver`, which writes
// the fields it announces and publishes `phase` last, only while `phase` is
// still Waiting, under a lock that every deliverer takes. True when it ran;
// false, with nothing done, when another verdict came first. The receiver
// delivers the server's verdicts so, and the worker its own when the server
// stays silent past the deadline: a notice that arrives as the deadline
// passes is either the verdict or dropped, never half of one.
bool DeliverVerdictOnce(const std::function<void()>& deliver);

// Replaces messageText with `text`, cut to fit with its terminator.
void SetMessageText(const char* text);
// Replaces messageText with a printf-style formatted text, cut to fit.
void FormatMessageText(const char* format, ...) QUORVEL_PRINTF_FORMAT(1, 2);
// Copies the whole current messageText into `copy`.
void CopyMessageText(char (&copy)[MESSAGE_TEXT_SIZE]);
