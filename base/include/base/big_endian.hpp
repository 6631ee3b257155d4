#pragma once

// Big-endian (network order) words in byte buffers, for the relay formats. As with the
// little-endian helpers, the width is always named at the call.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/little_endian.hpp"

namespace quorvan::base {

// Writes `value` into out[0, sizeof(T)), most significant byte first.
template <LittleEndianWord T>
constexpr void store_be(std::uint8_t* out, std::type_identity_t<T> value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

// Reads the word held in in[0, sizeof(T)), most significant byte first.
template <LittleEndianWord T>
constexpr T load_be(const std::uint8_t* in) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

// Appends `value` to a byte container, most significant byte first.
template <LittleEndianWord T, class Container>
requires ByteSized<typename Container::value_type>
constexpr void append_be(Container& out, std::type_identity_t<T> value) {
  using Byte = typename Container::value_type;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(
        static_cast<Byte>(static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)))));
  }
}

}  // namespace quorvan::base
