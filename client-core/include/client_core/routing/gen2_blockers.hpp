#pragma once

// Why the Gen2 routing worker cannot route games now, and the one sentence the player sees for
// it.

#include <cstdint>
#include <string>
#include <variant>

#include "client_core/service/service_states.hpp"

namespace quorvan::client_core {

struct Gen2RoutingBlocker {
  enum class Kind : std::uint8_t {
    SignInEnded,
    InUseOnAnotherPc,
    AccountRefused,
    ServersAskedToWait,
    Busy,
    Unreachable,
    RouteService,
    SetupIncomplete,
    SetupInOtherWindowsAccount,
  };
  Kind kind = Kind::Unreachable;
  ServiceStateCode route_service = ServiceStateCode::unknown;  // for RouteService
  friend bool operator==(const Gen2RoutingBlocker&, const Gen2RoutingBlocker&) = default;
};

std::string gen2_blocker_text(const Gen2RoutingBlocker& blocker);

}  // namespace quorvan::client_core
