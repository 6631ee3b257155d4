// Whether 32 bytes are a usable Ed25519 public key: the canonical encoding of a point of the curve
// that is not of small order. Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "quorvan_update/manifest_trust.hpp"

namespace quorvan::quorvan_update {
namespace {

__extension__ using Wide = unsigned __int128;
using Field = std::array<std::uint64_t, 4>;  // little-endian limbs, below 2^256

constexpr Field kP = {0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                      0x7FFFFFFFFFFFFFFFull};
constexpr Field kPMinusTwo = {0xFFFFFFFFFFFFFFEBull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                              0x7FFFFFFFFFFFFFFFull};
constexpr Field kHalfPMinusOne = {0xFFFFFFFFFFFFFFF6ull, 0xFFFFFFFFFFFFFFFFull,
                                  0xFFFFFFFFFFFFFFFFull, 0x3FFFFFFFFFFFFFFFull};
// y of the points of order 8, as little-endian bytes.
constexpr std::array<std::uint8_t, 32> kOrderEightY = {
    0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
    0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};

bool at_least(const Field& a, const Field& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[static_cast<std::size_t>(i)] != b[static_cast<std::size_t>(i)]) {
      return a[static_cast<std::size_t>(i)] > b[static_cast<std::size_t>(i)];
    }
  }
  return true;
}

// a - b for a >= b.
Field minus(const Field& a, const Field& b) {
  Field out{};
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Wide difference = static_cast<Wide>(a[i]) - b[i] - borrow;
    out[i] = static_cast<std::uint64_t>(difference);
    borrow = static_cast<std::uint64_t>(difference >> 64) != 0 ? 1 : 0;
  }
  return out;
}

Field canonical(Field a) {
  while (at_least(a, kP)) a = minus(a, kP);
  return a;
}

// Adds `carry` times 2^256, which is 38 modulo p.
Field fold_carry(Field a, std::uint64_t carry) {
  while (carry != 0) {
    Wide sum = static_cast<Wide>(a[0]) + static_cast<Wide>(carry) * 38;
    a[0] = static_cast<std::uint64_t>(sum);
    std::uint64_t up = static_cast<std::uint64_t>(sum >> 64);
    for (std::size_t i = 1; i < 4 && up != 0; ++i) {
      sum = static_cast<Wide>(a[i]) + up;
      a[i] = static_cast<std::uint64_t>(sum);
      up = static_cast<std::uint64_t>(sum >> 64);
    }
    carry = up;
  }
  return a;
}

Field add(const Field& a, const Field& b) {
  Field out{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Wide sum = static_cast<Wide>(a[i]) + b[i] + carry;
    out[i] = static_cast<std::uint64_t>(sum);
    carry = static_cast<std::uint64_t>(sum >> 64);
  }
  return fold_carry(out, carry);
}

Field subtract(const Field& a, const Field& b) {
  // a + (2p - b): 2p is below 2^256 and above any canonical b, so nothing borrows.
  const Field two_p = add(kP, kP);
  return add(a, minus(two_p, canonical(b)));
}

Field multiply(const Field& a, const Field& b) {
  std::array<std::uint64_t, 8> product{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const Wide term = static_cast<Wide>(a[i]) * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<std::uint64_t>(term);
      carry = static_cast<std::uint64_t>(term >> 64);
    }
    product[i + 4] = carry;
  }
  Field out{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Wide term = static_cast<Wide>(product[i + 4]) * 38 + product[i] + carry;
    out[i] = static_cast<std::uint64_t>(term);
    carry = static_cast<std::uint64_t>(term >> 64);
  }
  return fold_carry(out, carry);
}

Field power(const Field& base, const Field& exponent) {
  Field result = {1, 0, 0, 0};
  for (int bit = 255; bit >= 0; --bit) {
    result = multiply(result, result);
    if ((exponent[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1u) {
      result = multiply(result, base);
    }
  }
  return canonical(result);
}

Field from_bytes(std::span<const std::uint8_t> bytes) {
  Field out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
  }
  return out;
}

Field small(std::uint64_t value) { return {value, 0, 0, 0}; }

// The curve constant -121665 / 121666.
Field curve_d() {
  const Field inverse = power(small(121666), kPMinusTwo);
  return canonical(multiply(minus(kP, small(121665)), inverse));
}

}  // namespace

bool is_valid_ed25519_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return false;
  const bool x_negative = (bytes[31] & 0x80) != 0;
  std::array<std::uint8_t, 32> y_bytes{};
  std::copy(bytes.begin(), bytes.end(), y_bytes.begin());
  y_bytes[31] &= 0x7F;
  const Field y = from_bytes(y_bytes);
  if (at_least(y, kP)) return false;
  const Field y8 = from_bytes(kOrderEightY);
  const Field minus_one = minus(kP, small(1));
  for (const Field& torsion : {small(0), small(1), minus_one, y8, minus(kP, y8)}) {
    if (y == torsion) return false;
  }
  const Field y_squared = multiply(y, y);
  const Field u = subtract(y_squared, small(1));
  const Field v = add(multiply(curve_d(), y_squared), small(1));
  const Field c = power(multiply(u, v), kHalfPMinusOne);
  if (c == small(1)) return true;
  return c == small(0) && !x_negative;
}

}  // namespace quorvan::quorvan_update
