#pragma once

// The company that signed a game executable, so a saved game location can be recognised again
// and a catalogue entry's publisher rule tested. Revocation is not checked and the publisher is
// named by its display name, so the name identifies a signer only as far as the roots are trusted.

#include <array>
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

// A subject type of the trust verifier: the GUID of the form of file it reads the signature from.
using TrustSubjectType = std::array<std::uint8_t, 16>;
// Portable executables (CRYPT_SUBJTYPE_PE_IMAGE, {C689AAB8-8E78-11D0-8C47-00C04FC295EE}), the
// one form this machine's signature model knows: a detached signature over the file's bytes.
inline constexpr TrustSubjectType kPeImageSubject = {
    0xC6, 0x89, 0xAA, 0xB8, 0x8E, 0x78, 0x11, 0xD0, 0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE};
inline constexpr std::uint32_t kSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
// The same, with the file's known subject type given to the verifier: a form it does not know is
// kSubjectFormUnknown, nothing read.
base::Result<std::string, std::uint32_t> read_authenticode_publisher_as(
    const std::filesystem::path& file, const TrustSubjectType& subject);
// The bound on a signer's name as the verifier reports it.
base::Result<std::string, std::uint32_t> bounded_publisher_name(std::string name);

}  // namespace quorvan::client_core
