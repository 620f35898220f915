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
 * next install cleans or finishes what it finds.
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
// replaced executable; false when anything failed, and then Quorvel.exe and prev are as they were.
// Only when the very last rename fails after the commit does the replaced
// executable stay under PENDING_PREVIOUS_PATH until the next install moves it
// to `prev`. Writes "Decompress error" to standard output when a coded block
// fails to decode. Does not touch the settings block.
bool InstallPackage(const uint8_t* package, uint32_t packageSize, const VersionTriple& version);

// Puts the complete, flushed executable at APPLICATION_STAGING_PATH in place:
// it becomes Quorvel.exe (runnable), and `prev` holds the replaced one. The
// rename over Quorvel.exe is the one commit point. False when the new
// executable could not be put in place; then the staging file is gone and
// Quorvel.exe and `prev` are as they were. Shared by the download's install
// and the pushed package of the link.
bool CommitStagedApplication();

// Retires the replaced executable: the one kept under PENDING_PREVIOUS_PATH
// becomes `prev`, replacing the old `prev` in one rename. It is kept under the
// pending name until the new Quorvel.exe is in place, so that a failed
// install leaves `prev` as it was. A failure is not reported: the pending
// executable then waits for the next install to retire it. Before the commit
// `prev.pending` shares its file with Quorvel.exe (a hard link), so
// Quorvel.exe is only ever replaced by renaming a complete file over it.
void RetireApplication();

// Installs a package pushed over the link: the complete, flushed file at
// `packagePath` is the new executable itself (no container, no decoding). It
// goes through the same commit, so Quorvel.exe is whole at every moment and
// `prev` keeps the replaced one. True on success; on failure the package file
// is gone and Quorvel.exe and `prev` are as they were.
bool InstallPushedPackage(const char* packagePath);

// Cleans what an interrupted install left: the staging file and package files
// (but the pushed package's PUSHED_PACKAGE_PATH, which the link is writing)
// are removed, and a replaced executable still pending after the commit
// becomes `prev`. Both installs run it first; exposed for tests.
void FinishInterruptedInstall();
