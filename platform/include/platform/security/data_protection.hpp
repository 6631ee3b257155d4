#pragma once

// Machine-scoped data protection: bytes sealed with AES-256-GCM under one key file of the machine
// ("<root>/system/data-protection/machine.key", mode 0600, readable only by the account that owns
// it). The caller's entropy is authenticated but not stored, so unsealing needs the same entropy;
// sealed bytes moved to another machine root, or read by another account, do not open.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

// Creates the key file on first use. Fails with "machine protection key" when the key file cannot
// be made or read, or is not a plain 32-byte file owned by this account and closed to others.
base::Result<std::vector<std::uint8_t>> protect_machine_data(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy);
// Fails with "machine protection key" as above, "protected data format" for bytes this layer did
// not write, and "authenticated decryption" for another key, other entropy or altered bytes.
base::Result<std::vector<std::uint8_t>> unprotect_machine_data(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> entropy);

// The same under the running account's own key file in its own profile
// ("<root>/Users/<uid>/AppData/Roaming/Microsoft/Protect/user.key", mode 0600), made by that
// account on first use; the profile and every folder down to the key must be the account's own
// and closed to others' writes. Its key failure is "user protection key". What one account seals,
// another account does not open.
base::Result<std::vector<std::uint8_t>> protect_user_data(std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> entropy);
base::Result<std::vector<std::uint8_t>> unprotect_user_data(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> entropy);

}  // namespace quorvan::platform
