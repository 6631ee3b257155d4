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
#include "api_types/route_plan.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::size_t kDestinationProbeRequestSize = 88;

struct DestinationProbeResult {
  std::string exit;
  std::uint16_t value = 0;

  friend bool operator==(const DestinationProbeResult&, const DestinationProbeResult&) = default;
};

// The decoded request and key of a grant that may be sent; none when the hex, the length, the
// magic or the named address is wrong.
struct PreparedDestinationProbe {
  std::array<std::uint8_t, kDestinationProbeRequestSize> request{};
  std::array<std::uint8_t, 32> reply_key{};
};
std::optional<PreparedDestinationProbe> prepare_destination_probe(
    const api_types::Gen2DestinationProbeGrant& grant, const api_types::IpAddress& expected);

boost::asio::awaitable<std::optional<DestinationProbeResult>> probe_destination(
    api_types::Gen2DestinationProbeGrant grant, api_types::IpAddress expected);

}  // namespace quorvan::v1_data_plane
