/*
 * quorvel-pack sign-delta | verify-delta in a build without the vendor's
 * signing library (the Windows build: libcrypto is a Linux library here).
 * Delta signatures are made and checked with the Linux build of the tool,
 * like package signatures.
 */
#include <cstdio>

#include "delta_signing_commands.h"

namespace {

int Unavailable(const char* command) {
  std::fprintf(stderr, "quorvel-pack: %s is not in this build; use the Linux build of quorvel-pack\n",
               command);
  return 1;
}

}  // namespace

int SignDeltaCommand(const std::string& /*deltaPath*/, const std::string& /*privateKeyPath*/,
                     const std::string& /*signaturePath*/) {
  return Unavailable("sign-delta");
}

int VerifyDeltaCommand(const std::string& /*deltaPath*/, const std::string& /*publicKey*/,
                       const std::string& /*signaturePath*/) {
  return Unavailable("verify-delta");
}
