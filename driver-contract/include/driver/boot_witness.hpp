#pragma once

// The boot witness value: 56 bytes the installing program writes into a volatile key and the
// driver proves at start. "QVPB", u32 version 1, the 16-byte boot identity, then the SHA-256
// of the domain text, one zero byte and bytes 0 to 23.

#include <optional>
#include <string_view>

#include "driver/native_records.hpp"

namespace quorvan::driver {

// The installing program digests the value under the same text.
inline constexpr std::string_view kBootWitnessDomain = "quorvan-gen2-boot-witness/1";
inline constexpr std::size_t kBootWitnessBytes = 56;

Bytes encode_boot_witness(const Id16& boot_identity);
// The boot identity of a sound witness value; none for any other value.
std::optional<Id16> read_boot_witness(ByteView value);

}  // namespace quorvan::driver
