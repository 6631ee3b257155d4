#pragma once

// The boot witness value: 56 bytes the installing program writes into a volatile key and the
// driver proves at start. "QVPB", u32 version 1, the 16-byte boot identity, then the SHA-256
// of the domain text, one zero byte and bytes 0 to 23.

#include <array>
#include <optional>
#include <string_view>

#include "driver/native_records.hpp"

namespace quorvan::platform {
class RegistryKey;
}

namespace quorvan::driver {

// The installing program digests the value under the same text.
inline constexpr std::string_view kBootWitnessDomain = "quorvan-gen2-boot-witness/1";
inline constexpr std::size_t kBootWitnessBytes = 56;

Bytes encode_boot_witness(const Id16& boot_identity);
// The boot identity of a sound witness value; none for any other value.
std::optional<Id16> read_boot_witness(ByteView value);

// The keys under HKEY_LOCAL_MACHINE that hold the witness, each opened under the one before, and
// the witness key's one value.
inline constexpr std::array<std::string_view, 4> kBootWitnessKeyChain = {
    "SOFTWARE", "Quorvan", "Installer-Gen2", "PublicKernelBootWitnessV1"};
inline constexpr std::string_view kBootWitnessValueName = "Identity";

// The root ("SOFTWARE") may be the system's own key, which others may read; the product's keys
// below it are SYSTEM's and Administrators' alone.
enum class WitnessKeyRule : std::uint8_t { root, protected_key };
// Whether a key of the chain is what it seems: not a registry link, owned by SYSTEM or
// Administrators (the root also by TrustedInstaller), and with an access list that lets nobody
// else change it (a protected key: exactly SYSTEM and Administrators with full rights inherited
// by subkeys, protected from inheritance).
bool witness_key_trusted(const platform::RegistryKey& key, WitnessKeyRule rule);

enum class VolatilityProbe : std::uint8_t {
  volatile_key,     // a non-volatile child was refused as it must be
  no_transaction,   // the transaction could not be made
  not_reopened,     // the key could not be opened again inside it
  not_volatile,     // anything but the refusal a volatile key gives
  not_rolled_back,  // the rollback failed
};
// Tries to make the non-volatile child `child` under `key` inside a transaction of `timeout_ms`
// that is always rolled back, so the probe leaves nothing behind.
VolatilityProbe probe_key_volatility(const platform::RegistryKey& key, std::string_view child,
                                     std::uint32_t timeout_ms);

}  // namespace quorvan::driver
