#pragma once

// The development route's admission of one redirected game connection: where the game meant to
// connect (the redirect context the driver wrote for it), a flow key, the exit for that
// destination, and the relay flow that carries the connection. Every refusal is counted and the
// connection closed; nothing here ends the route.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/status/service_diagnostics.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_data_plane {
class RouteSet;
struct ExitAssignment;
}

namespace quorvan::v1_client_service {

inline constexpr std::size_t kRedirectContextBytes = 52;
inline constexpr std::size_t kMaxLiveTcpFlows = 256;
inline constexpr std::size_t kMaxSeenDestinations = 4096;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNotSupported = 50;

// The 52-byte context: "QVGP", u16 version 1, u16 size 52, then the Windows socket address the
// game asked for (family 2 or 23, port in network order) at 8, or, as the development driver
// writes an IPv6 one, at 8 nothing and at 24 the IPv6 socket address. An IPv4-mapped IPv6
// destination comes back as the IPv4 one. Windows error 13 for anything else.
base::Result<api_types::SocketAddress, std::uint32_t> decode_redirect_context(
    std::span<const std::uint8_t> context);

// Reads the redirect context of an accepted connection.
using RedirectContextQuery = std::function<base::Result<std::vector<std::uint8_t>, std::uint32_t>(
    boost::asio::ip::tcp::socket&)>;
// The platform's query of the context the development driver attached to the redirected
// connection.
RedirectContextQuery system_redirect_context_query();

// (flow key, opened) of a flow whose open waited for its exit group.
struct TcpFlowOutcome {
  std::uint64_t key = 0;
  bool opened = false;
};
struct TcpFlowOutcomes {
  // Owns `pending`: a flow reports from its destructor on whatever thread ends it, handing its
  // outcome over without waiting.
  ScopeLane lane;
  std::vector<TcpFlowOutcome> pending;
  std::shared_ptr<base::Waker> waker = std::make_shared<base::Waker>();
  void push(TcpFlowOutcome outcome) {
    // Woken from the lane, after the outcome is in.
    lane.post([this, outcome] {
      pending.push_back(outcome);
      waker->notify();
    });
  }
  std::vector<TcpFlowOutcome> take() {
    return lane.call([this] { return std::exchange(pending, {}); });
  }
};

// The route's TCP share of its flow table.
struct V1TcpFlows {
  std::set<std::uint64_t> live;
  std::set<std::uint64_t> opening;
  std::set<std::uint64_t> udp_keys;  // keys the UDP flows hold, never drawn for TCP
  std::set<std::array<std::uint8_t, 17>> seen_destinations;
};

// A fresh flow key: up to 16 draws, each one below 2 or already `taken` discarded; none once all
// 16 are, or when the source fails.
using KeyTaken = std::function<bool(std::uint64_t)>;
using KeyDraw = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> draw_flow_key(const KeyDraw& draw, const KeyTaken& taken);
// Keys drawn from the system's random source.
using FlowKeySource = std::function<std::optional<std::uint64_t>(const KeyTaken& taken)>;
FlowKeySource system_flow_keys();

struct V1AdmissionInputs {
  V1TcpFlows& flows;
  std::shared_ptr<v1_data_plane::RouteSet> route_set;
  api_types::V1ServiceDiagnostics& diagnostics;
  const RedirectContextQuery& query;
  const FlowKeySource& keys;
  std::shared_ptr<TcpFlowOutcomes> outcomes;
  base::TaskGroup& deferred;  // the deferred opens, owned by the authority run
};

inline constexpr const char* kRouteNotReadyInTime = "route not ready in time";
inline constexpr std::chrono::seconds kDestinationRouteWait{6};

// What a flow does once its destination has an exit.
using RouteFlowStep =
    std::function<boost::asio::awaitable<base::Status>(const v1_data_plane::ExitAssignment&)>;
// Gives the destination an exit within `limit`, re-checking whenever the route set changes and at
// least every 100 ms, then runs `step` on it; a step that succeeds has the destination recorded
// as observed and used. The first wait is counted as a held flow, one that outlasts the limit as
// an expired hold ("route not ready in time"); a refusal is returned at once. Runs on a strand.
boost::asio::awaitable<base::Status> await_destination_route(
    std::shared_ptr<v1_data_plane::RouteSet> route_set, api_types::SocketAddress destination,
    std::uint64_t flow_id, RouteFlowStep step,
    std::chrono::steady_clock::duration limit = kDestinationRouteWait);

// Runs on the route's strand and completes before the caller's next pass.
boost::asio::awaitable<void> admit_redirected_tcp_connection(
    boost::asio::ip::tcp::socket connection, V1AdmissionInputs inputs);

}  // namespace quorvan::v1_client_service
