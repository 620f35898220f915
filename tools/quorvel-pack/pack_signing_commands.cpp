/*
 * quorvel-pack keygen | protect-key | sign | verify | sign-delta |
 * verify-delta: the vendor's package and delta signatures. PASSPHRASE is
 * --passphrase-file FILE or --passphrase-fd N (passphrase_source.h),
 * anywhere on the command line.
 *
 *   keygen PASSPHRASE PRIVATE_KEY_FILE
 *                                 makes a P-256 key pair, writes the private key
 *                                 (PKCS#8 PEM encrypted under the passphrase,
 *                                 owner-only, never over an existing file) and
 *                                 prints the public key's setting value
 *   protect-key PASSPHRASE UNENCRYPTED_KEY_FILE NEW_KEY_FILE
 *                                 writes an unencrypted key file's key again,
 *                                 encrypted, into a new file; prints its public key
 *   sign [PASSPHRASE] PACKAGE VERSION PRIVATE_KEY_FILE SIGNATURE_FILE
 *                                 writes the 64-byte signature of PACKAGE as VERSION
 *   verify PACKAGE VERSION PUBLIC_KEY SIGNATURE_FILE
 *                                 exit 0 only when it verifies, checked by the
 *                                 updater's own VerifyPackageSignature
 *   sign-delta [PASSPHRASE] DELTA PRIVATE_KEY_FILE SIGNATURE_FILE
 *   verify-delta DELTA PUBLIC_KEY SIGNATURE_FILE
 *                                 the same for a delta (delta_signing_commands.cpp)
 *
 * An unencrypted key file still signs, with a warning on every use
 * (ReadKeyForSigning).
 *
 * VERSION is major.minor.patch in decimal, without signs or leading zeros,
 * exactly as the statement spells it. PUBLIC_KEY is a setting value of
 * QUORVEL_PACKAGE_PUBLIC_KEY. Nothing here prints or logs a private key or
 * a passphrase.
 */
#include "pack_signing_commands.h"

#include "delta_signing_commands.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "package/package_signature.h"
#include "platform/crypto.h"
#include "passphrase_source.h"
#include "platform/files.h"
#include "signature_inputs.h"
#include "signing_key.h"
#include "version_text.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int Fail(const std::string& message) {
  std::fprintf(stderr, "quorvel-pack: %s\n", message.c_str());
  return EXIT_FAILED;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "quorvel-pack: %s\n", message.c_str());
  return EXIT_USAGE;
}

int BadVersion(const std::string& text) {
  return Fail("VERSION must be major.minor.patch in decimal (like 1.2.4), not '" + text + "'");
}

// The passphrase for a new key file: required, and not too short to guess.
bool NewKeyPassphrase(const PassphraseSource& source, Passphrase& passphrase, std::string& error) {
  if (!ReadPassphrase(source, passphrase, error)) return false;
  if (passphrase.Text().size() < SHORTEST_NEW_PASSPHRASE) {
    error = "a key file's passphrase must be at least " + std::to_string(SHORTEST_NEW_PASSPHRASE) +
            " characters";
    return false;
  }
  return true;
}

// Writes `key` encrypted into `privateKeyPath` and prints its public key.
int WriteKeyAndPrintPublicKey(const SigningKey& key, const std::string& privateKeyPath,
                              const Passphrase& passphrase) {
  std::vector<uint8_t> publicKey = key.PublicKeyDer();
  if (publicKey.empty()) return Fail("cannot encode the public key");
  std::string error;
  if (!key.WriteProtectedPemFile(privateKeyPath, passphrase, error)) return Fail(error);
  std::printf("%s\n", platform::Base64Encode(publicKey.data(), publicKey.size()).c_str());
  return 0;
}

int KeygenCommand(const std::string& privateKeyPath, const PassphraseSource& source) {
  Passphrase passphrase;
  std::string error;
  if (!NewKeyPassphrase(source, passphrase, error)) return Fail(error);
  SigningKey key;
  if (!key.Generate()) return Fail("cannot make a key pair");
  return WriteKeyAndPrintPublicKey(key, privateKeyPath, passphrase);
}

int ProtectKeyCommand(const std::string& plainKeyPath, const std::string& newKeyPath,
                      const PassphraseSource& source) {
  SigningKey key;
  std::string error;
  if (!key.ReadPemFile(plainKeyPath, nullptr, error)) return Fail(error);
  if (key.WasPassphraseProtected()) return Fail(plainKeyPath + " is passphrase-protected already");
  Passphrase passphrase;
  if (!NewKeyPassphrase(source, passphrase, error)) return Fail(error);
  return WriteKeyAndPrintPublicKey(key, newKeyPath, passphrase);
}

int SignCommand(const std::string& packagePath, const std::string& versionText,
                const std::string& privateKeyPath, const std::string& signaturePath,
                const PassphraseSource& source) {
  VersionTriple version;
  if (!ParseVersion(versionText, version)) return BadVersion(versionText);
  std::string error;
  SigningKey key;
  if (!ReadKeyForSigning(privateKeyPath, source, key, error)) return Fail(error);
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  if (!HashPackageFile(packagePath, digest)) return Fail("cannot read " + packagePath);
  std::string statement = PackageStatement(version, digest);
  uint8_t signature[platform::P256_SIGNATURE_SIZE];
  if (!key.Sign(statement, signature)) return Fail("cannot sign " + packagePath);
  // A signature that the updater would refuse must never reach the bucket.
  std::vector<uint8_t> publicKey = key.PublicKeyDer();
  if (!platform::VerifyP256Signature(publicKey.data(), publicKey.size(),
                                     reinterpret_cast<const uint8_t*>(statement.data()),
                                     statement.size(), signature)) {
    return Fail("the signature made for " + packagePath + " does not verify");
  }
  if (!platform::ReplaceFileAtomically(signaturePath, signature, sizeof signature)) {
    return Fail("cannot write " + signaturePath);
  }
  return 0;
}

int VerifyCommand(const std::string& packagePath, const std::string& versionText,
                  const std::string& publicKeyText, const std::string& signaturePath) {
  VersionTriple version;
  if (!ParseVersion(versionText, version)) return BadVersion(versionText);
  PackageSigningKey key;
  std::vector<uint8_t> signature;
  std::string error;
  if (!ReadVerificationInputs(publicKeyText, signaturePath, key, signature, error)) return Fail(error);
  SignatureCheck check = VerifyPackageSignature(packagePath, version, signature, key);
  if (check != SignatureCheck::Verified) {
    return Fail(packagePath + " as " + versionText + ": " + DescribeSignatureCheck(check));
  }
  return 0;
}

}  // namespace

bool IsSigningCommand(const std::string& command) {
  return command == "keygen" || command == "protect-key" || command == "sign" ||
         command == "verify" || command == "sign-delta" || command == "verify-delta";
}

int RunSigningCommand(const std::string& command, std::vector<std::string> arguments) {
  PassphraseSource source;
  std::string error;
  const bool verifies = command == "verify" || command == "verify-delta";
  if (!verifies && !TakePassphraseOption(arguments, source, error)) return UsageError(error);
  const bool hasPassphrase = source.kind != PassphraseSource::Kind::None;
  const std::vector<std::string>& a = arguments;
  if (command == "keygen" && a.size() == 1) {
    if (!hasPassphrase) return UsageError("keygen needs --passphrase-file FILE or --passphrase-fd N");
    return KeygenCommand(a[0], source);
  }
  if (command == "protect-key" && a.size() == 2) {
    if (!hasPassphrase) return UsageError("protect-key needs --passphrase-file FILE or --passphrase-fd N");
    return ProtectKeyCommand(a[0], a[1], source);
  }
  if (command == "sign" && a.size() == 4) return SignCommand(a[0], a[1], a[2], a[3], source);
  if (command == "verify" && a.size() == 4) return VerifyCommand(a[0], a[1], a[2], a[3]);
  if (command == "sign-delta" && a.size() == 3) return SignDeltaCommand(a[0], a[1], a[2], source);
  if (command == "verify-delta" && a.size() == 3) return VerifyDeltaCommand(a[0], a[1], a[2]);
  return UsageError("wrong arguments for " + command + " (quorvel-pack with none lists them)");
}
