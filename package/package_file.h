/*
 * The package container: the new Quorvel.exe cut into blocks of at most 65536
 * bytes, each behind a 4-byte header and stored raw or LZ77-coded. No file
 * header, trailer or checksum: blocks follow one another to the end.
 *
 * The reader trusts nothing: every block must fit in the bytes left, a coded
 * block must decode to exactly its length, and nothing is decoded beyond the
 * bytes read. Memory stays at two fixed block buffers whatever the size.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

// Block header: unpackedLength (0 stands for 65536) and storedLength, both
// little-endian 16-bit. Equal field values mean a raw block of the unpacked
// length; otherwise storedLength coded bytes follow.
inline constexpr uint32_t BLOCK_HEADER_SIZE = 4;
inline constexpr uint32_t PACKAGE_BLOCK_SIZE = 65536;

struct BlockHeader {
  uint16_t unpackedLength;
  uint16_t storedLength;
};

// Results of UnpackPackage.
inline constexpr int UNPACK_OK = 0;
inline constexpr int UNPACK_BAD_PACKAGE = -1;     // empty, truncated, inconsistent, unreadable
inline constexpr int UNPACK_CANNOT_WRITE = -2;    // the output cannot be created, written or flushed
inline constexpr int UNPACK_DECODE_FAILED = -3;   // a coded block does not decode ("Decompress error")

// The package file being unpacked: opened by the caller, closed by UnpackPackage.
extern platform::File packageFile;

// Unpacks the package open in `packageFile` into a new file `outputPath`
// (created or truncated), flushed to the device when the result is UNPACK_OK.
// Both files are closed in every case; on failure the output may hold part
// of the package and is the caller's to remove. A coded block that fails to
// decode also writes the line "Decompress error" to standard output.
int UnpackPackage(const std::string& outputPath);
