/*
 * The build's package signing keys, from the generated build settings. The
 * one file of the signature code that sees the build settings.
 */
#include "package/build_signing_key.h"

#include "build_settings.h"

namespace {

// The dev build compiles this file twice; the second copy, for the updater
// that shows what a build without a key does, has the setting empty.
#ifdef QUORVEL_PACKAGE_KEY_EMPTY
constexpr const char* PACKAGE_PUBLIC_KEY = "";
constexpr const char* PACKAGE_NEXT_PUBLIC_KEY = "";
#else
constexpr const char* PACKAGE_PUBLIC_KEY = build_settings::kPackagePublicKey;
constexpr const char* PACKAGE_NEXT_PUBLIC_KEY = build_settings::kPackageNextPublicKey;
#endif

}  // namespace

const PackageSigningKey& BuildPackageSigningKey() {
  // Decoded once; a function-local static is initialised exactly once even
  // when several threads ask at the same time.
  // Read through volatile pointers, so the optimiser cannot fold the texts
  // into the code: each key stays whole in the binary, where the vendor
  // checks which keys a shipped build trusts (`strings Update.exe`).
  static const char* volatile current = PACKAGE_PUBLIC_KEY;
  static const char* volatile next = PACKAGE_NEXT_PUBLIC_KEY;
  static const PackageSigningKey key = DecodePackageSigningKey(current, next);
  return key;
}
