/*
 * Installing a pushed package (see push_install.h).
 */
#include "link/push_install.h"

#include <cstdint>
#include <string>
#include <vector>

#include "package/install.h"
#include "platform/files.h"

namespace {

constexpr size_t COPY_BLOCK_SIZE = 65536;

// Copies `from` to `to` through a staged file that is flushed before it is
// renamed over `to`: `to` keeps its old content unless the copy is whole.
bool CopyFileAtomically(const std::string& from, const std::string& to) {
  std::string staging = platform::StagingPathFor(to);
  platform::File source;
  platform::File copy;
  if (!source.Open(from, platform::File::Mode::Read) ||
      !copy.Open(staging, platform::File::Mode::CreateWrite)) {
    return false;
  }
  std::vector<uint8_t> block(COPY_BLOCK_SIZE);
  bool copied = true;
  for (;;) {
    int64_t count = source.Read(block.data(), block.size());
    if (count <= 0) {
      copied = count == 0;
      break;
    }
    if (!copy.WriteAll(block.data(), static_cast<size_t>(count))) {
      copied = false;
      break;
    }
  }
  copied = copied && copy.Sync();
  copied = copy.Close() && copied;
  if (!copied || !platform::RenameFile(staging, to)) {
    platform::RemoveFile(staging);
    return false;
  }
  return true;
}

}  // namespace

bool InstallPushedPackage(const char* packagePath) {
  if (platform::FileExists(APPLICATION_PATH) &&
      !CopyFileAtomically(APPLICATION_PATH, PREVIOUS_APPLICATION_PATH)) {
    platform::RemoveFile(packagePath);
    return false;
  }
  if (!platform::RenameFile(packagePath, APPLICATION_PATH)) {
    platform::RemoveFile(packagePath);
    return false;
  }
  return true;
}
