/*
 * Update.exe: Quorvel's automatic updater.
 *
 * The entry runs the start-up sequence on the main thread, then spends the
 * rest of the process's life in the window loop; the update itself runs on
 * the worker thread (RunUpdate). Command-line arguments are ignored, every
 * file is addressed relative to the working directory (the install folder),
 * and every normal end exits with 0.
 *
 * A close request (SIGTERM, SIGINT, the window closed) ends the process with
 * 0 at the next point where ending is safe: before the window, between two
 * start-up steps; after it, when the window loop has ended and any install
 * commit with its settings save is done (core/process_end.h).
 */
#include <clocale>
#include <cstdio>

#include "app/single_instance.h"
#include "app/update_run.h"
#include "core/process_end.h"
#include "package/build_signing_key.h"
#include "platform/processes.h"
#include "profile/profile_fill.h"
#include "settings/settings_file.h"
#include "ui/progress_window.h"

namespace {
// Exit code when the window cannot be opened: the code the updater uses for a
// platform kit that cannot start.
constexpr int EXIT_NO_WINDOW = 1;
}  // namespace

int main() {
  // First of all: from here on a close request is a request, not a kill.
  platform::CatchCloseRequests();
  // Texts in the system code page follow the user's locale (the page of the
  // public address lookup is converted to it).
  std::setlocale(LC_CTYPE, "");
  // 1. Never run beside another copy.
  if (!MayRunBesideOtherUpdaters() || platform::CloseRequested()) {
    return 0;
  }
  // 2. Machine profile, before the settings (their defaults read it). This
  //    pins the main thread, and so every thread started later, to one
  //    processor.
  FillMachineProfile();
  // A second look before any file is touched. Start times are taken when a
  // process is made, its name only when it runs the program, so an older
  // updater may bear its name only after this one's first look; the profile
  // (a sixteenth of a second of clock measurement at least) leaves it that
  // time.
  if (!MayRunBesideOtherUpdaters() || platform::CloseRequested()) {
    return 0;
  }
  // 3. The settings block (created when missing); without it there is no run.
  if (!LoadSettings() || platform::CloseRequested()) {
    return 0;
  }
  // 4-9. The progress window: display size, kit, InitProgressWindow, title,
  //      centring, text background and background colour. Without a display
  //      there is no window to show the run or to close, so the updater ends
  //      before starting one, and says so with its failure code.
  if (!OpenProgressWindow()) {
    std::fprintf(stderr, "Update.exe: no display to show the progress window on\n");
    return EXIT_NO_WINDOW;
  }
  // 10. The worker thread, RunUpdate; never waited for. It holds packages
  //     to the build's signing key, if the build has one.
  RequirePackageSignatures(BuildPackageSigningKey());
  platform::StartDetachedThread([] { RunUpdate(nullptr); });
  // 11. The window loop, whose result (0) is the exit code. The worker and
  //     the link's threads may still run: the process ends without tearing
  //     down the state they use, once no commit is left half recorded.
  const int exitCode = RunWindowLoop();
  processEnd.Close(PROCESS_END_HOLD_LIMIT_MILLISECONDS);
  platform::EndProcess(exitCode);
}
