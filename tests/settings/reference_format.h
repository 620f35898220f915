/*
 * An independent reader and writer of the stored settings format, built only
 * from the format's description, the key prefix and OpenSSL's AES: what any
 * other program that shares config.cfg with the updater would do. The tests
 * check the updater's files against it in both directions.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace reference_format {

struct Stored {
  std::vector<uint8_t> plaintext;
  uint32_t words[5];   // the unmasked trailer words N, 256, Q, R, T
  int32_t seed;
};

// The next value of the minimal standard generator, 16807 × s mod (2^31 − 1),
// for seeds 1 to 2^31 − 2.
int32_t Next(int32_t state);

// The stored form of `plaintext` under `seed` (1 to 2^31 − 2).
std::vector<uint8_t> Encode(const std::vector<uint8_t>& plaintext, int32_t seed,
                            const std::string& keyPrefix);

// The plaintext and trailer of a stored form; nothing when it does not decode.
std::optional<Stored> Decode(const std::vector<uint8_t>& file, const std::string& keyPrefix);

}  // namespace reference_format
