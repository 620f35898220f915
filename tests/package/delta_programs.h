/*
 * Small synthetic executables for the delta tests: functions that call one
 * another (E8 rel32), load through RIP-relative displacements (48 8B 05) and
 * a table of absolute 64-bit pointers to them, behind an x86-64 ELF
 * identification, so that code inserted before a function moves references
 * to it all over the file, as in a real release.
 *
 * A program is a list of functions by id; a function's bytes depend only on
 * its id and on where its references point, so the same function is the
 * same code in two versions wherever it lies.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace delta_programs {

using Bytes = std::vector<uint8_t>;

struct Function {
  uint32_t id;
  uint32_t length;
};

inline uint32_t Mix(uint32_t value) {
  value ^= value >> 16;
  value *= 0x7feb352dU;
  value ^= value >> 15;
  value *= 0x846ca68bU;
  value ^= value >> 16;
  return value;
}

inline void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

// The ids 0 .. count-1 in order, of lengths from 40 to 400 bytes.
inline std::vector<Function> Functions(uint32_t count) {
  std::vector<Function> functions;
  for (uint32_t id = 0; id < count; ++id) functions.push_back({id, 40 + Mix(id) % 360});
  return functions;
}

// The executable of `functions`; each calls, every 24 bytes, a function
// among the ids below `calledIds`, and the pointer table at the end holds
// the start of each of those.
inline Bytes Build(const std::vector<Function>& functions, uint32_t calledIds) {
  constexpr size_t IDENTIFICATION = 64;  // ELF header size
  std::vector<size_t> start(calledIds, 0);
  size_t end = IDENTIFICATION;
  for (const Function& function : functions) {
    if (function.id < calledIds) start[function.id] = end;
    end += function.length;
  }
  end = (end + 7) & ~size_t{7};
  Bytes bytes(end + 8 * size_t{calledIds}, 0);
  const uint8_t elf[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  for (size_t k = 0; k < sizeof elf; ++k) bytes[k] = elf[k];
  bytes[18] = 62;  // x86-64
  size_t at = IDENTIFICATION;
  for (const Function& function : functions) {
    uint32_t state = Mix(function.id + 1);
    for (uint32_t k = 0; k < function.length; ++k) {
      state = Mix(state);
      bytes[at + k] = static_cast<uint8_t>(state);
    }
    for (uint32_t site = 8; site + 12 <= function.length; site += 24) {
      const uint32_t callee = Mix(function.id * 977 + site) % calledIds;
      bytes[at + site] = 0xE8;
      Put32(bytes, at + site + 1, static_cast<uint32_t>(start[callee] - (at + site + 5)));
      const uint32_t datum = Mix(function.id * 31 + site) % calledIds;
      bytes[at + site + 5] = 0x48;
      bytes[at + site + 6] = 0x8B;
      bytes[at + site + 7] = 0x05;
      Put32(bytes, at + site + 8, static_cast<uint32_t>(end + 8 * datum - (at + site + 12)));
    }
    at += function.length;
  }
  for (uint32_t id = 0; id < calledIds; ++id) {
    Put32(bytes, end + 8 * id, static_cast<uint32_t>(start[id]));
  }
  return bytes;
}

// A release of a program of `count` functions: a new function of 700 bytes
// inserted at a third of it (every later function moves), and one byte of
// the function at the middle changed.
struct Release {
  Bytes old;
  Bytes neu;
};

inline Release PointRelease(uint32_t count) {
  std::vector<Function> functions = Functions(count);
  Release release;
  release.old = Build(functions, count);
  functions.insert(functions.begin() + count / 3, Function{count, 700});
  release.neu = Build(functions, count);
  size_t middle = 64;
  for (uint32_t k = 0; k < count / 2 + 1; ++k) middle += functions[k].length;
  release.neu[middle + 3] ^= 0x5A;
  return release;
}

// Bytes that are Mix of their position from `seed` on: no repeats in them.
inline Bytes Noise(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(Mix(seed + static_cast<uint32_t>(k)));
  return bytes;
}

// A release whose new file repeats its own first 4 KiB after the whole old
// file (4.5 MiB): the repeat's source lies further back than the decoder's
// ring holds, so it is read back from the file being written.
inline Release FarRepeat() {
  Release release;
  release.old = Noise(size_t{9} << 19, 1);
  const Bytes head = Noise(4096, 1u << 30);
  release.neu = head;
  release.neu.insert(release.neu.end(), release.old.begin(), release.old.end());
  release.neu.insert(release.neu.end(), head.begin(), head.end());
  return release;
}

}  // namespace delta_programs
