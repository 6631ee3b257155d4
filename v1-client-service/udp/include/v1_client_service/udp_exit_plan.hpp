#pragma once

// A game router's bound UDP plan as its exit choice reads it: the plan's exits with their
// measurements, the choice made for a flow, and the route runtime's destination binder.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api_types/net_address.hpp"
#include "v1_client_service/udp_association.hpp"
#include "v1_client_service/udp_capture.hpp"

namespace quorvan::v1_data_plane::routing {
struct DestinationPlan;
struct RouteSelectionRouter;
}  // namespace quorvan::v1_data_plane::routing

namespace quorvan::v1_client_service {

struct UdpPlanExit {
  std::string key;
  UdpExitTag tag{};
  std::optional<std::string> udp_relay_path;  // none: the exit cannot carry UDP at present
};

// What the worker keeps with the flow.
struct UdpExitChoice {
  std::string exit_key;
  UdpExitTag exit_tag{};
  std::optional<std::string> udp_relay_path;
  UdpRouteIdentity route_identity{};
};

struct UdpBoundPlan {
  // Kept: every scope worker of the router reads the plan at once on the datagram path, and a
  // lane would queue those readers behind one another; only the plan's refresh writes.
  std::shared_mutex lock;
  std::chrono::steady_clock::time_point measured_at{};
  std::map<std::string, UdpPlanExit> exits;  // by key, bytewise order
};

enum class RouteSelectionKind : std::uint8_t { StaleUdpPlan = 0, NoEligibleExit = 1 };

// The binder's answer: an exit key of the plan, a selection error of a kind, or another error.
struct DestinationBinding {
  std::optional<std::string> exit_key;
  std::optional<RouteSelectionKind> kind;
  std::string error;
};

// The destination binder of the route runtime (its routing indexes refreshed from the plan's
// measurement sets before it decides), called on the router's lane.
class DestinationBinder {
 public:
  virtual ~DestinationBinder() = default;
  virtual DestinationBinding bind_destination_exit(std::uint8_t protocol, std::uint64_t owner_a,
                                                   std::uint64_t owner_b,
                                                   const api_types::SocketAddress& remote,
                                                   bool allow_new) = 0;
};

class UdpExitEndpointMarks;  // udp_exit_selection.hpp

// What a game router's scopes choose their UDP exits through: the router's route identity (the
// one its scopes' captures carry), its bound plan and route selection. Shared, so that a scope's
// worker can hold it past the router's own end; a router that ends sets `stopped` and every
// later choice is refused.
struct GameRouterLink {
  UdpRouteIdentity route_identity{};
  std::shared_ptr<UdpBoundPlan> plan = std::make_shared<UdpBoundPlan>();
  // The plan the bound plan is read from, and the route selection its binder and destination
  // probes share; none for a router made without a plan.
  std::shared_ptr<v1_data_plane::routing::DestinationPlan> source;
  std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> selection;
  // The route selection of each of the router's plans (one per address family, the first being
  // `selection`): where its scopes' new TCP connections get their exits.
  std::vector<std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter>> tcp_selections;
  std::shared_ptr<UdpExitEndpointMarks> endpoint_marks;
  // Owns the members below: a scope's worker chooses exits in the middle of its step while the
  // router's task stops the link.
  ScopeLane lane;
  std::shared_ptr<DestinationBinder> binder;    // none: the seam's refusal
  std::map<std::string, std::string> affinity;  // destination address text -> exit key
  std::set<std::string> excluded;
  UdpExitTag default_exit_tag{};
  bool stopped = false;  // no exit is chosen for a stopped router
};

}  // namespace quorvan::v1_client_service
