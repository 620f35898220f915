/*
 * The checksum the object store keeps for every object and sends with it in
 * the "x-oss-hash-crc64ecma" header, as a decimal number: CRC-64/ECMA-182 in
 * its reflected form, with all ones as the initial value and the final xor
 * (also known as CRC-64/XZ). The nine bytes "123456789" give
 * 0x995DC9BBDF1939FA.
 *
 * It is a guard against damage (a cut-short answer, a kept file hurt by a
 * power cut), not against a forger: that is what package signatures are for.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace oss {

// The name of the header that carries an object's checksum.
inline constexpr char OBJECT_CHECKSUM_HEADER[] = "x-oss-hash-crc64ecma";

// A running checksum over data given in pieces, in order.
class ObjectChecksum {
public:
  void Update(const uint8_t* data, size_t size);
  // The checksum of everything given so far; Update may go on afterwards.
  uint64_t Value() const { return ~state_; }

private:
  uint64_t state_ = ~uint64_t{0};
};

// The checksum a header value states: 1 to 20 decimal digits, nothing else,
// within 64 bits. No value for anything else.
std::optional<uint64_t> ParseObjectChecksum(std::string_view text);

}  // namespace oss
