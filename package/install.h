/*
 * The install step: putting a new Quorvel.exe in place and keeping the
 * replaced one as `prev`.
 *
 * Crash safety: at every moment the folder holds a complete Quorvel.exe, the
 * old one or the new one. The package is unpacked into a staging file, which
 * is flushed; `prev` is then given the current Quorvel.exe's content under a
 * pending name, and the staging file is renamed over Quorvel.exe (the one
 * commit point). An install cut short before the commit leaves Quorvel.exe and
 * `prev` as they were; one cut short after it has `prev` still pending. The
 * next start (CleanUpAtStart) and the next install clean or finish what they
 * find.
 *
 * A running Quorvel.exe: Windows keeps a running program's file mapped and
 * refuses to replace or remove it, but lets it be renamed. When the rename
 * over Quorvel.exe is refused, the commit moves the running program aside to
 * the pending name (over its kept copy) and then renames the staging file to
 * Quorvel.exe. For the moment between those two renames Quorvel.exe has no
 * file; a cut there (or a second rename refused and the first one not undone)
 * is undone by the next start, which moves the old program back. So the
 * folder always ends with a whole Quorvel.exe. On Linux the rename over a
 * running program is never refused, and this path is never taken.
 *
 * A new executable byte for byte equal to the current Quorvel.exe is not
 * committed again: `prev` keeps the real previous version. That is the case
 * when a run was cut between its commit and the settings save that records
 * the version, so the next run installs the same version once more.
 *
 * The commit holds the process's end (core/process_end.h) from its start
 * until the caller has saved what records the install, so that a close
 * request never cuts between the two.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/version.h"

// File names in the install folder (the working directory).
inline constexpr char APPLICATION_PATH[] = "./Quorvel.exe";
inline constexpr char PREVIOUS_APPLICATION_PATH[] = "./prev";
// The replaced executable between the commit and its rename to `prev`.
inline constexpr char PENDING_PREVIOUS_PATH[] = "./prev.pending";

// Where a new Quorvel.exe is made complete before it is put in place.
inline constexpr char APPLICATION_STAGING_PATH[] = "./Quorvel.exe.tmp";
// Where a package pushed over the update-server link is received. It carries
// no version, so it always takes the name of version 0.0.0.
inline constexpr char PUSHED_PACKAGE_PATH[] = "./0.0.0.BIN";

// ".\M.m.p.BIN" written the way this system writes paths: "./1.2.3.BIN".
std::string PackageFileName(const VersionTriple& version);

// Installs a package held in memory: true when Quorvel.exe now holds the unpacked package and prev the
// replaced executable (or, when Quorvel.exe already held these bytes, prev is
// unchanged), with the process's end held as CommitStagedApplication says;
// false when anything failed, and then Quorvel.exe and prev are as they were.
// Only when the very last rename fails after the commit does the replaced
// executable stay under PENDING_PREVIOUS_PATH until the next install moves it
// to `prev`. Writes "Decompress error" to standard output when a coded block
// fails to decode. Does not touch the settings block.
bool InstallPackage(const uint8_t* package, uint32_t packageSize, const VersionTriple& version);

// Installs the complete, flushed package file at `packagePath` (a name from
// PackageFileName) with the same outcome as InstallPackage, and removes the
// package file in every case. It does not run FinishInterruptedInstall,
// which would remove the package file itself: the caller runs it before it
// puts the package file in place.
bool InstallPackageFile(const std::string& packagePath);

// Puts the complete, flushed executable at APPLICATION_STAGING_PATH in place:
// it becomes Quorvel.exe (runnable), and `prev` holds the replaced one. The
// rename over Quorvel.exe is the one commit point. When Quorvel.exe already
// holds exactly these bytes, nothing is renamed and `prev` stays. False when
// the new executable could not be put in place, or the process is already
// ending; then the staging file is gone and Quorvel.exe and `prev` are as
// they were. On success the process's end stays held: the caller calls
// ReleaseProcessEnd() once the settings that follow the install are saved.
// Shared by the download's install and the pushed package of the link.
bool CommitStagedApplication();

// Retires the replaced executable: the one kept under PENDING_PREVIOUS_PATH
// becomes `prev`, replacing the old `prev` in one rename. It is kept under the
// pending name until the new Quorvel.exe is in place, so that a failed
// install leaves `prev` as it was. A failure is not reported: the pending
// executable then waits for the next install to retire it. Before the commit
// `prev.pending` shares its file with Quorvel.exe (a hard link, or a copy
// where a link is refused or would pin a running program), so Quorvel.exe is
// replaced by renaming a complete file over it, or moved aside whole.
void RetireApplication();

// Installs a package pushed over the link: the complete, flushed file at
// `packagePath` is the new executable itself (no container, no decoding). It
// goes through the same commit, so Quorvel.exe is whole at every moment and
// `prev` keeps the replaced one. True on success, with the process's end
// held as CommitStagedApplication says; on failure the package file is gone
// and Quorvel.exe and `prev` are as they were.
bool InstallPushedPackage(const char* packagePath);

// Cleans what an interrupted install left: the staging file and package files
// (but the pushed package's PUSHED_PACKAGE_PATH, which the link is writing)
// are removed, and a replaced executable still pending after the commit
// becomes `prev`. Both installs run it first; exposed for tests.
void FinishInterruptedInstall();

// At the start of a run, before the link can bring a pushed package: what
// FinishInterruptedInstall does to the application, staging file and `prev`,
// and the pushed package a cut push left behind is removed (a push cannot be
// resumed: it is sent again whole). Other package files stay: a complete
// download cut before or during its install is taken back by the download
// of the same version, which then only confirms its last byte.
void CleanUpAtStart();
