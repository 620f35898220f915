/*
 * VerifyPackageSignature takes any signature object and any key without
 * reading or writing out of bounds, and sorts them as its header says: a
 * key that is not P-256 first, then the signature's length.
 *
 * Input: one byte n, then n bytes of key (fewer if the input ends), then the
 * signature object. The package and its version are fixed; the seeds hold a
 * key and a signature that verify for them.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "package/package_signature.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace {

constexpr char kPackage[] = "quorvel fuzz package\n";
constexpr VersionTriple kVersion = {1, 2, 4};

const std::string& PackagePath() {
  static const std::string path = [] {
    std::string file = fuzz_scratch::Folder("signature") + "/1.2.4.BIN";
    if (!platform::ReplaceFileAtomically(file, kPackage, sizeof kPackage - 1)) std::abort();
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t keySize = std::min<size_t>(data[0], size - 1);
  std::span<const uint8_t> key(data + 1, keySize);
  std::span<const uint8_t> signature(data + 1 + keySize, size - 1 - keySize);

  SignatureCheck check = VerifyPackageSignature(PackagePath(), kVersion, signature,
                                                TrustPublicKeys({{key.begin(), key.end()}}));
  SignatureCheck expected = check;  // for a 64-byte signature under a good key
  if (!platform::IsP256PublicKey(key.data(), key.size())) {
    expected = SignatureCheck::BadKey;
  } else if (signature.empty()) {
    expected = SignatureCheck::NoSignature;
  } else if (signature.size() < platform::P256_SIGNATURE_SIZE) {
    expected = SignatureCheck::ShortSignature;
  } else if (signature.size() > platform::P256_SIGNATURE_SIZE) {
    expected = SignatureCheck::LongSignature;
  } else if (check != SignatureCheck::Verified && check != SignatureCheck::BadSignature) {
    std::abort();  // the package is always readable
  }
  if (check != expected) std::abort();
  return 0;
}
