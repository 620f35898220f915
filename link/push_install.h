/*
 * Installing a package the update server pushed over the link: the received
 * file is the new executable itself (no container, no decompression).
 *
 * Crash safety: at every moment the install folder holds a complete
 * Quorvel.exe, the old or the new one. The old executable is copied to `prev`
 * through a staged file (so `prev` too is always whole), and only then is the
 * flushed package renamed over Quorvel.exe, which replaces it in one step.
 */
#pragma once

// Installs the complete, flushed package file at `packagePath` as
// Quorvel.exe, keeping the replaced executable as `prev`. True on success.
// On failure the package file is removed and Quorvel.exe is left as it was.
bool InstallPushedPackage(const char* packagePath);
