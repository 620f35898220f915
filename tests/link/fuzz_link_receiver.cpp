/*
 * Fuzz target: arbitrary server byte streams fed to the receiver's message
 * handling. It must never read or write out of bounds, must end on every
 * input, and must leave the shared state consistent: texts and keys
 * terminated within their buffers, a whole Quorvel.exe in the folder, a
 * new one only with an installed push, and UpdateAvailable only with an
 * object key, an installed push, or a refused push's failure text.
 *
 * Input: one byte choosing the language, then the stream. The installed
 * version is 1.2.3. It runs in a fresh folder of its own.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/texts.h"
#include "fuzz/fuzz_scratch.h"
#include "core/update_state.h"
#include "link/protocol.h"
#include "package/install.h"
#include "settings/settings_block.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

constexpr char OLD_APPLICATION[] = "old application";

void ResetState(uint32_t language) {
  updateState.phase.store(Waiting);
  updateState.expectedBytes.store(1.0f);
  updateState.packageSize.store(0);
  SetMessageText("");
  std::memset(updateState.objectKey, 0, sizeof updateState.objectKey);
  std::memset(settingsBlock.bytes, 0, sizeof settingsBlock.bytes);
  std::memcpy(settingsBlock.bytes + SETTINGS_LANGUAGE_OFFSET, &language, sizeof language);
  SetInstalledVersion({1, 2, 3});
  updateState.pushedPackageInstalled.store(false);
  std::ofstream("Quorvel.exe", std::ios::binary | std::ios::trunc) << OLD_APPLICATION;
}

bool ApplicationIsTheOldOne() {
  std::ifstream in("Quorvel.exe", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content == OLD_APPLICATION;
}

bool inWorkFolder = false;  // the target has moved into its folder

}  // namespace

// Corpus paths given on the command line must be absolute: the target works
// in a folder of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (inWorkFolder) {
    return 0;
  }
  std::error_code error;
  std::filesystem::current_path(fuzz_scratch::Folder("link"), error);
  if (error) {
    std::abort();
  }
  inWorkFolder = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LLVMFuzzerInitialize(nullptr, nullptr);  // the replay driver does not call it
  if (size == 0) {
    return 0;
  }
  ResetState(data[0] & 1 ? LANGUAGE_CHINESE : 9);
  const uint8_t* stream = data + 1;
  size_t left = size - 1;
  ReceiverIo io;
  io.readExactly = [&](void* buffer, int32_t length) {
    if (length < 0 || static_cast<size_t>(length) > left) {
      left = 0;
      return false;
    }
    std::memcpy(buffer, stream, static_cast<size_t>(length));
    stream += length;
    left -= static_cast<size_t>(length);
    return true;
  };
  io.pause = [](uint32_t) {};
  io.closeConnection = [] {};
  HandleServerMessages(io);

  Check(std::memchr(updateState.messageText, 0, MESSAGE_TEXT_SIZE) != nullptr, "text terminated");
  Check(std::memchr(updateState.objectKey, 0, OBJECT_KEY_SIZE) != nullptr, "key terminated");
  Check(std::filesystem::exists("Quorvel.exe"), "Quorvel.exe is never lost");
  Check(!std::filesystem::exists(PUSHED_PACKAGE_PATH), "no package file is left");
  VersionTriple installed = InstalledVersion();
  Check(installed.major == 1 && installed.minor == 2 && installed.patch == 3,
        "the installed version is never changed by the receiver");
  Check(ApplicationIsTheOldOne() || PushedPackageInstalled(),
        "Quorvel.exe is replaced only by an installed push");
  if (LoadPhase() == UpdateAvailable) {
    char text[MESSAGE_TEXT_SIZE];
    CopyMessageText(text);
    const bool refused =
        std::strcmp(text, TextsForLanguage(SettingsLanguage()).downloadFailed) == 0;
    Check(updateState.objectKey[0] != '\0' || PushedPackageInstalled() || refused,
          "UpdateAvailable names something to fetch, an installed push or a refused one");
  }
  return 0;
}
