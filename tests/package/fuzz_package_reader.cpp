/*
 * The package reader refuses or unpacks any file without reading or writing
 * out of bounds, and an unpacked file never holds more than the package's
 * blocks can yield.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "package/package_file.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = fuzz_scratch::Folder("package");
  const std::string packagePath = folder + "/1.0.0.BIN";
  const std::string outputPath = folder + "/out";
  if (!platform::ReplaceFileAtomically(packagePath, data, size) ||
      !packageFile.Open(packagePath, platform::File::Mode::Read)) {
    std::abort();
  }
  int result = UnpackPackage(outputPath);
  if (result != UNPACK_OK && result != UNPACK_BAD_PACKAGE && result != UNPACK_DECODE_FAILED) {
    std::abort();
  }
  if (result == UNPACK_OK) {
    platform::File output;
    // Each block of at least 5 package bytes yields at most 65536 bytes.
    if (!output.Open(outputPath, platform::File::Mode::Read) ||
        static_cast<uint64_t>(output.Size()) > (size / 5 + 1) * 65536ull) {
      std::abort();
    }
  }
  return 0;
}
