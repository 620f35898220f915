/*
 * The install step (see install.h for the guarantees).
 *
 * Order of an install, and what a crash after each step leaves:
 *   1. package file written, reopened      crash: package file left, removed next time
 *   2. unpacked into the staging file,     crash: staging file left, removed next time
 *      flushed, made executable
 *   3. Quorvel.exe linked (or copied) to   crash: staging + pending left; the staging
 *      prev.pending                        file shows the commit did not happen:
 *                                          both are removed next time
 *   4. staging renamed over Quorvel.exe    the commit: the new program is in place
 *      (when that rename is refused, a running program's file on Windows:)
 *      4a. Quorvel.exe renamed to          crash: pending + staging, no Quorvel.exe:
 *          prev.pending, over its copy     pending goes back to Quorvel.exe next time
 *      4b. staging renamed to Quorvel.exe  the commit; refused: 4a is undone, and if
 *                                          even that is refused, the next start does it
 *   5. prev.pending renamed to prev        crash: pending left without staging file:
 *                                          renamed to prev next time
 *   6. package file removed
 * Steps 3 to 5 are CommitStagedApplication, which the pushed package shares
 * once its received file has been renamed to the staging name. Before step 3
 * the commit compares the staging file with Quorvel.exe: equal bytes are
 * already in place, and steps 3 to 5 are left out, so `prev` keeps the real
 * previous version.
 * The work files are removed with DiscardFile, which never fails for lack of
 * a fault: only steps 1-5 can fail, and any failure before 4 undoes 1-3.
 */
#include "package/install.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/process_end.h"
#include "package/package_file.h"
#include "platform/files.h"

namespace {

// "M.m.p.BIN" with three decimal numbers: the names package files take.
bool IsPackageFileName(const std::string& name) {
  size_t at = 0;
  for (int number = 0; number < 3; ++number) {
    size_t digits = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
      ++at;
      ++digits;
    }
    if (digits == 0 || at >= name.size() || name[at] != '.') {
      return false;
    }
    ++at;
  }
  return name.compare(at, std::string::npos, "BIN") == 0;
}

bool WritePackageFile(const std::string& path, const uint8_t* package, uint32_t packageSize) {
  platform::File file;
  bool written = file.Open(path, platform::File::Mode::CreateWrite) &&
                 file.WriteAll(package, packageSize);
  return file.Close() && written;
}

// Gives the current Quorvel.exe the pending name as well. False when it
// exists and could not be kept.
bool KeepCurrentApplication(bool& kept) {
  kept = platform::FileExists(APPLICATION_PATH);
  platform::DiscardFile(PENDING_PREVIOUS_PATH);
  return !kept || platform::LinkOrCopyFile(APPLICATION_PATH, PENDING_PREVIOUS_PATH);
}

// After step 4a, and before 4b put the new program in place or the undo put
// the old one back, the pending file is the only Quorvel.exe there is.
bool ApplicationMovedAside() {
  return !platform::FileExists(APPLICATION_PATH) && platform::FileExists(PENDING_PREVIOUS_PATH);
}

void DiscardStagedApplication() {
  if (ApplicationMovedAside()) {
    return;  // the next start puts the old program back first
  }
  // Pending first: a pending name without a staging file means "committed".
  platform::DiscardFile(PENDING_PREVIOUS_PATH);
  platform::DiscardFile(APPLICATION_STAGING_PATH);
}

// Steps 4a and 4b, for a Quorvel.exe whose file cannot be replaced (Windows
// keeps a running program's file mapped; it can still be renamed). True once
// the new program is in place; false with the old one back under its name,
// or, when even that is refused, moved aside for the next start to restore.
bool CommitBesideRunningApplication(bool kept) {
  if (!kept || !platform::RenameFile(APPLICATION_PATH, PENDING_PREVIOUS_PATH)) {
    return false;
  }
  if (platform::RenameFile(APPLICATION_STAGING_PATH, APPLICATION_PATH)) {
    return true;
  }
  platform::RenameFile(PENDING_PREVIOUS_PATH, APPLICATION_PATH);
  return false;
}

// Piece size of the comparison of two executables.
constexpr size_t COMPARE_PIECE_SIZE = 65536;

// True when both files can be read and hold the same bytes. A file that
// cannot be read makes them different: the install then goes the usual way.
bool SameContent(const std::string& first, const std::string& second) {
  platform::File a;
  platform::File b;
  if (!a.Open(first, platform::File::Mode::Read) || !b.Open(second, platform::File::Mode::Read) ||
      a.Size() < 0 || a.Size() != b.Size()) {
    return false;
  }
  std::vector<uint8_t> pieceA(COMPARE_PIECE_SIZE);
  std::vector<uint8_t> pieceB(COMPARE_PIECE_SIZE);
  for (int64_t left = a.Size(); left > 0;) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(left, COMPARE_PIECE_SIZE));
    if (!a.ReadExactly(pieceA.data(), piece) || !b.ReadExactly(pieceB.data(), piece) ||
        std::memcmp(pieceA.data(), pieceB.data(), piece) != 0) {
      return false;
    }
    left -= static_cast<int64_t>(piece);
  }
  return true;
}

bool Abandon(const std::string& packagePath) {
  DiscardStagedApplication();
  platform::DiscardFile(packagePath);
  return false;
}

}  // namespace

std::string PackageFileName(const VersionTriple& version) {
  char name[48];
  std::snprintf(name, sizeof name, "./%u.%u.%u.BIN", version.major, version.minor, version.patch);
  return name;
}

namespace {

// The application part of FinishInterruptedInstall; false while the old
// program could not be put back under its name (then nothing else may go).
bool FinishInterruptedCommit() {
  // Cut between steps 4a and 4b: the old program goes back under its name
  // (the staging file, never committed, goes below). Until it is back,
  // nothing else is touched.
  if (ApplicationMovedAside() && !platform::RenameFile(PENDING_PREVIOUS_PATH, APPLICATION_PATH)) {
    return false;
  }
  bool committed = !platform::FileExists(APPLICATION_STAGING_PATH);
  if (platform::FileExists(PENDING_PREVIOUS_PATH)) {
    if (committed) {
      RetireApplication();
    } else {
      platform::DiscardFile(PENDING_PREVIOUS_PATH);
    }
  }
  platform::DiscardFile(APPLICATION_STAGING_PATH);
  return true;
}

}  // namespace

void FinishInterruptedInstall() {
  if (!FinishInterruptedCommit()) {
    return;
  }
  for (const std::string& name : platform::FolderEntries(".")) {
    // The pushed package may be arriving over the link right now.
    if (IsPackageFileName(name) && "./" + name != PUSHED_PACKAGE_PATH) {
      platform::DiscardFile("./" + name);
    }
  }
}

void CleanUpAtStart() {
  // Package files stay: a complete one with its identity is taken back by the
  // download of its version, the others go once the verdict is known.
  FinishInterruptedCommit();
  platform::DiscardFile(PUSHED_PACKAGE_PATH);
}

void RetireApplication() {
  // When both names already share one file the rename does nothing, so the
  // pending name is discarded after it.
  if (platform::RenameFile(PENDING_PREVIOUS_PATH, PREVIOUS_APPLICATION_PATH)) {
    platform::DiscardFile(PENDING_PREVIOUS_PATH);
  }
}

bool CommitStagedApplication() {
  // Compared before the hold: reading two executables may take a moment,
  // and a close request need not wait for it.
  const bool alreadyInPlace = SameContent(APPLICATION_STAGING_PATH, APPLICATION_PATH);
  if (!HoldProcessEnd()) {
    DiscardStagedApplication();  // the process is ending: no commit starts now
    return false;
  }
  if (alreadyInPlace) {
    DiscardStagedApplication();
    return true;
  }
  bool kept = false;
  if (!platform::MakeExecutable(APPLICATION_STAGING_PATH) || !KeepCurrentApplication(kept) ||
      !(platform::RenameFile(APPLICATION_STAGING_PATH, APPLICATION_PATH) ||
        CommitBesideRunningApplication(kept))) {
    DiscardStagedApplication();
    ReleaseProcessEnd();
    return false;
  }
  if (kept) {
    RetireApplication();
  }
  return true;
}

bool InstallPackage(const uint8_t* package, uint32_t packageSize, const VersionTriple& version) {
  FinishInterruptedInstall();
  const std::string packagePath = PackageFileName(version);
  if (!WritePackageFile(packagePath, package, packageSize)) {
    return Abandon(packagePath);
  }
  return InstallPackageFile(packagePath);
}

bool InstallPackageFile(const std::string& packagePath) {
  if (!packageFile.Open(packagePath, platform::File::Mode::Read) ||
      UnpackPackage(APPLICATION_STAGING_PATH) != UNPACK_OK || !CommitStagedApplication()) {
    return Abandon(packagePath);
  }
  platform::DiscardFile(packagePath);
  return true;
}

bool InstallPushedPackage(const char* packagePath) {
  FinishInterruptedInstall();
  if (!platform::RenameFile(packagePath, APPLICATION_STAGING_PATH)) {
    platform::DiscardFile(packagePath);
    return false;
  }
  return CommitStagedApplication();
}
