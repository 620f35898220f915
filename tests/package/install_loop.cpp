/*
 * Installs the package in file A, then the one in file B, then A... forever
 * in the working directory, so that a test can kill it (SIGKILL) at any
 * moment and look at what is left. Prints "ready" once both are read.
 *   install_loop PACKAGE_A PACKAGE_B
 */
#include <cstdio>
#include <vector>

#include "package/install.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  std::vector<uint8_t> packages[2];
  if (argc != 3 || !platform::ReadWholeFile(argv[1], packages[0], 1u << 26) ||
      !platform::ReadWholeFile(argv[2], packages[1], 1u << 26)) {
    std::fputs("usage: install_loop PACKAGE_A PACKAGE_B\n", stderr);
    return 2;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (uint32_t round = 0;; ++round) {
    const std::vector<uint8_t>& package = packages[round % 2];
    if (!InstallPackage(package.data(), static_cast<uint32_t>(package.size()),
                        VersionTriple{1, 0, round % 2})) {
      return 1;
    }
  }
}
