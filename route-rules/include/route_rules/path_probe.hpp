#pragma once

// Measuring relays from this machine: one relay probe target timed with "QVP1" datagrams over
// one source, every target of a catalogue at once within one window, and one interface's
// measurement of them all. A source is one interface (the probe socket bound to its address and
// pinned to it) or, when none is given, the default route, which leaves the interface to the
// system's routing. The client and the route service run this same code.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api_types/backend/path_offer_request.hpp"
#include "api_types/backend/relay_probe.hpp"
#include "base/result.hpp"
#include "platform/network/socket_options.hpp"
#include "v1_data_plane/routing/netif.hpp"

namespace quorvan::route_rules {

// Each target's samples are bounded to 5..9 and its reply wait to 100..2,000 ms.
std::uint8_t effective_sample_count(std::uint8_t recommended);
std::chrono::milliseconds effective_reply_timeout(std::uint16_t timeout_ms);

inline constexpr std::chrono::milliseconds kProbeSendInterval{40};
inline constexpr std::chrono::seconds kProbeWindow{3};

// None: the default route.
using ProbeSource = std::optional<v1_data_plane::NetworkInterface>;

// One target from `source`: the measurement with the samples gathered before `window_end`
// (none when the target could not be probed, e.g. an interface without an address of the
// target's family or one the system refuses to pin to). Its `sampled_at` is the catalogue's
// time plus the whole seconds since `start`, the start of the fan-out that runs it.
boost::asio::awaitable<api_types::PhysicalRelayProbeResult> run_path_probe(
    api_types::PhysicalRelayProbeTarget target, std::uint64_t catalog_sampled_at,
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point window_end,
    ProbeSource source = std::nullopt);

// Every target at once within `window`; the results keep target order.
boost::asio::awaitable<std::vector<api_types::PhysicalRelayProbeResult>> probe_catalog_targets(
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at,
    std::chrono::nanoseconds window, ProbeSource source = std::nullopt);

// One interface's measurement of every target within the 3-second window.
using api_types::InterfaceMeasurement;

// Pins a probe socket to the interface (its IPv6 or its IPv4 index, as `ipv6` says), or fails
// with "binding the socket to interface <name> failed".
base::Status bind_socket_to_interface(platform::SocketHandle socket,
                                      const v1_data_plane::NetworkInterface& interface, bool ipv6);

// "Ethernet", "WiFi", "Cellular" or "Other".
std::string_view interface_kind_text(v1_data_plane::InterfaceKind kind);

boost::asio::awaitable<InterfaceMeasurement> measure_interface(
    v1_data_plane::NetworkInterface interface,
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at);

}  // namespace quorvan::route_rules
