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
 *   5. prev.pending renamed to prev        crash: pending left without staging file:
 *                                          renamed to prev next time
 *   6. package file removed
 * Steps 3 to 5 are CommitStagedApplication, which the pushed package shares
 * once its received file has been renamed to the staging name.
 * The work files are removed with DiscardFile, which never fails for lack of
 * a fault: only steps 1-5 can fail, and any failure before 4 undoes 1-3.
 */
#include "package/install.h"

#include <cstdio>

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

void DiscardStagedApplication() {
  // Pending first: a pending name without a staging file means "committed".
  platform::DiscardFile(PENDING_PREVIOUS_PATH);
  platform::DiscardFile(APPLICATION_STAGING_PATH);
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

void FinishInterruptedInstall() {
  bool committed = !platform::FileExists(APPLICATION_STAGING_PATH);
  if (platform::FileExists(PENDING_PREVIOUS_PATH)) {
    if (committed) {
      RetireApplication();
    } else {
      platform::DiscardFile(PENDING_PREVIOUS_PATH);
    }
  }
  platform::DiscardFile(APPLICATION_STAGING_PATH);
  for (const std::string& name : platform::FolderEntries(".")) {
    // The pushed package may be arriving over the link right now.
    if (IsPackageFileName(name) && "./" + name != PUSHED_PACKAGE_PATH) {
      platform::DiscardFile("./" + name);
    }
  }
}

void RetireApplication() {
  // When both names already share one file the rename does nothing, so the
  // pending name is discarded after it.
  if (platform::RenameFile(PENDING_PREVIOUS_PATH, PREVIOUS_APPLICATION_PATH)) {
    platform::DiscardFile(PENDING_PREVIOUS_PATH);
  }
}

bool CommitStagedApplication() {
  bool kept = false;
  if (!platform::MakeExecutable(APPLICATION_STAGING_PATH) || !KeepCurrentApplication(kept) ||
      !platform::RenameFile(APPLICATION_STAGING_PATH, APPLICATION_PATH)) {
    DiscardStagedApplication();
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
  if (!WritePackageFile(packagePath, package, packageSize) ||
      !packageFile.Open(packagePath, platform::File::Mode::Read)) {
    return Abandon(packagePath);
  }
  if (UnpackPackage(APPLICATION_STAGING_PATH) != UNPACK_OK || !CommitStagedApplication()) {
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
