/*
 * The package download: one signed GetObject of the announced package from
 * the object store of the settings' language, streamed to disk and handed to
 * the install step.
 *
 * DownloadPackage runs at most once per process, on the worker thread, while
 * `phase` is UpdateAvailable with an object key, between the client's
 * initialisation and its teardown. Its whole outcome is left in UpdateState:
 *   - installed: downloadedBytes follows the package bytes on disk,
 *     packageSize is the package size, the installed version in the settings
 *     block becomes the announced one, `phase` becomes Finished, the
 *     completion text is shown, and last expectedBytes = downloadedBytes
 *     (which completes the progress bar);
 *   - anything else (no answer, an answer outside 2xx, an empty body, a
 *     transfer cut short, a full disk, a signature that is missing or does
 *     not verify, a package file whose checksum is not the one the store's
 *     answer vouched for, a package that does not install): the
 *     failure text of the language, `phase` stays UpdateAvailable,
 *     downloadedBytes is 0, and Quorvel.exe, prev and the installed version
 *     stay as they were.
 *
 * Before the package is asked for, the delta from the installed version is
 * tried (app/delta_download.h): installed by delta, the outcome is the
 * installed one above with the delta's size in place of the package's; a
 * delta that cannot be used changes nothing, shows nothing, and the package
 * is fetched in the same run.
 *
 * The body goes to disk as it arrives, into the partial download kept beside
 * the package file (app/partial_download.h); memory does not grow with the
 * package. A transfer that breaks off keeps what arrived, and the next run
 * that is told about the same version asks only for the missing bytes
 * ("Range: bytes=N-", "If-Match: <ETag>"). A run makes one request for the
 * package, or two when the object turns out to have changed since the kept bytes came (then
 * they are dropped and the whole object is asked for). Kept bytes that do
 * not make the object the store vouches for (its CRC-64 checksum, kept in the
 * identity, oss/object_checksum.h) are dropped the same way: a power cut or a
 * bad sector never reaches Quorvel.exe. Everything else is
 * left behind by no outcome: a full disk, an answer that contradicts itself
 * or a package that does not install drops the partial as well.
 *
 * With a signing key (PackageSigningKey::ChecksSignatures), the signature
 * object "<key>.sig" is fetched first, whole into 65 bytes at most, and the
 * package file is installed only when the signature verifies over the
 * statement of the announced version (package/package_signature.h). A
 * missing or refused signature object, or one that is not a signature's 64
 * bytes, drops a kept partial and ends the run before the package is asked
 * for; a store that did not answer at all or answered with a 5xx keeps it; a
 * package that does not verify is removed with its partial before anything
 * is installed.
 */
#pragma once

#include "package/package_signature.h"

// Fetches and installs the package named by updateState.objectKey, checked
// against `signingKey` (Off: not checked).
void DownloadPackage(const PackageSigningKey& signingKey);
