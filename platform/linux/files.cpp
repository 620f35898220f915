/*
 * Linux files: plain POSIX descriptors, with the fault seam of the tests in
 * front of every operation.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/portable/file_faults.h"

namespace platform {

namespace {

// O_NONBLOCK: a FIFO standing under the name must not hold the open until
// some writer comes; it is refused once open (and regular files ignore the
// flag).
int OpenFlags(File::Mode mode) {
  switch (mode) {
  case File::Mode::Read: return O_RDONLY | O_NONBLOCK;
  case File::Mode::ReadWrite: return O_RDWR;
  case File::Mode::CreateWrite: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  case File::Mode::ReopenKept: return O_RDWR | O_NOFOLLOW | O_NONBLOCK;
  }
  return O_RDONLY;
}

// What a freshly opened file must be in `mode`: a regular file for reading
// (never a FIFO or a device), and for a kept file also one with no other
// name, so that appending to it can never write into a file elsewhere.
bool IsUsableAs(int fd, File::Mode mode) {
  if (mode != File::Mode::Read && mode != File::Mode::ReopenKept) return true;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (mode == File::Mode::ReopenKept && info.st_nlink != 1) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a completed rename durable: the folder entry itself is flushed.
void SyncFolderOf(const std::string& path) {
  int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

}  // namespace

bool File::Open(const std::string& path, Mode mode) {
  Close();
  if (portable::FileFaultInjected()) {
    return false;
  }
  if (mode == Mode::CreateWrite && unlink(path.c_str()) != 0 && errno != ENOENT) {
    return false;  // something stands there that cannot be removed (a folder, say)
  }
  int fd = open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0644);
  if (fd >= 0 && !IsUsableAs(fd, mode)) {
    close(fd);
    fd = -1;
  }
  handle_ = fd >= 0 ? fd : CLOSED;
  return fd >= 0;
}

int64_t File::Read(void* buffer, size_t size) {
  if (handle_ == CLOSED || portable::FileFaultInjected()) {
    return -1;
  }
  ssize_t got;
  do {
    got = read(static_cast<int>(handle_), buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool File::ReadExactly(void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    int64_t got = Read(bytes + done, size - done);
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

int64_t File::ReadAt(uint64_t offset, void* buffer, size_t size) {
  if (handle_ == CLOSED || portable::FileFaultInjected() || offset > static_cast<uint64_t>(LLONG_MAX)) {
    return -1;
  }
  ssize_t got;
  do {
    got = pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

bool File::WriteAll(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    if (handle_ == CLOSED || portable::FileFaultInjected()) {
      return false;
    }
    ssize_t put = write(static_cast<int>(handle_), bytes + done, size - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

bool File::Seek(uint64_t offset) {
  if (handle_ == CLOSED || portable::FileFaultInjected() || offset > static_cast<uint64_t>(LLONG_MAX)) {
    return false;
  }
  return lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

int64_t File::Size() const {
  struct stat info {};
  if (handle_ == CLOSED || fstat(static_cast<int>(handle_), &info) != 0) {
    return -1;
  }
  return info.st_size;
}

bool File::Sync() {
  if (handle_ == CLOSED || portable::FileFaultInjected()) {
    return false;
  }
  return fsync(static_cast<int>(handle_)) == 0;
}

bool File::StartSync() {
  if (handle_ == CLOSED) {
    return false;
  }
  // Asynchronous writeback of every dirty page of the file; a file system
  // that cannot do it just leaves the work to Sync.
  sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

bool File::Close() {
  if (handle_ == CLOSED) {
    return true;
  }
  int result = close(static_cast<int>(handle_));
  handle_ = CLOSED;
  return result == 0;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool RemoveFile(const std::string& path) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  return unlink(path.c_str()) == 0;
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  if (rename(from.c_str(), to.c_str()) != 0) {
    return false;
  }
  SyncFolderOf(to);
  return true;
}

namespace {

// Copies `from` into a new file `to`, flushed; removes `to` on failure. The
// caller has passed the fault seam for the whole copy.
bool CopyIntoNewFile(const std::string& from, const std::string& to) {
  int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    return false;
  }
  struct stat info {};
  mode_t mode = fstat(source, &info) == 0 ? (info.st_mode & 07777) : 0644;
  int copy = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (copy < 0) {
    close(source);
    return false;
  }
  static constexpr size_t COPY_CHUNK = 65536;
  std::vector<uint8_t> chunk(COPY_CHUNK);
  bool copied = true;
  for (;;) {
    ssize_t got = read(source, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    for (ssize_t done = 0; copied && done < got;) {
      ssize_t put = write(copy, chunk.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      copied = put > 0;
      done += put > 0 ? put : 0;
    }
    if (!copied) {
      break;
    }
  }
  copied = copied && fsync(copy) == 0;
  copied = close(copy) == 0 && copied;
  close(source);
  if (!copied) {
    unlink(to.c_str());
  }
  return copied;
}

}  // namespace

bool LinkOrCopyFile(const std::string& from, const std::string& to) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  if (link(from.c_str(), to.c_str()) == 0) {
    SyncFolderOf(to);
    return true;
  }
  // File systems without hard links (FAT, some network shares) say so with
  // one of these; anything else (a missing source, an existing target) is a
  // real failure.
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP && errno != EMLINK) {
    return false;
  }
  if (!CopyIntoNewFile(from, to)) {
    return false;
  }
  SyncFolderOf(to);
  return true;
}

bool MakeExecutable(const std::string& path) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  // Opened without following a link, and changed through the descriptor:
  // only a regular file under this very name is ever made runnable.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool changed = false;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Execute permission for each class that has read permission (u, g, o).
    mode_t mode = info.st_mode & 07777;
    changed = fchmod(fd, mode | ((mode & 0444) >> 2)) == 0;
  }
  close(fd);
  return changed;
}

bool DiscardFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  // A folder standing under a work file's name: removed when empty (never
  // through a link: rmdir refuses one).
  return (errno == EISDIR || errno == EPERM) && rmdir(path.c_str()) == 0;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) {
    return names;
  }
  while (const dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(listing);
  return names;
}

}  // namespace platform
