#pragma once

// The client's check of the route service's answer on the request pipe: an answer is taken only
// when it belongs to the request sent and to the service instance expected, and is consistent in
// itself. An answer that breaks a rule is dropped whole; the error names the first broken rule.

#include <array>
#include <cstdint>
#include <optional>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "base/result.hpp"

namespace quorvan::client_core {

// Lists and maps of an answer hold at most this many entries.
inline constexpr std::size_t kGen2AcknowledgementCapacity = 64;

base::Status validate_gen2_acknowledgement(
    const api_types::V1Gen2Acknowledgement& ack, std::uint64_t request_id,
    std::optional<std::uint64_t> expected_selection_revision,
    const std::optional<std::array<std::uint8_t, 16>>& expected_service_epoch,
    bool native_expected);

}  // namespace quorvan::client_core
