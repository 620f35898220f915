/*
 * The build's package signing key, from the generated build settings. The
 * one file of the signature code that sees the build settings.
 */
#include "package/build_signing_key.h"

#include "build_settings.h"

const PackageSigningKey& BuildPackageSigningKey() {
  // Decoded once; a function-local static is initialised exactly once even
  // when several threads ask at the same time.
  static const PackageSigningKey key =
      DecodePackageSigningKey(build_settings::kPackagePublicKey);
  return key;
}
