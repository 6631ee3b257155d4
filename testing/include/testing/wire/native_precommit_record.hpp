#pragma once

// A native precommit record, as the route service answers it from the driver, that shows a
// complete handoff, and the installation-policy record the driver answers alongside it; tests
// bend their bytes to the case they need.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/ids.hpp"

namespace quorvan::testing {

// The first bytes of the record's two 16-byte ids (offsets 80 and 96), each id counting up.
inline constexpr std::uint8_t kPrecommitBindingId = 0x10;
inline constexpr std::uint8_t kPrecommitSecondId = 0x40;

std::vector<std::uint8_t> complete_handoff_precommit_record();

// The 288-byte installation-policy record for `installation` and an image of `image_bytes` bytes
// with `image_sha256`, acknowledged by the driver and service identities `first` and `second`.
std::vector<std::uint8_t> installation_policy_record(
    const std::array<std::uint8_t, 16>& installation, std::uint64_t image_bytes,
    const std::array<std::uint8_t, 32>& image_sha256, const std::array<std::uint8_t, 16>& first,
    const std::array<std::uint8_t, 16>& second);

}  // namespace quorvan::testing
