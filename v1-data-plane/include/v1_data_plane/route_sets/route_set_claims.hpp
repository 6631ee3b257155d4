#pragma once

// The shape check of a route ticket's claims, and the text rules of the process matchers that
// share its executable-name rule.

#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/route_claims.hpp"
#include "base/result.hpp"

namespace quorvan::v1_data_plane {

// Only the shape: signature, clock and identity are checked elsewhere.
base::Status validate_route_claims(const api_types::V1RouteClaims& claims);

// 1 to 64 bytes of ASCII letters, digits and '-'.
bool is_relay_id(std::string_view text);

// Every token, lowered, occurs in the already lowered command line.
bool command_line_contains_all(const std::vector<std::string>& tokens,
                               std::string_view lowered_command_line);

// '/' becomes '\' and ASCII letters are lowered.
std::string normalize_matcher_path(std::string_view text);

}  // namespace quorvan::v1_data_plane
