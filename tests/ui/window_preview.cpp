/*
 * Shows the progress window in a chosen language and state, without an
 * update run, for screenshots and for looking at the window by eye:
 *
 *   build/tests/window_preview LANGUAGE STATE
 *
 * LANGUAGE is the settings block's language value (2052 Chinese, 9 English);
 * STATE is one of connecting, no-update, downloading, failed, completed.
 * The window runs until it is closed, like Update.exe's.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/texts.h"
#include "core/update_state.h"
#include "settings/settings_block.h"
#include "ui/progress_window.h"

namespace {

constexpr VersionTriple SHOWN_VERSION{2, 4, 0};

void SetLanguage(uint32_t language) {
  for (int i = 0; i < 4; ++i) {
    settingsBlock.bytes[SETTINGS_LANGUAGE_OFFSET + i] = static_cast<uint8_t>(language >> (8 * i));
  }
}

// Puts UpdateState where a run in that state would have left it.
bool EnterState(const char* state, const StatusTexts& texts) {
  const VersionTriple& v = SHOWN_VERSION;
  if (std::strcmp(state, "connecting") == 0) {
    return true;
  }
  if (std::strcmp(state, "no-update") == 0) {
    FormatMessageText(texts.noNewVersionFormat, v.major, v.minor, v.patch);
    PublishPhase(NoUpdate);
    return true;
  }
  if (std::strcmp(state, "downloading") == 0 || std::strcmp(state, "failed") == 0) {
    FormatMessageText(texts.newVersionFormat, v.major, v.minor, v.patch);
    if (state[0] == 'f') {
      SetMessageText(texts.downloadFailed);
    }
    updateState.expectedBytes = 1048576.0f;
    PublishPhase(UpdateAvailable);
    return true;
  }
  if (std::strcmp(state, "completed") == 0) {
    SetMessageText(texts.updateCompleted);
    updateState.expectedBytes = updateState.downloadedBytes = 1048576.0f;
    PublishPhase(Finished);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_preview LANGUAGE connecting|no-update|downloading|failed|completed\n");
    return 2;
  }
  SetLanguage(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)));
  if (!OpenProgressWindow()) {
    std::fprintf(stderr, "window_preview: no display\n");
    return 1;
  }
  if (!EnterState(argv[2], TextsForLanguage(SettingsLanguage()))) {
    std::fprintf(stderr, "window_preview: unknown state %s\n", argv[2]);
    return 2;
  }
  return RunWindowLoop();
}
