/*
 * The delta update: when the store holds a delta from the installed version
 * to the announced one, and it applies to the Quorvel.exe on disk, only the
 * delta is downloaded (a few percent of the package) and the new executable
 * is rebuilt from the old one beside it.
 *
 * InstallByDelta runs inside the package download, on the worker thread,
 * before the package is asked for. Its order, and what stops it:
 *   1. no delta is tried for a fresh install (version 0.0.0), without a
 *      Quorvel.exe, or when a delta for this version failed before (the
 *      marker below);
 *   2. with a signing key, the delta's signature object, first;
 *   3. the delta, streamed to disk and resumed on the next run like the
 *      package (app/object_fetch.h), under its own work names; as soon as
 *      its header is in, a delta whose versions, old size or old SHA-256 are
 *      not this install's is abandoned, before the rest of it is fetched;
 *      the whole is checked against the store's CRC-64;
 *   4. with a signing key, the signature over the delta statement
 *      (package/signed_delta.h) of the header's versions and hashes and the
 *      delta's own SHA-256;
 *   5. applied into the staging file (ApplyDelta checks the result's size and
 *      SHA-256 against the signed header);
 *   6. committed as a package is (CommitStagedApplication): `prev` keeps the
 *      old executable.
 * Any failure leaves Quorvel.exe, prev and the installed version as they
 * were, shows nothing, and hands the run back to the whole package in the
 * same run, with the window's byte counts back at the package's. A store
 * that does not answer (or fails for the moment) keeps what came of the
 * delta for the next run. A store that refuses the delta or its signature
 * (4xx: none there, or no access) leaves nothing behind: an install whose
 * version has no delta keeps nothing more on disk than before deltas
 * existed. Every other failure (a signature that does not verify or is not
 * of a signature's form, another base, a truncated
 * or corrupt delta, a wrong result, a full disk) drops it and leaves the
 * marker, so that this delta is never fetched again: no run loops on a
 * delta that cannot work.
 *
 * Work names, beside the package file ./M.m.p.BIN of the announced version,
 * for the delta from the installed version M0.m0.p0:
 *   ./M.m.p.BIN.from-M0.m0.p0               the complete delta, until applied
 *   ./M.m.p.BIN.from-M0.m0.p0.part(.id)     its kept partial download
 *   ./M.m.p.BIN.from-M0.m0.p0.failed        the marker: an empty file
 * removed with the package's when another version is announced, and all
 * of them once an install succeeds (DiscardKeptDownloadsExcept).
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/version.h"
#include "oss/oss_client.h"
#include "package/package_signature.h"

// What a delta update needs to know of the run.
struct DeltaRun {
  const oss_request_options_t* options = nullptr;
  const char* bucket = "";
  const char* packageKey = "";   // the announced version's package key, "1/2.4.BIN"
  VersionTriple installed;       // the settings' version, which Quorvel.exe is
  VersionTriple announced;
  const PackageSigningKey* signingKey = nullptr;
};

// 1.2.4 from 1.2.3 -> "./1.2.4.BIN.from-1.2.3"; the marker is that name
// followed by DELTA_FAILED_SUFFIX (app/partial_download.h).
std::string DeltaFileName(const VersionTriple& announced, const VersionTriple& installed);

// Steps 1 to 6. True when the new Quorvel.exe is committed (the process's
// end held as CommitStagedApplication says) and no delta work file is left;
// `deltaBytes` is then the delta's size. False when no delta was used:
// nothing is installed, the window's byte counts are the package's again
// (downloadedBytes 0), and the whole package is the caller's to fetch.
bool InstallByDelta(const DeltaRun& run, uint64_t& deltaBytes);
