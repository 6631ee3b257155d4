#pragma once

// Which relay exit of the game router's bound plan a captured UDP flow leaves through: the exit
// the driver already bound a relayable capture to (confirmed against the plan), or for any other
// capture the destination binder's choice while the plan's measurements are fresh, and once they
// are older the destination's earlier exit, the default exit or the one live exit.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/udp_association.hpp"
#include "v1_client_service/udp_capture.hpp"
#include "v1_client_service/udp_exit_plan.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kUdpMeasurementFreshness{45};
inline constexpr std::size_t kDestinationAffinityCapacity = 128;
inline constexpr std::string_view kStaleUdpPlan =
    "UDP measurements expired with no usable current transport";
inline constexpr std::string_view kNoEligibleExit = "no eligible destination exit";
inline constexpr std::string_view kDestinationOwnerInvalid = "destination owner stopped/invalid";
// A router made without a destination plan has no binder.
inline constexpr std::string_view kDestinationBinderUnavailable = "destination binder unavailable";

enum class UdpSelectionOutcome : std::uint8_t { chosen, expired, refused };

struct UdpExitSelection {
  UdpSelectionOutcome outcome = UdpSelectionOutcome::refused;
  std::optional<UdpExitChoice> choice;
  std::optional<RouteSelectionKind> kind;  // a selection error's kind
  std::string error;
};

UdpExitSelection select_native_udp_exit(
    GameRouterLink& router, const UdpCapture& capture, const UdpExitMap& exits,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The fallback (or, with `native`, the bound exit of `exit_tag`); to be called with the plan's
// read lock held, on the router's lane. None: no exit.
base::Result<std::optional<UdpPlanExit>> select_fallback_udp_exit(
    GameRouterLink& router, const api_types::SocketAddress& remote, bool native,
    const UdpExitTag& exit_tag, const std::map<std::string, UdpPlanExit>& plan_exits,
    const UdpExitTag& default_exit_tag, const UdpExitMap& exits);

// Stores the destination's exit unless the exit is excluded; a new destination only while the
// map holds fewer than 128. "destination owner stopped/invalid" for a stopped router or a remote
// that is not routable. Called on the router's lane.
base::Status record_destination_affinity(GameRouterLink& router,
                                         const api_types::SocketAddress& remote,
                                         const std::string& exit_key);

inline constexpr std::chrono::seconds kExitEndpointFailedFor{60};

// The exit endpoints the scope link's route selection holds as failed. A mark retires the exit
// for UDP in the link's route selection (its affinities dropped, the exit passed over until it is
// cleared) and holds its endpoint failed for 60 s from its latest mark unless cleared first.
// Shared by the link's users; every call goes through its lane.
class UdpExitEndpointMarks {
 public:
  explicit UdpExitEndpointMarks(
      std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> selection = nullptr)
      : selection_(std::move(selection)) {}
  void mark_exit_endpoint_failed(const std::string& name,
                                 std::chrono::steady_clock::time_point now);
  void clear_exit_endpoint_failed(const std::string& name);
  bool exit_endpoint_failed(const std::string& name,
                            std::chrono::steady_clock::time_point now) const;
  // What a relay session through exit `name` observed for `game`, handed back to the router's
  // route selection as a sample of that exit, along the session's primary path. Without a
  // router there is no one to tell.
  base::Status record_exit_session(const std::string& name, std::string_view game,
                                   v1_data_plane::ExitSession& session);

 private:
  std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> selection_;
  // Owns `until_`: the link's users mark, clear and ask from their own tasks.
  ScopeLane lane_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> until_;
};

// The drop reason the worker counts for a selection that did not give a usable exit; none for a
// Chosen exit with a UDP relay path.
std::optional<std::string_view> udp_selection_drop_reason(const UdpExitSelection& selection);

}  // namespace quorvan::v1_client_service
