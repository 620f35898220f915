/*
 * Files of the install folder.
 *
 * Every path is relative to the working directory (the install folder) or
 * absolute; no file is locked. `ReplaceFileAtomically` is how any file that a
 * crash must not lose is written: the folder always holds either the old or
 * the new content under the final name, never a mix or nothing.
 *
 * This is also the fault seam of the tests: `FailFileOperationsAfter(n)` makes
 * the (n+1)-th file operation from now on fail, as a full disk or a refused
 * rename would.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An open file, closed when the object goes away. Move-only.
class File {
public:
  enum class Mode {
    // An existing regular file, read only. Anything else under the name (a
    // FIFO, a device) is refused at once, never waited on.
    Read,
    ReadWrite,    // existing file, read and write
    // A new work file, write only. Whatever stands under the name, a file
    // or a link, is removed first and the file is created exclusively, so
    // nothing is ever written through an existing file or link.
    CreateWrite,
    // A file kept between runs (a download to be resumed), read and write:
    // refused unless the name is a regular file itself, never a link, and
    // the file's only name (a hard link would let writes reach a file
    // outside the folder).
    ReopenKept,
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`; false when it cannot be opened in that mode.
  bool Open(const std::string& path, Mode mode);
  bool IsOpen() const { return handle_ != CLOSED; }

  // Reads up to `size` bytes; returns the count read (0 at the end), or -1.
  int64_t Read(void* buffer, size_t size);
  // Reads exactly `size` bytes; false on an error or an early end.
  bool ReadExactly(void* buffer, size_t size);
  // Positioned reads: up to `size` bytes from `offset`, wherever the file
  // position stands (which they may move; a caller that mixes them with Read
  // seeks first). ReadAt returns the count read (0 at or past the end), or -1.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t size);
  // Exactly `size` bytes from `offset`; false on an error or an early end.
  bool ReadExactlyAt(uint64_t offset, void* buffer, size_t size);
  // Writes all `size` bytes; false when any could not be written.
  bool WriteAll(const void* data, size_t size);
  bool Seek(uint64_t offset);
  // Length of the file in bytes, or -1.
  int64_t Size() const;
  // Pushes written data to the storage device.
  bool Sync();
  // Starts pushing the data written so far to the storage device and returns
  // without waiting, so that a later Sync has little left to wait for. A
  // hint, not a fault point: where the system has no such call it does
  // nothing. False only when no file is open.
  bool StartSync();
  // Closes the file; false when the last writes failed to reach the file.
  bool Close();

private:
  // The backend's handle of the open file (a descriptor on Linux, a HANDLE on
  // Windows), held as a number; CLOSED when none is open.
  static constexpr intptr_t CLOSED = -1;
  intptr_t handle_ = CLOSED;
};

bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Renames `from` to `to`, replacing `to` if it exists (atomic on one file system).
bool RenameFile(const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to` (which must not exist). Where
// the file system refuses hard links, `to` becomes a flushed copy instead, so
// the two names no longer share their content. One operation for the fault
// seam. On failure `to` does not exist.
bool LinkOrCopyFile(const std::string& from, const std::string& to);

// Lets the file be run as a program by whoever may read it (a no-op where
// files carry no such permission). Only a regular file standing under `path`
// itself is changed, never the target of a link of that name. False when it
// could not be changed or `path` is not a regular file.
bool MakeExecutable(const std::string& path);

// Removes a work file of our own (a staging or package file) after a failure
// or at the end of a job. Not a fault point, like the cleanup inside
// ReplaceFileAtomically: a failure here loses nothing, and what it leaves is
// cleaned at the next job. An empty folder standing under the name is
// removed too (a link as the link). False when something still stands there.
bool DiscardFile(const std::string& path);

// Names of the entries of `folder` (without "." and ".."); empty when it
// cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

// Reads the whole file into `bytes`. False when it cannot be read or is longer
// than `maxSize` bytes (then `bytes` is left empty).
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, size_t maxSize);

// Writes `data` to a temporary file in the folder of `path`, flushes it to the
// device and renames it over `path`. On failure the temporary file is removed
// and `path` keeps its earlier content.
bool ReplaceFileAtomically(const std::string& path, const void* data, size_t size);

// The temporary name that ReplaceFileAtomically and other staged writes use
// for `path` in the same folder: `path` with ".tmp" appended.
std::string StagingPathFor(const std::string& path);

// Test seam: after `operations` more successful file operations, every
// further one fails until the seam is reset with a negative count.
void FailFileOperationsAfter(int operations);

}  // namespace platform
