/*
 * Whether a point lies on the NIST P-256 curve. CNG checks a public key's
 * point when it imports it; Wine's CNG does not, so the backend checks it
 * itself before it calls a key usable. This is a check of public input, not
 * cryptography: no secret passes through it. Only platform/win32/ includes
 * this.
 */
#pragma once

#include <cstdint>

namespace platform::win32 {

inline constexpr int P256_COORDINATE_SIZE = 32;

// True when x and y (big-endian, each below the field's prime) satisfy
// y^2 = x^3 - 3x + b modulo the prime.
bool IsOnP256Curve(const uint8_t (&x)[P256_COORDINATE_SIZE], const uint8_t (&y)[P256_COORDINATE_SIZE]);

}  // namespace platform::win32
