#pragma once

// Little-endian words in byte buffers: the wire and record formats all lay their integers out
// least significant byte first. The width is always named at the call (the value's own type is
// not deduced), so a wider or narrower argument cannot silently change a layout.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quorvan::base {

template <class T>
concept LittleEndianWord = std::unsigned_integral<T> && !std::same_as<T, bool>;

template <class B>
concept ByteSized = (std::same_as<B, std::uint8_t> || std::same_as<B, char> ||
                     std::same_as<B, unsigned char> || std::same_as<B, std::byte>);

// Writes `value` into out[0, sizeof(T)).
template <LittleEndianWord T>
constexpr void store_le(std::uint8_t* out, std::type_identity_t<T> value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads the word held in in[0, sizeof(T)).
template <LittleEndianWord T>
constexpr T load_le(const std::uint8_t* in) noexcept {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

// The same read from text-held bytes (std::string / std::string_view buffers).
template <LittleEndianWord T>
constexpr T load_le(const char* in) noexcept {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    value = static_cast<T>((value << 8) | static_cast<std::uint8_t>(in[i]));
  }
  return value;
}

// Appends `value` to a byte container (std::string, std::vector<std::uint8_t>, ...).
template <LittleEndianWord T, class Container>
requires ByteSized<typename Container::value_type>
constexpr void append_le(Container& out, std::type_identity_t<T> value) {
  using Byte = typename Container::value_type;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<Byte>(static_cast<std::uint8_t>(value >> (8 * i))));
  }
}

}  // namespace quorvan::base
