/*
 * quorvel-pack keygen | sign | verify in a build without the vendor's
 * signing library (the Windows build: libcrypto is a Linux library here).
 * Packing and unpacking work the same in every build; signatures are made
 * and checked with the Linux build of the tool, which writes and reads the
 * vendor's key files.
 */
#include <cstdio>

#include "pack_signing_commands.h"

namespace {

int Unavailable(const char* command) {
  std::fprintf(stderr, "quorvel-pack: %s is not in this build; use the Linux build of quorvel-pack\n",
               command);
  return 1;
}

}  // namespace

int KeygenCommand(const std::string& /*privateKeyPath*/) { return Unavailable("keygen"); }

int SignCommand(const std::string& /*packagePath*/, const std::string& /*version*/,
                const std::string& /*privateKeyPath*/, const std::string& /*signaturePath*/) {
  return Unavailable("sign");
}

int VerifyCommand(const std::string& /*packagePath*/, const std::string& /*version*/,
                  const std::string& /*publicKey*/, const std::string& /*signaturePath*/) {
  return Unavailable("verify");
}
