/*
 * The fast encoder gives exactly the bits of the encoder as written, and
 * what it codes decodes back to the input.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/lz77.h"
#include "reference_lz77.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CCompressLZ77 codec;
  static reference_lz77::Encoder reference;
  if (size > static_cast<size_t>(LZ77_MAX_BLOCK)) {
    return 0;
  }
  int32_t length = static_cast<int32_t>(size);
  std::vector<uint8_t> fast(size + LZ77_OUTPUT_SLACK, 0);
  std::vector<uint8_t> expected(size + LZ77_OUTPUT_SLACK, 0);
  int32_t fastResult = codec.Compress(data, length, fast.data());
  int32_t expectedResult = reference.Compress(data, length, expected.data());
  if (fastResult != expectedResult ||
      (fastResult > 0 && std::memcmp(fast.data(), expected.data(), static_cast<size_t>(fastResult)) != 0)) {
    std::abort();
  }
  if (fastResult > 0) {
    std::vector<uint8_t> back(size);
    if (codec.Decompress(back.data(), length, fast.data(), fastResult) != 1 ||
        std::memcmp(back.data(), data, size) != 0) {
      std::abort();
    }
  }
  return 0;
}
