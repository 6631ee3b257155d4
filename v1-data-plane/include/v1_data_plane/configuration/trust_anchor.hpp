#pragma once

// The production trust anchor built into the route service, and the checks that tie the trust
// inputs placed beside the service to it. The anchor holds public verification data only.

#include <string_view>

#include "base/result.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::v1_data_plane {

// The built-in Authority text of this build.
std::string_view production_authority_text();

// Reads an Authority text and validates it; the reader's or the validation's error unchanged.
base::Result<Authority> parse_authority_text(std::string_view text);
base::Result<Authority> parse_production_authority();

base::Status check_production_trust_inputs(const Authority& authority, std::string_view service_ca,
                                           std::string_view permit_key);
base::Status check_stable_trust_input(std::string_view bytes, const Bytes32& expected);

}  // namespace quorvan::v1_data_plane
