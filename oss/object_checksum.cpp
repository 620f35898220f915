/*
 * The object store's CRC-64 (see object_checksum.h), one table lookup per
 * byte: at several hundred megabytes a second it costs a package download
 * far less than the network does.
 */
#include "oss/object_checksum.h"

#include <array>

namespace oss {

namespace {

// ECMA-182's polynomial 0x42F0E1EBA9EA3693, bit-reversed for the reflected form.
constexpr uint64_t REFLECTED_POLYNOMIAL = 0xC96C5795D7870F42;
// 2^64 - 1 = 18446744073709551615 has 20 digits.
constexpr size_t MAX_CHECKSUM_DIGITS = 20;

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t byte = 0; byte < 256; ++byte) {
    uint64_t value = byte;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) != 0 ? (value >> 1) ^ REFLECTED_POLYNOMIAL : value >> 1;
    }
    table[byte] = value;
  }
  return table;
}

constexpr std::array<uint64_t, 256> TABLE = MakeTable();

}  // namespace

void ObjectChecksum::Update(const uint8_t* data, size_t size) {
  uint64_t state = state_;
  for (size_t i = 0; i < size; ++i) {
    state = TABLE[(state ^ data[i]) & 0xFF] ^ (state >> 8);
  }
  state_ = state;
}

std::optional<uint64_t> ParseObjectChecksum(std::string_view text) {
  if (text.empty() || text.size() > MAX_CHECKSUM_DIGITS) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;  // past 64 bits
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace oss
