/*
 * Update.exe: Quorvel's automatic updater.
 *
 * The entry runs the start-up sequence on the main thread, then spends the
 * rest of the process's life in the window loop; the update itself runs on
 * the worker thread (RunUpdate). Command-line arguments are ignored, every
 * file is addressed relative to the working directory (the install folder),
 * and every normal end exits with 0.
 */
#include "app/single_instance.h"
#include "settings/settings_file.h"
#include "profile/profile_fill.h"

int main() {
  // 1. Never run beside another copy.
  if (CountRunningUpdaters() > MAX_RUNNING_UPDATERS) {
    return 0;
  }
  // 2. Machine profile, before the settings (their defaults read it). This
  //    pins the main thread, and so every thread started later, to one
  //    processor.
  FillMachineProfile();
  // 3. The settings block (created when missing); without it there is no run.
  if (!LoadSettings()) {
    return 0;
  }
  // 4-9. The progress window: display size, kit, InitProgressWindow, title,
  //      centring, text background and background colour.
  // 10. The worker thread, RunUpdate.
  // 11. The window loop, whose result (0) is the exit code.
  return 0;
}
