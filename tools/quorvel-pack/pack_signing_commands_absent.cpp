/*
 * quorvel-pack keygen | protect-key | sign | verify | sign-delta | verify-delta
 * in a build without the vendor's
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

bool IsSigningCommand(const std::string& command) {
  return command == "keygen" || command == "protect-key" || command == "sign" ||
         command == "verify" || command == "sign-delta" || command == "verify-delta";
}

int RunSigningCommand(const std::string& command, std::vector<std::string> /*arguments*/) {
  return Unavailable(command.c_str());
}
