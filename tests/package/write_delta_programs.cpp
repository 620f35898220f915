/*
 * Writes the old and new executable of delta_programs::PointRelease(COUNT),
 * or of delta_programs::FarRepeat() for `far`, to two files, for making the
 * delta fixtures and the fuzz seeds with quorvel-pack delta
 * (tests/package/data/README.md says how).
 *
 *   write_delta_programs COUNT|far OLD NEW
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "delta_programs.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: write_delta_programs COUNT|far OLD NEW\n", stderr);
    return 2;
  }
  const delta_programs::Release release =
      std::string(argv[1]) == "far" ? delta_programs::FarRepeat()
                                    : delta_programs::PointRelease(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)));
  test_support::WriteFileBytes(argv[2], release.old);
  test_support::WriteFileBytes(argv[3], release.neu);
  return 0;
}
