/*
 * quorvel-object-checksum FILE: prints the object store's checksum of FILE
 * (CRC-64/ECMA-182 as in x-oss-hash-crc64ecma, oss/object_checksum.h) as a
 * decimal number. The local object store (a Python program) runs it to send
 * that header as the real store does, at the speed of compiled code.
 */
#include <cstdio>
#include <vector>

#include "oss/object_checksum.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvel-object-checksum FILE\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<uint8_t> piece(1 << 20);
  oss::ObjectChecksum checksum;
  size_t read = 0;
  while ((read = std::fread(piece.data(), 1, piece.size(), file)) > 0) {
    checksum.Update(piece.data(), read);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "%s: read error\n", argv[1]);
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(checksum.Value()));
  return 0;
}
