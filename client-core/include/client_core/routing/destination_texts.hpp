#pragma once

// Why a game server was given its exit and how far away it is estimated to be, in the player's
// words. The route service has its own `estimate_basis_text` for the wire word of a basis code
// (v1_data_plane::routing); these are the sentences the client shows.

#include <string>
#include <string_view>

#include "api_types/status/route_set_status.hpp"

namespace quorvan::client_core {

// The display text of a selection reason code (exact, case-sensitive); "Assigned" for any other.
std::string_view destination_reason_text(std::string_view reason);

// "Estimated 20-35 ms from routed traffic timing, high confidence" and its kin; "No estimate yet"
// without a known basis or a low figure.
std::string estimate_basis_text(const api_types::V1DestinationStatus& destination);

}  // namespace quorvan::client_core
