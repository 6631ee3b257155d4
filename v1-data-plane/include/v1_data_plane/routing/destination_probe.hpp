#pragma once

// One destination probe: the backend's 88-byte request, checked to name the expected address,
// sent once from a fresh UDP socket, and the single answer verified as a destination result.
// Every failure yields nothing; the probe has no time limit of its own (its caller cancels it).

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "api_types/net_address.hpp"
#include "api_types/backend/route_plan.hpp"

namespace quorvan::v1_data_plane {

struct DestinationProbeResult {
  std::string exit;
  std::uint16_t value = 0;

  friend bool operator==(const DestinationProbeResult&, const DestinationProbeResult&) = default;
};

// Which grants may be sent is the rule both sides share.
using api_types::kDestinationProbeRequestSize;
using api_types::prepare_destination_probe;
using api_types::PreparedDestinationProbe;

boost::asio::awaitable<std::optional<DestinationProbeResult>> probe_destination(
    api_types::Gen2DestinationProbeGrant grant, api_types::IpAddress expected);

}  // namespace quorvan::v1_data_plane
