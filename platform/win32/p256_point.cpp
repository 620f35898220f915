/*
 * The P-256 curve equation (see p256_point.h), on 256-bit numbers held as
 * eight 32-bit words, least significant first. Products are reduced bit by
 * bit: a few hundred steps, once per key, where speed does not matter and
 * plainness does.
 */
#include "platform/win32/p256_point.h"

#include <array>

namespace platform::win32 {

namespace {

constexpr int WORDS = 8;
using Number = std::array<uint32_t, WORDS>;

// The field's prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 and the curve's b.
constexpr Number PRIME = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
                          0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};
constexpr Number B = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                      0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};

Number FromBigEndian(const uint8_t (&bytes)[P256_COORDINATE_SIZE]) {
  Number number{};
  for (int i = 0; i < P256_COORDINATE_SIZE; ++i) {
    number[(P256_COORDINATE_SIZE - 1 - i) / 4] |= uint32_t{bytes[i]} << (8 * ((P256_COORDINATE_SIZE - 1 - i) % 4));
  }
  return number;
}

bool Below(const Number& a, const Number& b) {
  for (int i = WORDS - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b, with the borrow out of the top word returned.
uint32_t Subtract(Number& a, const Number& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < WORDS; ++i) {
    const uint64_t difference = uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<uint32_t>(difference);
    borrow = (difference >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// a + b, with the carry out of the top word returned.
uint32_t Add(Number& a, const Number& b) {
  uint64_t carry = 0;
  for (int i = 0; i < WORDS; ++i) {
    const uint64_t sum = uint64_t{a[i]} + b[i] + carry;
    a[i] = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }
  return static_cast<uint32_t>(carry);
}

// (a + b) mod p, for a and b below p.
Number AddMod(Number a, const Number& b) {
  const uint32_t carry = Add(a, b);
  if (carry != 0 || !Below(a, PRIME)) Subtract(a, PRIME);
  return a;
}

// (a - b) mod p, for a and b below p.
Number SubtractMod(Number a, const Number& b) {
  if (Subtract(a, b) != 0) Add(a, PRIME);
  return a;
}

// (a * b) mod p: the 512-bit product, then reduced one bit at a time from
// the top (r = 2r + bit, less p when it reaches p; r stays below p).
Number MultiplyMod(const Number& a, const Number& b) {
  std::array<uint32_t, 2 * WORDS> product{};
  for (int i = 0; i < WORDS; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < WORDS; ++j) {
      const uint64_t part = uint64_t{a[i]} * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(part);
      carry = part >> 32;
    }
    product[i + WORDS] = static_cast<uint32_t>(carry);
  }
  Number remainder{};
  for (int bit = 2 * WORDS * 32 - 1; bit >= 0; --bit) {
    const uint32_t top = remainder[WORDS - 1] >> 31;
    for (int i = WORDS - 1; i > 0; --i) remainder[i] = remainder[i] << 1 | remainder[i - 1] >> 31;
    remainder[0] = remainder[0] << 1 | ((product[bit / 32] >> (bit % 32)) & 1);
    if (top != 0 || !Below(remainder, PRIME)) Subtract(remainder, PRIME);
  }
  return remainder;
}

}  // namespace

bool IsOnP256Curve(const uint8_t (&xBytes)[P256_COORDINATE_SIZE], const uint8_t (&yBytes)[P256_COORDINATE_SIZE]) {
  const Number x = FromBigEndian(xBytes);
  const Number y = FromBigEndian(yBytes);
  if (!Below(x, PRIME) || !Below(y, PRIME)) {
    return false;
  }
  const Number threeX = AddMod(AddMod(x, x), x);
  const Number right = AddMod(SubtractMod(MultiplyMod(MultiplyMod(x, x), x), threeX), B);
  return MultiplyMod(y, y) == right;
}

}  // namespace platform::win32
