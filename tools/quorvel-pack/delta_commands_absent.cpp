/*
 * quorvel-pack delta in a build without the generator's libraries (the
 * Windows build: libdivsufsort is a Linux library here). Deltas are made
 * with the Linux build of the tool; apply-delta works in every build.
 */
#include <cstdio>

#include "delta_commands.h"

int MakeDeltaCommand(const std::string& /*oldPath*/, const std::string& /*oldVersion*/,
                     const std::string& /*newPath*/, const std::string& /*newVersion*/,
                     const std::string& /*deltaPath*/) {
  std::fputs("quorvel-pack: delta is not in this build; use the Linux build of quorvel-pack\n", stderr);
  return 1;
}
