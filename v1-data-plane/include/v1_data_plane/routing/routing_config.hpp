#pragma once

// The production rules of the route service's routing configuration carried inside the approved
// configuration: the relay targets through which approved games may be routed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/gen2_config.hpp"
#include "base/result.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::v1_data_plane {

// The record itself (its reading rules, its bound and the UDP route shape) lives with the wire
// types; this module adds the production rules on top.
using Config = api_types::gen2_config::Config;
using Target = api_types::gen2_config::Target;
using Profile = api_types::gen2_config::Profile;
using api_types::gen2_config::validate_udp_route_shape;

// A DNS name of letter-digit-hyphen labels, or an IP address literal; else "invalid TLS server
// name".
base::Status check_tls_server_name(const std::string& name);

// 4 for an IPv4 ingress, 6 for an IPv6 one.
unsigned target_family(const Target& target);

base::Result<std::array<std::uint8_t, 16>> parse_release_identity16(std::string_view text);
base::Result<std::array<std::uint8_t, 32>> parse_release_identity32(std::string_view text);
base::Result<Config> validate_service_routing_config(std::string_view text);

// The production rules a verified configuration must also meet; returns its routing part.
base::Result<Config> check_approved_catalogue(const Configuration& configuration);

// The game's matchers when they are simple enough for the production service: valid, without
// command-line tokens or a parent executable, sorted and de-duplicated, not empty.
base::Result<std::vector<api_types::ProcessMatcher>> parse_simple_process_matchers(
    const GameCatalogEntry& game);

}  // namespace quorvan::v1_data_plane
