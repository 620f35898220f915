/*
 * The statement a package signature covers, the package's digest, and the
 * check that decides whether a downloaded package may be installed.
 *
 * The signature and the key are outside data: their sizes are checked here
 * before anything is read, and the system's library refuses the rest.
 */
#include "package/package_signature.h"

#include <cstring>
#include <utility>

#include "platform/files.h"

namespace {

// Verified when every key is a P-256 key and the signature has a signature's
// length; otherwise why not.
SignatureCheck CheckSignatureForm(std::span<const uint8_t> signature, const PackageSigningKey& keys) {
  if (keys.state != PackageSigningKey::State::On || keys.publicKeysDer.empty()) {
    return SignatureCheck::BadKey;
  }
  for (const std::vector<uint8_t>& key : keys.publicKeysDer) {
    if (!platform::IsP256PublicKey(key.data(), key.size())) return SignatureCheck::BadKey;
  }
  if (signature.empty()) return SignatureCheck::NoSignature;
  if (signature.size() < platform::P256_SIGNATURE_SIZE) return SignatureCheck::ShortSignature;
  if (signature.size() > platform::P256_SIGNATURE_SIZE) return SignatureCheck::LongSignature;
  return SignatureCheck::Verified;
}

// Hashes exactly `expectedSize` bytes of `file` in fixed pieces; false when
// the file ends early or holds more (it changed while we read it).
bool HashOpenFile(platform::File& file, uint64_t expectedSize, platform::Sha256& hash) {
  std::vector<uint8_t> piece(PACKAGE_HASH_PIECE_SIZE);
  uint64_t done = 0;
  while (done < expectedSize) {
    uint64_t left = expectedSize - done;
    size_t wanted = left < piece.size() ? static_cast<size_t>(left) : piece.size();
    int64_t got = file.Read(piece.data(), wanted);
    if (got <= 0) return false;  // error, or shorter than its size said
    hash.Update(piece.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  uint8_t extra = 0;
  return file.Read(&extra, 1) == 0;
}

}  // namespace

std::string PackageStatement(const VersionTriple& version,
                             const uint8_t (&packageDigest)[platform::SHA256_DIGEST_SIZE]) {
  std::string statement = PACKAGE_STATEMENT_TAG;
  statement += '\n';
  statement += std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
               std::to_string(version.patch) + '\n';
  statement += LowerHexDigest(packageDigest);
  statement += '\n';
  return statement;
}

bool HashPackageFile(const std::string& path, uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]) {
  std::memset(digest, 0, sizeof digest);
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return false;
  int64_t size = file.Size();
  platform::Sha256 hash;
  bool read = size >= 0 && HashOpenFile(file, static_cast<uint64_t>(size), hash);
  file.Close();
  if (!read) return false;
  return hash.Finish(digest);  // clears `digest` itself when it fails
}

std::string LowerHexDigest(const uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(sizeof digest * 2);
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

const char* DescribeSignatureCheck(SignatureCheck check) {
  static_assert(platform::P256_SIGNATURE_SIZE == 64, "the texts below say 64 bytes");
  switch (check) {
  case SignatureCheck::Verified: return "the signature verifies";
  case SignatureCheck::NoSignature: return "the signature is empty";
  case SignatureCheck::ShortSignature: return "the signature is shorter than 64 bytes";
  case SignatureCheck::LongSignature: return "the signature is longer than 64 bytes";
  case SignatureCheck::PackageUnreadable: return "the package cannot be read";
  case SignatureCheck::BadSignature: return "the signature does not verify";
  case SignatureCheck::BadKey: return "the public key is not a P-256 key";
  }
  return "unknown signature check";
}

SignatureCheck VerifyStatementSignature(std::string_view statement,
                                        std::span<const uint8_t> signature,
                                        const PackageSigningKey& keys) {
  SignatureCheck form = CheckSignatureForm(signature, keys);
  if (form != SignatureCheck::Verified) return form;
  uint8_t rs[platform::P256_SIGNATURE_SIZE];
  std::memcpy(rs, signature.data(), sizeof rs);  // size checked above
  const auto* message = reinterpret_cast<const uint8_t*>(statement.data());
  for (const std::vector<uint8_t>& key : keys.publicKeysDer) {
    if (platform::VerifyP256Signature(key.data(), key.size(), message, statement.size(), rs)) {
      return SignatureCheck::Verified;
    }
  }
  return SignatureCheck::BadSignature;
}

SignatureCheck VerifyPackageSignature(const std::string& packagePath, const VersionTriple& version,
                                      std::span<const uint8_t> signature,
                                      const PackageSigningKey& keys) {
  // The keys and the signature's form first, before the package is read.
  SignatureCheck form = CheckSignatureForm(signature, keys);
  if (form != SignatureCheck::Verified) return form;
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  if (!HashPackageFile(packagePath, digest)) return SignatureCheck::PackageUnreadable;
  return VerifyStatementSignature(PackageStatement(version, digest), signature, keys);
}

PackageSigningKey TrustPublicKeys(std::vector<std::vector<uint8_t>> publicKeysDer) {
  PackageSigningKey keys;
  if (publicKeysDer.empty()) return keys;
  keys.state = PackageSigningKey::State::Unusable;
  if (publicKeysDer.size() > MAX_PACKAGE_SIGNING_KEYS) return keys;
  for (const std::vector<uint8_t>& key : publicKeysDer) {
    if (!platform::IsP256PublicKey(key.data(), key.size())) return keys;
  }
  keys.state = PackageSigningKey::State::On;
  keys.publicKeysDer = std::move(publicKeysDer);
  return keys;
}

PackageSigningKey DecodePackageSigningKey(const std::string& current, const std::string& next) {
  PackageSigningKey unusable;
  unusable.state = PackageSigningKey::State::Unusable;
  if (current.empty()) return next.empty() ? PackageSigningKey{} : unusable;
  std::vector<std::vector<uint8_t>> keys;
  for (const std::string* setting : {&current, &next}) {
    if (setting->empty()) continue;
    std::string der;
    if (!platform::Base64Decode(*setting, der)) return unusable;
    keys.emplace_back(der.begin(), der.end());
  }
  return TrustPublicKeys(std::move(keys));
}
