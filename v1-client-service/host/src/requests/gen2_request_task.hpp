#pragma once

// The request task of a signed-in player: credentials that open or renew the account session
// against the backend, the selection with its initial route plans, the Direct command and the
// diagnostic reads, each run by the principal's actor; the local session table and the
// principal registry they share across principals; and the status the actor publishes from them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "routing_accounts.hpp"
#include "selection_targets.hpp"
#include "v1_client_service/account_route_refresh.hpp"
#include "v1_client_service/account_session_registry.hpp"
#include "v1_client_service/host_actor.hpp"
#include "v1_client_service/initial_route_plan.hpp"
#include "v1_client_service/issued_identity.hpp"
#include "v1_client_service/shared_routines.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::v1_gen2_control {
class NativeDevice;
}

namespace quorvan::v1_client_service {

// What the service's issued installation identity says about a first sign-in.
enum class InstallationIdentityState { absent, expired, older, renewal_due, no_action };

// The account, device and generation an identity is compared on, and its validity window in
// Unix seconds.
struct IssuedIdentityWindow {
  std::string account;
  std::string device;
  std::uint64_t generation = 0;
  std::uint64_t not_before = 0;
  std::uint64_t expires_at = 0;
};
// "issued identity window" unless not_before < expires_at and the generation is not 0.
base::Result<IssuedIdentityWindow> issued_identity_window(const api_types::Issued& issued);

// `binding` is what the credentials carry (account, device, generation).
InstallationIdentityState classify_installation_identity(
    const std::optional<IssuedIdentityWindow>& identity, const IssuedIdentityWindow& binding,
    std::uint64_t now_unix, bool any_account_session_running);

inline constexpr std::size_t kMostAccountDestinationPlans = 128;

// Puts `plans` in place of the plans of the entry that holds `account` (the same object):
// "account destination plan capacity" over 128 plans (nothing changes), "routing account not
// enrolled" when no entry holds it.
base::Status replace_account_destination_plans(
    LocalSessionTable& table, const Gen2AccountBackend& account,
    std::vector<std::shared_ptr<AccountRoutePlan>> plans);

// The account's plans of the routers' own plans (`account_route_plan_of`) put in place of the
// plans of the entry that holds `account`, as above, and kept with the entry: the session's
// route refresh then updates what the routers route by. This is where a re-planned owner's
// routers' plans go. A routed plan the account cannot hold fails with its text, nothing changed.
base::Status replace_account_router_plans(
    LocalSessionTable& table, const Gen2AccountBackend& account,
    std::vector<std::shared_ptr<v1_data_plane::routing::DestinationPlan>> routed);

// The principal registry: accepted and current selection revisions, unavailable games, Direct
// intent revisions and the diagnostic read limiter.
struct PrincipalRegistry {
  SelectionRevisionTable accepted;
  std::map<AccountRouteKey, std::uint64_t> current;
  std::map<AccountRouteKey, std::vector<std::string>> unavailable;
  SelectionRevisionTable intents;
  DiagnosticRequestWindow diagnostics;
};

// The host's references every request task uses.
class ScopeRegistry;
struct DirectLeaseStart;  // scope_direct_records.hpp

struct Gen2HostInputs {
  std::shared_ptr<const backend_client::Client> backend;
  // The scope controller; with it, the actors' retirement step sweeps the whole table of ended
  // sessions through it.
  std::shared_ptr<ScopeRegistry> controller;
  // The service's current issued installation identity, if it has one.
  std::function<std::optional<SharedIssued>()> issued_identity = [] {
    return std::optional<SharedIssued>{};
  };
  // The opened driver device the diagnostic reads go to; none while the native runtime is not
  // running.
  std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()> native_device = [] {
    return std::shared_ptr<v1_gen2_control::NativeDevice>{};
  };
  // Starts the Direct lease task of a family a Direct command stopped, owned by the service's
  // task group; "Direct lease not available in this build" when none is given.
  std::function<base::Status(DirectLeaseStart)> start_direct_lease;
  // The live items of the scope controller.
  std::function<std::size_t()> controller_activity = [] { return std::size_t{0}; };
  // Starts the credentials host with a minimum interval; runs on the blocking pool. The
  // machine's service manager when none is given.
  std::function<base::Status(std::chrono::seconds)> start_credentials_host;
  std::shared_ptr<const ApprovedSelectionSource> selection_source = unavailable_selection_source();
  ProbeMeasurer measure = default_route_probe_measurer();
  std::shared_ptr<BusyGate> busy_gate = std::make_shared<BusyGate>();
  std::function<std::uint64_t()> unix_now;
  // The service's control-plane clock, set from the authority replies' dates; one of its own
  // when none is given.
  std::shared_ptr<v1_data_plane::TicketClock> control_plane_clock;
  // The estimate of control-plane time that judges the issued identity's window; the control-
  // plane clock's reading when none is given.
  std::function<v1_data_plane::TicketClockEstimate()> ticket_clock;
  // The session clock; replaceable so proof boundaries can be exercised.
  std::function<MonotonicInstant()> clock = [] { return std::chrono::steady_clock::now(); };
  // The spacing of each session's route plan refreshes.
  std::chrono::milliseconds route_refresh_interval = kAccountRouteRefreshInterval;
  // Starts a session's own tasks (its route refresh, its retirement); on the executor of the
  // actor that opened the session when none is given.
  std::function<void(boost::asio::awaitable<void>)> start_session_task;
  // Whether a configuration snapshot a re-plan runs against is still usable; the host's rule
  // (`configuration_usable`) when none is given.
  std::function<bool(const std::shared_ptr<const ConfigurationSnapshot>&)> configuration_usable;
};

class Gen2Host {
 public:
  explicit Gen2Host(Gen2HostInputs inputs);
  const Gen2HostInputs& inputs() const { return inputs_; }

  // On the tables' lane.
  template <class F>
  auto with_tables(F&& f) {
    return tables_lane_.call([&] { return f(accounts_, registry_); });
  }
  // The sessions that bound credentials; its own lane, never called from the tables' lane.
  AccountSessionRegistry& sessions() { return sessions_; }

  // The route refresh task of an entry taken out of the table, kept until it has ended; its own
  // lane, which the tables' lane may call.
  void keep_ending_route_refresh(const AccountRouteKey& key,
                                 base::Broadcast<bool>::Receiver finished);
  // Whether every route refresh task kept for `key` has ended (or its sender gone).
  bool route_refreshes_ended(const AccountRouteKey& key);

 private:
  AccountSessionRegistry sessions_;
  // Owns `ending_refreshes_`: the request tasks of every principal, each on its own strand,
  // keep and ask for these in the middle of a request.
  ScopeLane ending_lane_;
  std::vector<std::pair<AccountRouteKey, base::Broadcast<bool>::Receiver>> ending_refreshes_;
  Gen2HostInputs inputs_;
  // Owns the tables below, reached the same way; every job is short and never waits.
  ScopeLane tables_lane_;
  LocalSessionTable accounts_;
  PrincipalRegistry registry_;
};

inline constexpr std::chrono::seconds kAuthorityExchangeLimit{5};
// A proof with this little left is renewed by the actor's maintenance step.
inline constexpr std::chrono::seconds kAuthorityRenewalLead{5};
// A new session's authority is refreshed once this long after it opened.
inline constexpr std::chrono::seconds kFirstAuthorityRefreshDelay{3};

// The routing of one principal's actor over the shared host.
std::unique_ptr<AccountRouting> gen2_account_routing(std::shared_ptr<Gen2Host> host,
                                                     AccountRouteKey key,
                                                     BlockingSpawner spawn_blocking);

}  // namespace quorvan::v1_client_service
