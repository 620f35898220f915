/*
 * A scratch folder for fuzz targets that go through files: made once per
 * process in memory-backed /dev/shm where the system has it (every install
 * flushes to storage), else under the system's temporary folder, and
 * removed with its contents at exit. Standard C++ only, so the same target
 * replays its seeds on every system.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace fuzz_scratch {

inline const std::string& Folder(const char* purpose) {
  static const std::string folder = [purpose] {
    std::random_device entropy;
    std::error_code ignored;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ignored)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = base /
                                        (std::string("quorvel-fuzz-") + purpose + "-" + std::to_string(entropy()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        return candidate.string();
      }
    }
    std::abort();
  }();
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)removedAtExit;
  return folder;
}

}  // namespace fuzz_scratch
