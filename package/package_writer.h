/*
 * Writing package files (the vendor's side; the updater only reads them):
 * the application cut into blocks of 65536 bytes, the last one shorter, each
 * coded with the package codec or stored raw when coding does not pay.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LZ77;

// Appends the package form of `size` bytes at `application` to `package`.
// An empty application gives no blocks (the reader refuses an empty package).
void PackApplication(LZ77& codec, const uint8_t* application, size_t size,
                     std::vector<uint8_t>& package);
