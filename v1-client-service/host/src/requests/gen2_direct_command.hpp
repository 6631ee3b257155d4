#pragma once

// The Direct command: the family of scopes an application routes through stopped, its game's
// router let go, and the family handed to the Direct lease once the proof is renewed and the
// verified executable fenced again. It owns the router retirement the command leaves for the
// host actor, which takes it once the command ends.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gen2_authority_renewal.hpp"
#include "gen2_principal_tables.hpp"
#include "host_router_start.hpp"
#include "platform/processes/executable_identity.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

class DirectCommand {
 public:
  DirectCommand(PrincipalTables& tables, AuthorityRenewal& authority)
      : tables_(tables), authority_(authority) {}

  boost::asio::awaitable<CommandResult> run_direct(const api_types::V1Gen2Direct& direct);

  // The routers the last Direct let go, once.
  std::unique_ptr<RouterRetirement> take_router_retirement() {
    return std::move(router_retirement_);
  }

 private:
  // The Direct's game leaves routing with its scopes: its router goes with the command, every
  // other game the selection holds stays. An application no selected game registers under
  // lets nothing go.
  void let_go_routers_of(const std::shared_ptr<Gen2AccountBackend>& account,
                         const std::array<std::uint8_t, 32>& application);

  // After the family checks: the proof renewed, the identity and the verified executable
  // compared and the executable fenced again; the fenced executable, or none when the family
  // only stops.
  boost::asio::awaitable<std::optional<platform::FencedExecutable>> run_direct_steps(
      Gen2AccountBackend& account, Gen2Scope& first, const std::array<std::uint8_t, 32>& app);

  // The stopped family waited for within one common bound, then handed to the Direct
  // lease task; its first report awaited only when every member stopped in time.
  boost::asio::awaitable<CommandResult> hand_over_to_direct_lease(
      std::vector<RegisteredScope> family, platform::FencedExecutable fenced,
      std::shared_ptr<LockedAccountSession> session);

  PrincipalTables& tables_;
  AuthorityRenewal& authority_;
  std::unique_ptr<RouterRetirement> router_retirement_;
  // What the command asks of the scope wing: the family's checks, the executable fenced again,
  // the family's stop.
  std::shared_ptr<ScopePort> port_ = scope_wing_port();
};

}  // namespace quorvan::v1_client_service
