/*
 * What the install tests and the install_loop child share: two application
 * versions and their packages, made the same way on both sides.
 */
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "package/lz77.h"
#include "package/package_writer.h"

namespace install_fixture {

// A made-up executable: stretches of random bytes, zero runs and repeats,
// so that its package has both raw and coded blocks.
inline std::vector<uint8_t> Application(uint32_t seed, size_t size) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    switch (random() % 3) {
    case 0:
      for (int k = 0; k < 3000; ++k) bytes.push_back(static_cast<uint8_t>(random()));
      break;
    case 1: bytes.insert(bytes.end(), 2000, 0); break;
    default: {
      size_t from = bytes.empty() ? 0 : random() % bytes.size();
      size_t count = std::min<size_t>(bytes.size() - from, 5000);
      std::vector<uint8_t> copy(bytes.begin() + from, bytes.begin() + from + count);
      bytes.insert(bytes.end(), copy.begin(), copy.end());
    }
    }
  }
  bytes.resize(size);
  return bytes;
}

inline std::vector<uint8_t> Package(const std::vector<uint8_t>& application) {
  CCompressLZ77 codec;
  std::vector<uint8_t> package;
  PackApplication(codec, application.data(), application.size(), package);
  return package;
}

inline std::vector<uint8_t> VersionA() { return Application(1, 300000); }
inline std::vector<uint8_t> VersionB() { return Application(2, 200001); }

}  // namespace install_fixture
