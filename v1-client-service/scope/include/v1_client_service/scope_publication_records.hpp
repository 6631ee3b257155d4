#pragma once

// The records of a scope's publication as the host fills and reads them: what a game's start
// record publishes each of its scopes with, the publication asked for one account session, and
// the published scope handed back.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "base/channel.hpp"
#include "driver/native_records.hpp"
#include "v1_client_service/scope_direct_records.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/verified_executable.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_data_plane {
struct TransportClientContext;
}

namespace quorvan::v1_client_service {

struct LockedAccountSession;  // account_session.hpp

// What every scope of one application family carries alike (the scope's authority fields).
struct ConfigurationAuthority {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t number = 0;
  friend bool operator==(const ConfigurationAuthority&, const ConfigurationAuthority&) = default;
};

// What a game's start record publishes each of its scopes with.
struct ScopePublicationPlan {
  std::uint8_t address_family = 0;  // 0 IPv4, 1 IPv6
  std::uint64_t family_scope_count = 1;
  ConfigurationAuthority authority;
  // The approved configuration's: the scope routes only until then.
  ScopeInstant run_deadline{};
  // The primary target's network compartment, which the listener is published in.
  std::uint32_t compartment = 0;
  // What the scope's connections reach the primary target's relay with: its TLS server name and
  // the transport client context of the configuration the selection was made against (none
  // without an issued identity).
  std::string relay_name;
  std::shared_ptr<const v1_data_plane::TransportClientContext> transport;
  // The primary target's policy fields; the publication fills in the session's, the
  // admission's selection number (in each of the four policy words) and the listener's.
  driver::Epw1 target;
  std::vector<driver::NativeTarget> targets;
  // The selection's authority over the scopes published from this plan (none: a scope without
  // one, which a Direct command refuses).
  SelectionAuthority selection_authority;
  // The game's approved destinations: a diverted connection to any other is not carried.
  std::optional<api_types::Destinations> approved;
};

struct ApplicationPublication {
  std::shared_ptr<LockedAccountSession> session;
  VerifiedExecutable executable;
  ScopePublicationPlan plan;
};

// A published scope, its retired signal (true once the scope has retired) and what the driver
// published for it.
struct PublishedScope {
  std::shared_ptr<Gen2Scope> scope;
  base::Broadcast<bool>::Receiver retired;
  std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened;
};

}  // namespace quorvan::v1_client_service
