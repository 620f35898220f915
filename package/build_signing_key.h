/*
 * The package signing key of this build: the QUORVEL_PACKAGE_PUBLIC_KEY
 * setting, decoded on first use and kept for the life of the process.
 */
#pragma once

#include "package/package_signature.h"

// The build's key. Off when the setting is empty; Unusable (every package
// refused) when it does not decode to a P-256 key, which the configure step
// already refuses. Safe to call from any thread.
const PackageSigningKey& BuildPackageSigningKey();
