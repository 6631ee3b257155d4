#pragma once

// The company that signed a game executable, so a saved game location can be recognised again
// and a catalogue entry's publisher rule tested. Revocation is not checked and the publisher is
// named by its display name, so the name identifies a signer only as far as the roots are trusted.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvan::client_core {

inline constexpr std::uint32_t kPublisherNotFound = 0x80092004;  // CRYPT_E_NOT_FOUND
inline constexpr std::size_t kMaxPublisherUnits = 255;           // UTF-16 units

// The signer's display name, or the verifier's code for an unsigned, tampered or untrusted file;
// kPublisherNotFound for an empty name or one longer than 255 UTF-16 units.
base::Result<std::string, std::uint32_t> read_authenticode_publisher(
    const std::filesystem::path& file);

// The bound on a signer's name as the verifier reports it.
base::Result<std::string, std::uint32_t> bounded_publisher_name(std::string name);

}  // namespace quorvan::client_core
