/*
 * RunUpdate: the worker thread's update run.
 *
 *   0. clean what a cut install or push left in the folder;
 *   1. complete the machine profile with the public address;
 *   2. start the object-store client;
 *   3-4. start the update-server link;
 *   5. wait (200 ms steps) while `phase` is Waiting: without limit while
 *      no hello has gone out (the server cannot be reached), and up to the
 *      build's verdict deadline after the first hello; a server that takes
 *      the hello and says nothing ends the run as a failed one. Then, after
 *      a verdict of the server, drop the kept partial downloads of versions
 *      no longer announced;
 *   6. download and install when `phase` is UpdateAvailable;
 *   7. stop the object-store client;
 *   8. write the settings back, and let go of the process's end that an
 *      install's commit holds (core/process_end.h);
 *   9. end; the window stays open.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "core/update_state.h"
#include "package/package_signature.h"

// Polling step while the update server has not answered.
inline constexpr uint32_t PHASE_POLL_MILLISECONDS = 200;

// The key this process holds packages to; without a call, none is checked.
// Called by the entry before the worker starts. With a key (On or Unusable)
// a download installs only a package whose signature object verifies, and
// every pushed package is refused, since a push carries no signature. The
// key must outlive the process's runs.
void RequirePackageSignatures(const PackageSigningKey& key);

// The worker thread's procedure. `unused` is not read; the result is always 0.
uint32_t RunUpdate(void* unused);

// Step 5: returns the first phase other than Waiting, looking every 200 ms.
// Once `deadlineMilliseconds` have passed since the first hello went out
// with no verdict, delivers the run's verdict itself: the failure text and
// NoUpdate (nothing is fetched or installed), closes the link, and returns
// no value. A verdict that arrives first wins (DeliverVerdictOnce).
std::optional<UpdatePhase> WaitForVerdict(uint32_t deadlineMilliseconds);
