#pragma once

// A game router's route selection set up from what the driver published for one of the game's
// scopes: the publication is checked against the router's plan first.

#include <chrono>
#include <memory>

#include "base/result.hpp"
#include "v1_data_plane/routing/route_selection.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_client_service {

class ScopePort;  // scope_port.hpp

// `opened` as the route selection reads a publication, judged at `now`: live while its grant's
// deadline is ahead; its default is the policy's target; a plan target's record is the driver's
// record of it in the listener's family and compartment; the router's identity is the one the
// published listener gave the driver, as `port` derives it.
std::unique_ptr<v1_data_plane::routing::NativePublication> opened_scope_publication(
    std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened,
    std::chrono::steady_clock::time_point now, ScopePort& port);

// The router takes the publication's set-up (its state only from its first): "native
// redemption unavailable/stale/invalid" when the grant has lapsed, "native default absent from
// plan", "target family/compartment mismatch", "target absent from actual native publication".
base::Status set_up_router_selection(v1_data_plane::routing::RouteSelectionRouter& router,
                                     std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened,
                                     ScopePort& port);

}  // namespace quorvan::v1_client_service
