/*
 * The package signing keys of this build: the QUORVEL_PACKAGE_PUBLIC_KEY
 * setting and, during a key rotation, QUORVEL_PACKAGE_NEXT_PUBLIC_KEY,
 * decoded on first use and kept for the life of the process.
 */
#pragma once

#include "package/package_signature.h"

// The build's keys. Off when the settings are empty; Unusable (every package
// refused) when one does not decode to a P-256 key, which the configure step
// already refuses. Safe to call from any thread.
const PackageSigningKey& BuildPackageSigningKey();
