/*
 * The file helpers every backend shares, written once on files.h: reading a
 * small file whole and replacing a file atomically.
 */
#include "platform/files.h"

namespace platform {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, size_t maxSize) {
  bytes.clear();
  File file;
  if (!file.Open(path, File::Mode::Read)) {
    return false;
  }
  int64_t size = file.Size();
  if (size < 0 || static_cast<uint64_t>(size) > maxSize) {
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  if (!file.ReadExactly(bytes.data(), bytes.size())) {
    bytes.clear();
    return false;
  }
  return true;
}

std::string StagingPathFor(const std::string& path) { return path + ".tmp"; }

bool ReplaceFileAtomically(const std::string& path, const void* data, size_t size) {
  const std::string staging = StagingPathFor(path);
  File file;
  bool written = file.Open(staging, File::Mode::CreateWrite) && file.WriteAll(data, size) &&
                 file.Sync();
  written = file.Close() && written;
  if (written && RenameFile(staging, path)) {
    return true;
  }
  DiscardFile(staging);
  return false;
}

}  // namespace platform
