/*
 * The package reader (see package_file.h). Each block is read, checked,
 * decoded and written before the next is read, through two process-wide
 * buffers that serve one unpack at a time.
 */
#include "package/package_file.h"

#include <cstdio>

#include "package/lz77.h"

platform::File packageFile;

namespace {

uint8_t outputBlock[PACKAGE_BLOCK_SIZE];
uint8_t inputBlock[PACKAGE_BLOCK_SIZE - 1]; // a coded block has at most 65535 stored bytes

BlockHeader ParseHeader(const uint8_t bytes[BLOCK_HEADER_SIZE]) {
  return BlockHeader{static_cast<uint16_t>(bytes[0] | bytes[1] << 8),
                     static_cast<uint16_t>(bytes[2] | bytes[3] << 8)};
}

// Reads one block from `packageFile` into outputBlock; `remaining` counts the
// package bytes not yet read. Returns UNPACK_OK with the block's length in
// `produced`.
int ReadBlock(uint64_t& remaining, uint32_t& produced) {
  uint8_t headerBytes[BLOCK_HEADER_SIZE];
  if (remaining < BLOCK_HEADER_SIZE || !packageFile.ReadExactly(headerBytes, sizeof headerBytes)) {
    return UNPACK_BAD_PACKAGE;
  }
  remaining -= BLOCK_HEADER_SIZE;
  BlockHeader header = ParseHeader(headerBytes);
  uint32_t length = header.unpackedLength == 0 ? PACKAGE_BLOCK_SIZE : header.unpackedLength;
  if (header.storedLength == header.unpackedLength) {
    if (remaining < length || !packageFile.ReadExactly(outputBlock, length)) {
      return UNPACK_BAD_PACKAGE;
    }
    remaining -= length;
    produced = length;
    return UNPACK_OK;
  }
  // A coded block needs coded bytes: storedLength 0 with another unpacked
  // length names none.
  uint32_t stored = header.storedLength;
  if (stored == 0 || remaining < stored || !packageFile.ReadExactly(inputBlock, stored)) {
    return UNPACK_BAD_PACKAGE;
  }
  remaining -= stored;
  if (packageCodec.Decompress(outputBlock, static_cast<int32_t>(length), inputBlock,
                              static_cast<int32_t>(stored)) == 0) {
    std::fputs("Decompress error\n", stdout);
    std::fflush(stdout);
    return UNPACK_DECODE_FAILED;
  }
  produced = length;
  return UNPACK_OK;
}

int CopyBlocks(platform::File& output) {
  int64_t size = packageFile.Size();
  if (size <= 0) {
    return UNPACK_BAD_PACKAGE; // unreadable, or an empty package: never an empty Quorvel.exe
  }
  uint64_t remaining = static_cast<uint64_t>(size);
  while (remaining > 0) {
    uint32_t produced = 0;
    int result = ReadBlock(remaining, produced);
    if (result != UNPACK_OK) {
      return result;
    }
    if (!output.WriteAll(outputBlock, produced)) {
      return UNPACK_CANNOT_WRITE;
    }
  }
  return output.Sync() ? UNPACK_OK : UNPACK_CANNOT_WRITE;
}

}  // namespace

int UnpackPackage(const std::string& outputPath) {
  platform::File output;
  if (!output.Open(outputPath, platform::File::Mode::CreateWrite)) {
    packageFile.Close();
    return UNPACK_CANNOT_WRITE;
  }
  int result = CopyBlocks(output);
  packageFile.Close();
  if (!output.Close() && result == UNPACK_OK) {
    result = UNPACK_CANNOT_WRITE;
  }
  return result;
}
