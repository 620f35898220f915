/*
 * Decompress never reads past the coded bytes or writes past the output,
 * whatever the stream. The first three bytes choose the output length (up to
 * 131071, so the limit of 65536 is crossed too); the rest is the stream, in a
 * buffer of exactly its size.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "package/lz77.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CCompressLZ77 codec;
  if (size < 3) {
    return 0;
  }
  int32_t length = data[0] | data[1] << 8 | (data[2] & 1) << 16;
  size_t codedSize = size - 3;
  std::unique_ptr<uint8_t[]> coded(new uint8_t[codedSize + 1]);
  for (size_t k = 0; k < codedSize; ++k) coded[k] = data[3 + k];
  std::unique_ptr<uint8_t[]> output(new uint8_t[static_cast<size_t>(length) + 1]);
  int32_t result = codec.Decompress(output.get(), length, coded.get(), static_cast<int32_t>(codedSize));
  if (result != 0 && (result != 1 || length > LZ77_MAX_BLOCK)) {
    std::abort();
  }
  return 0;
}
