/*
 * Installs version A, then B, then A... forever in the working directory, so
 * that a test can kill it (SIGKILL) at any moment and look at what is left.
 * Prints "ready" once the packages are made.
 */
#include <cstdio>

#include "install_fixture.h"
#include "package/install.h"

int main() {
  const std::vector<uint8_t> packages[2] = {install_fixture::Package(install_fixture::VersionA()),
                                            install_fixture::Package(install_fixture::VersionB())};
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
