/*
 * Installing a package the update server pushed over the link: the received
 * file is the new executable itself (no container, no decompression).
 *
 * It is put in place through the install step's commit, so the folder holds
 * a complete Quorvel.exe at every moment, the old or the new one, and `prev`
 * keeps the replaced one.
 */
#pragma once

// Installs the complete, flushed package file at `packagePath` as
// Quorvel.exe, keeping the replaced executable as `prev`. True on success.
// On failure the package file is gone and Quorvel.exe and `prev` are as they
// were.
bool InstallPushedPackage(const char* packagePath);
