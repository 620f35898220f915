/*
 * The package writer (see package_writer.h).
 */
#include "package/package_writer.h"

#include <algorithm>

#include "package/lz77.h"
#include "package/package_file.h"

namespace {

void PutHeader(std::vector<uint8_t>& package, uint32_t unpackedLength, uint32_t storedLength) {
  // 65536 is written as 0 in both fields; a raw block has equal fields.
  package.push_back(static_cast<uint8_t>(unpackedLength));
  package.push_back(static_cast<uint8_t>(unpackedLength >> 8));
  package.push_back(static_cast<uint8_t>(storedLength));
  package.push_back(static_cast<uint8_t>(storedLength >> 8));
}

}  // namespace

void PackApplication(LZ77& codec, const uint8_t* application, size_t size,
                     std::vector<uint8_t>& package) {
  std::vector<uint8_t> coded(PACKAGE_BLOCK_SIZE + LZ77_OUTPUT_SLACK);
  for (size_t at = 0; at < size; at += PACKAGE_BLOCK_SIZE) {
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(PACKAGE_BLOCK_SIZE, size - at));
    std::fill(coded.begin(), coded.end(), 0);
    int32_t codedSize = codec.Compress(application + at, static_cast<int32_t>(length), coded.data());
    if (codedSize > 0) {
      // Coded sizes are below the block length, so never equal to its field.
      PutHeader(package, length, static_cast<uint32_t>(codedSize));
      package.insert(package.end(), coded.begin(), coded.begin() + codedSize);
    } else {
      PutHeader(package, length, length);
      package.insert(package.end(), application + at, application + at + length);
    }
  }
}
