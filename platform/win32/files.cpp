/*
 * Windows files: wide-character Win32 calls on UTF-8 paths, with the fault
 * seam of the tests in front of every operation.
 *
 * Every file is opened sharing read, write and delete, so that no file of
 * the install folder is ever locked against another program, and renamed
 * with MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which
 * returns only once the rename is on the disk.
 *
 * An antivirus scanner may hold a new file open for a moment without sharing
 * it: the calls that change names retry a sharing violation briefly before
 * they fail. A running program's executable cannot be replaced or removed
 * (access denied) but can be renamed; that is the caller's to arrange, and
 * not retried here. Its second name (LinkOrCopyFile) is a copy, not a hard
 * link: a link would be one more name of it that nothing could remove.
 */
#include "platform/files.h"

#include <windows.h>

#include "platform/portable/file_faults.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide_text.h"

namespace platform {

namespace {

using win32::OwnedHandle;
using win32::Utf8ToWide;

constexpr DWORD SHARE_EVERYTHING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The largest piece handed to one ReadFile or WriteFile (their counts are DWORDs).
constexpr size_t LARGEST_TRANSFER = 1u << 30;
// Pauses between the attempts of a name change that met a sharing violation:
// 1.3 s in all, longer than a scanner holds a new file.
constexpr DWORD SHARING_RETRY_PAUSES_MS[] = {10, 20, 40, 80, 160, 320, 640};

bool IsSharingViolation(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Runs `change` (a call that returns a BOOL and sets the last error) again
// while it fails with a sharing violation, within the pauses above.
template <typename Change>
bool RetryingSharingViolations(Change change) {
  if (change()) {
    return true;
  }
  for (DWORD pause : SHARING_RETRY_PAUSES_MS) {
    if (!IsSharingViolation(GetLastError())) {
      return false;
    }
    Sleep(pause);
    if (change()) {
      return true;
    }
  }
  return false;
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Removes the file (or the link itself) under `path`; true when nothing is
// left under the name.
bool DeleteName(const std::wstring& path) {
  if (RetryingSharingViolations([&] { return DeleteFileW(path.c_str()) != 0; })) {
    return true;
  }
  return IsMissing(GetLastError());
}

HANDLE OpenHandle(const std::wstring& path, File::Mode mode) {
  switch (mode) {
  case File::Mode::Read:
    return CreateFileW(path.c_str(), GENERIC_READ, SHARE_EVERYTHING, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  case File::Mode::ReadWrite:
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_EVERYTHING, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  case File::Mode::CreateWrite:
    // CREATE_NEW never follows a link or opens what stands there; the name
    // was cleared first.
    return CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_EVERYTHING, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  case File::Mode::ReopenKept:
    // The name itself is opened, a link as the link, so it can be refused.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_EVERYTHING, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  return INVALID_HANDLE_VALUE;
}

// A kept file is reopened only when the name is a plain file of its own: no
// folder, no link, and no second name (a hard link), so that appending to it
// can never write into a file elsewhere.
bool IsPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file, &info) != 0 &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks == 1;
}

// What a freshly opened file must be in `mode`: a file on a disk for reading
// (never a pipe or a device), and a plain file of its own when kept.
bool IsUsableAs(HANDLE file, File::Mode mode) {
  if (mode == File::Mode::Read) return GetFileType(file) == FILE_TYPE_DISK;
  if (mode == File::Mode::ReopenKept) return GetFileType(file) == FILE_TYPE_DISK && IsPlainFile(file);
  return true;
}

HANDLE AsHandle(intptr_t number) { return reinterpret_cast<HANDLE>(number); }

}  // namespace

bool File::Open(const std::string& path, Mode mode) {
  Close();
  if (portable::FileFaultInjected()) {
    return false;
  }
  const std::wstring widePath = Utf8ToWide(path);
  if (mode == Mode::CreateWrite && !DeleteName(widePath)) {
    return false;  // something stands there that cannot be removed (a folder, say)
  }
  OwnedHandle file(OpenHandle(widePath, mode));
  if (!file.valid() || !IsUsableAs(file.get(), mode)) {
    return false;
  }
  // INVALID_HANDLE_VALUE is -1 as a number, which is CLOSED; a valid handle
  // never is.
  handle_ = reinterpret_cast<intptr_t>(file.Release());
  return true;
}

int64_t File::Read(void* buffer, size_t size) {
  if (handle_ == CLOSED || portable::FileFaultInjected()) {
    return -1;
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(size < LARGEST_TRANSFER ? size : LARGEST_TRANSFER);
  if (!ReadFile(AsHandle(handle_), buffer, want, &got, nullptr)) {
    return -1;
  }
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
  if (handle_ == CLOSED || portable::FileFaultInjected() || offset > static_cast<uint64_t>(INT64_MAX)) {
    return -1;
  }
  // A synchronous handle reads at the OVERLAPPED's offset and waits for it.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(size < LARGEST_TRANSFER ? size : LARGEST_TRANSFER);
  if (!ReadFile(AsHandle(handle_), buffer, want, &got, &at)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

bool File::WriteAll(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    if (handle_ == CLOSED || portable::FileFaultInjected()) {
      return false;
    }
    const size_t left = size - done;
    DWORD put = 0;
    if (!WriteFile(AsHandle(handle_), bytes + done,
                   static_cast<DWORD>(left < LARGEST_TRANSFER ? left : LARGEST_TRANSFER), &put, nullptr) ||
        put == 0) {
      return false;
    }
    done += put;
  }
  return true;
}

bool File::Seek(uint64_t offset) {
  if (handle_ == CLOSED || portable::FileFaultInjected() || offset > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(AsHandle(handle_), distance, nullptr, FILE_BEGIN) != 0;
}

int64_t File::Size() const {
  LARGE_INTEGER size{};
  if (handle_ == CLOSED || !GetFileSizeEx(AsHandle(handle_), &size)) {
    return -1;
  }
  return size.QuadPart;
}

bool File::Sync() {
  if (handle_ == CLOSED || portable::FileFaultInjected()) {
    return false;
  }
  return FlushFileBuffers(AsHandle(handle_)) != 0;
}

bool File::StartSync() {
  // Windows has no call that starts writeback without waiting for it; the
  // cache manager's lazy writer already drains dirty pages in the
  // background, so the later Sync has little left either way.
  return handle_ != CLOSED;
}

bool File::Close() {
  if (handle_ == CLOSED) {
    return true;
  }
  const bool closed = CloseHandle(AsHandle(handle_)) != 0;
  handle_ = CLOSED;
  return closed;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string& path) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  const std::wstring widePath = Utf8ToWide(path);
  return RetryingSharingViolations([&] { return DeleteFileW(widePath.c_str()) != 0; });
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  const std::wstring source = Utf8ToWide(from);
  const std::wstring target = Utf8ToWide(to);
  return RetryingSharingViolations([&] {
    return MoveFileExW(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

namespace {

// File systems without hard links (FAT, some network shares) say so with one
// of these; anything else (a missing source, an existing target) is a real
// failure.
bool HardLinksUnsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SAME_DEVICE || error == ERROR_TOO_MANY_LINKS;
}

// Copies `from` into a new file `to` and flushes it; removes `to` on failure.
bool CopyIntoNewFile(const std::wstring& from, const std::wstring& to) {
  if (!CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
    return false;
  }
  OwnedHandle copy(CreateFileW(to.c_str(), GENERIC_WRITE, SHARE_EVERYTHING, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (copy.valid() && FlushFileBuffers(copy.get())) {
    return true;
  }
  copy.Reset();
  DeleteFileW(to.c_str());
  return false;
}

// A running program's file cannot be opened for writing. A second name of it
// could then be neither removed nor replaced until the program ends (Windows
// refuses to delete any name of a mapped executable), so it gets a copy.
bool InUseByARunningProgram(const std::wstring& path) {
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_EVERYTHING, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  return !file.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

bool LinkOrCopyFile(const std::string& from, const std::string& to) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  const std::wstring source = Utf8ToWide(from);
  const std::wstring target = Utf8ToWide(to);
  if (InUseByARunningProgram(source)) {
    return CopyIntoNewFile(source, target);
  }
  if (CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) {
    return true;
  }
  return HardLinksUnsupported(GetLastError()) && CopyIntoNewFile(source, target);
}

bool MakeExecutable(const std::string& path) {
  if (portable::FileFaultInjected()) {
    return false;
  }
  // Windows runs any file it can read as a program; there is nothing to set,
  // but a regular file must stand under the name itself (not a folder, not a
  // link of that name).
  const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool DiscardFile(const std::string& path) {
  const std::wstring widePath = Utf8ToWide(path);
  // A folder standing under a work file's name: removed when empty (a link
  // to a folder is removed as the link).
  return DeleteName(widePath) || RemoveDirectoryW(widePath.c_str()) != 0;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(Utf8ToWide(folder + "/*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    std::string name = win32::WideToUtf8(entry.cFileName);
    if (name != "." && name != "..") {
      names.push_back(std::move(name));
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

}  // namespace platform
