/*
 * What every backend's files share, written once on files.h: the injected
 * faults, File's ownership, whole positioned reads, reading a small file
 * whole and replacing a file atomically.
 */
#include "platform/files.h"

#include <atomic>

#include "platform/portable/file_faults.h"

namespace platform {

namespace {

// Operations left before the injected faults start; negative: no faults.
std::atomic<int> operationsBeforeFault{-1};

}  // namespace

namespace portable {

bool FileFaultInjected() {
  int left = operationsBeforeFault.load(std::memory_order_relaxed);
  while (left > 0) {
    if (operationsBeforeFault.compare_exchange_weak(left, left - 1)) {
      return false;
    }
  }
  return left == 0;
}

}  // namespace portable

void FailFileOperationsAfter(int operations) {
  operationsBeforeFault.store(operations < 0 ? -1 : operations);
}

File::~File() { Close(); }

bool File::ReadExactlyAt(uint64_t offset, void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    int64_t got = ReadAt(offset + done, bytes + done, size - done);
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = CLOSED; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = CLOSED;
  }
  return *this;
}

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
