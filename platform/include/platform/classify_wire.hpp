#pragma once

// The records a program started with the preload library exchanges with the filtering
// engine's classify door: one connect query, one verdict, over a local stream socket at
// <machine root>/engine/classify. Header only, with no library behind it: the preload library
// is built on its own and includes just this.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvan::platform::classify_wire {

inline constexpr const char* kFolder = "engine";
inline constexpr const char* kLeaf = "classify";

// Query, 48 bytes: "QCQ1"; family (4 or 6) at 4; protocol at 5; local port (u16 LE) at 6;
// local address at 8; remote port (u16 LE) at 24; two zero bytes; remote address at 28; four
// zero bytes. An IPv4 address fills the first 4 bytes of its 16 in network order.
inline constexpr std::size_t kQueryBytes = 48;
inline constexpr std::array<std::uint8_t, 4> kQueryTag{'Q', 'C', 'Q', '1'};
// Verdict, 32 bytes: "QCR1"; verdict at 4; family at 5; port (u16 LE) at 6; address at 8; the
// rest zero. A redirect names where to connect instead.
inline constexpr std::size_t kVerdictBytes = 32;
inline constexpr std::array<std::uint8_t, 4> kVerdictTag{'Q', 'C', 'R', '1'};
inline constexpr std::uint8_t kPermit = 0;
inline constexpr std::uint8_t kBlock = 1;
inline constexpr std::uint8_t kRedirect = 2;

}  // namespace quorvan::platform::classify_wire
