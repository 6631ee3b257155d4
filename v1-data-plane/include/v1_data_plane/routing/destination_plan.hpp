#pragma once

// A game's live destination plan: the approved exits through which its destinations may be
// reached (fixed for the plan's life) and what each costs, as TCP inputs and as UDP inputs with
// the UDP relay paths folded in. Updates from routing batches replace the inputs as a whole under
// the plan's lock, after every check has run on copies.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api_types/gen2_config.hpp"
#include "api_types/net_address.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/result.hpp"
#include "v1_data_plane/routing/routing_evidence.hpp"
#include "v1_data_plane/routing/routing_index.hpp"

namespace quorvan::v1_data_plane::routing {

// What the native publication check later fills in for an exit; empty when a plan is built and
// copied unchanged from the game's binding.
struct NativeTargetState {
  friend bool operator==(const NativeTargetState&, const NativeTargetState&) = default;
};

// One approved exit of the game.
struct DestinationTarget {
  std::string exit_relay_id;
  std::optional<std::string> udp_route_id;
  std::optional<api_types::gen2_config::Profile> udp_profile;
  std::optional<std::vector<std::string>> manual_relay_path;
  std::optional<api_types::IpAddress> manual_entry_address;
  bool udp_entry_suppressed = false;
  api_types::SocketAddress ingress;
  NativeTargetState native;
  std::array<std::uint8_t, 16> physical_exit_id{};
  api_types::IpAddress source_address;
  std::array<std::uint8_t, 32> source_binding{};
  std::string relay_server_name;
  std::uint32_t compartment = 0;
};

struct DestinationPlanInputs {
  RoutingInputs tcp_inputs;
  RoutingInputs udp_inputs;
  RouteInstant received_at;
};

struct LockedEvidence {
  std::mutex lock;
  EvidenceStore store;
};

struct DestinationPlan {
  std::string slug;
  std::shared_ptr<LockedEvidence> evidence;
  mutable std::shared_mutex inputs_lock;
  DestinationPlanInputs inputs;  // under `inputs_lock`
  std::map<std::string, DestinationTarget, std::less<>> targets;  // never changes
};

inline constexpr std::size_t kMaxDestinationTargets = 16;
inline constexpr std::size_t kMaxDestinationLinks = 256;
inline constexpr std::uint64_t kLinkFreshnessMs = 45'000;

base::Result<std::shared_ptr<DestinationPlan>> build_destination_plan(
    std::string slug, RoutingInputs tcp_inputs, std::vector<DestinationTarget> targets,
    RouteInstant received_at, const std::vector<api_types::Gen2UdpPath>& udp_paths);

base::Result<DestinationPlanInputs> build_udp_routing_inputs(
    RoutingInputs tcp_inputs, const std::vector<api_types::Gen2UdpPath>& udp_paths,
    const std::map<std::string, DestinationTarget, std::less<>>& targets, RouteInstant received_at);

// `now_upper_ms`: the ticket clock's upper bound of the current time, Unix milliseconds.
base::Status apply_destination_update(DestinationPlan& plan,
                                      const api_types::Gen2DestinationPlan& update,
                                      RouteInstant received_at, std::uint64_t now_upper_ms);

// A measured link is used when sampled at most 45 s before `now_upper_ms` (not after it),
// healthy and not 0 ms.
bool link_is_fresh(const api_types::PhysicalRelayLink& link, std::uint64_t now_upper_ms);

}  // namespace quorvan::v1_data_plane::routing
