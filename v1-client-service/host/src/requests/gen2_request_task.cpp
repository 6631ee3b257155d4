#include "gen2_request_task.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <variant>

#include "base/try.hpp"
#include "gen2_authority_renewal.hpp"
#include "gen2_diagnostic_read.hpp"
#include "gen2_direct_command.hpp"
#include "gen2_principal_tables.hpp"
#include "gen2_routing_status.hpp"
#include "gen2_selection_planning.hpp"
#include "gen2_session_sign_in.hpp"
#include "host_game_routers.hpp"
#include "host_router_start.hpp"
#include "host_session_reaper.hpp"
#include "v1_client_service/credentials_host.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

// The routing of one principal's actor: each command goes to the part that makes its decision
// (sign-in, selection, Direct, diagnostics), the status to its reader and the maintenance step
// to the authority renewal; what the actor takes after a command (the routers' plans, the
// routers let go) is the selection's and the Direct's. Every part reaches the principal's entry
// through the same tables.
class Gen2Routing final : public AccountRouting {
 public:
  Gen2Routing(std::shared_ptr<Gen2Host> host, AccountRouteKey key, BlockingSpawner spawn)
      : tables_{std::move(host), key, std::move(spawn)} {}

  CommandResult run_command(const PrincipalRequest&) override {
    return base::fail(text_error("command needs the actor's runtime"));
  }

  asio::awaitable<CommandResult> run_command_async(const PrincipalRequest& request) override {
    const auto& command = request.request.request.value;
    if (auto* c = std::get_if<at::V1Gen2CredentialsRequest>(&command)) {
      co_return co_await sign_in_.run_credentials(request.caller, *c);
    }
    if (auto* s = std::get_if<at::V1Gen2Selection>(&command)) {
      co_return co_await selection_.run_selection(request.caller, *s);
    }
    if (auto* d = std::get_if<at::V1Gen2Direct>(&command)) {
      co_return co_await direct_.run_direct(*d);
    }
    if (auto* d = std::get_if<at::V1Gen2DiagnosticRequest>(&command)) {
      co_return co_await diagnostics_.run_diagnostics(request.caller, *d);
    }
    // Status requests are answered by the host from the published snapshot.
    co_return base::fail(text_error("status is answered from the published snapshot"));
  }

  std::size_t routing_account_count() const override {
    return tables_.host->with_tables(
        [&](auto& accounts, auto&) { return accounts.contains(tables_.key) ? std::size_t{1} : 0; });
  }

  std::size_t start_account_session_checks() override {
    // A copy of the entry: the check is handed over with the tables released.
    auto entry =
        tables_.host->with_tables([&](auto& accounts, auto&) -> std::optional<LocalSessionEntry> {
          auto found = accounts.find(tables_.key);
          if (found == accounts.end()) return std::nullopt;
          return found->second;
        });
    return entry && start_account_session_check(*entry, tables_.spawn) ? 1 : 0;
  }

  void request_account_sessions_stop() override {
    tables_.host->with_tables([&](auto& accounts, auto&) {
      if (auto found = accounts.find(tables_.key); found != accounts.end()) {
        request_account_session_stop(found->second);
      }
    });
  }

  // Every ended entry of the host's table, whichever principal's, leaves it through its
  // retirement.
  std::vector<std::shared_ptr<Gen2AccountBackend>> retire_stopped_account_sessions() override {
    return reap_local_account_sessions(*tables_.host, tables_.spawn);
  }

  std::shared_ptr<Gen2AccountBackend> status_owner() const override {
    return tables_.host->with_tables(
        [&](auto& accounts, auto&) -> std::shared_ptr<Gen2AccountBackend> {
          auto found = accounts.find(tables_.key);
          return found == accounts.end() ? nullptr : found->second.account;
        });
  }

  AccountRoutingStatus routing_status() const override { return status_.routing_status(); }

  asio::awaitable<AccountRoutingStatus> read_routing_status() override {
    return status_.read_routing_status();
  }

  void stop_local_account_sessions() override {
    auto taken = tables_.host->with_tables([&](auto& accounts, auto& registry) {
      tables_.forget_selection(registry);
      return tables_.take_entry(accounts);
    });
    tables_.retire_entry(std::move(taken));
  }

  // The principal's routers are the actor's; what the routing itself still runs are the route
  // refresh tasks of the entries it took out.
  bool game_routers_idle() const override {
    return tables_.host->route_refreshes_ended(tables_.key);
  }

  std::unique_ptr<RouterPlanUpdate> take_router_plans() override {
    return selection_.take_router_plans();
  }

  void keep_router_plans(const std::shared_ptr<Gen2AccountBackend>& owner,
                         std::vector<SharedDestinationPlan> plans) override {
    if (!owner) return;
    tables_.host->with_tables([&](auto& accounts, auto&) {
      // An owner whose session has gone meanwhile has no route refresh left to keep.
      (void)replace_account_router_plans(accounts, *owner, std::move(plans));
    });
  }

  std::unique_ptr<RouterRetirement> take_router_retirement() override {
    return direct_.take_router_retirement();
  }

  PendingPlanRequest retire_all_game_routers(GameRouterSet& set, SharedConfiguration configuration,
                                             PendingPlanRequest previous) override {
    // The routers' scopes are stopped with the host's tables released; the owners' plans are
    // emptied under them after.
    LocalSessionTable none;
    auto request = v1_client_service::retire_all_game_routers(set, none, std::move(configuration),
                                                              std::move(previous));
    tables_.host->with_tables([&](auto& accounts, auto&) {
      for (const auto& owner : request.owners) {
        // An owner whose session has gone meanwhile has no plans left to empty.
        if (owner.owner)
          (void)v1_client_service::replace_account_destination_plans(accounts, *owner.owner, {});
      }
    });
    return request;
  }

  asio::awaitable<PendingPlanRequest> plan_account_routes(PendingPlanRequest request,
                                                          GameRouterSet& set) override {
    return selection_.plan_owners_again(std::move(request), set);
  }

  void maintain() override { authority_.maintain(); }

 private:
  PrincipalTables tables_;
  AuthorityRenewal authority_{tables_};
  SessionSignIn sign_in_{tables_, authority_};
  SelectionPlanning selection_{tables_};
  DirectCommand direct_{tables_, authority_};
  DiagnosticRead diagnostics_{tables_};
  RoutingStatusRead status_{tables_};
};

}  // namespace

base::Status replace_account_destination_plans(
    LocalSessionTable& table, const Gen2AccountBackend& account,
    std::vector<std::shared_ptr<AccountRoutePlan>> plans) {
  if (plans.size() > kMostAccountDestinationPlans) {
    return base::fail("account destination plan capacity");
  }
  for (auto& [key, entry] : table) {
    if (entry.account.get() != &account) continue;
    std::vector<std::weak_ptr<AccountRoutePlan>> weak(plans.begin(), plans.end());
    // Named apart from the binding: clang refuses a structured binding captured by a lambda.
    auto& owned = *entry.plans;
    owned.lane.call([&] { owned.plans.swap(weak); });
    return {};
  }
  return base::fail("routing account not enrolled");
}

base::Status replace_account_router_plans(
    LocalSessionTable& table, const Gen2AccountBackend& account,
    std::vector<std::shared_ptr<v1_data_plane::routing::DestinationPlan>> routed) {
  std::vector<std::shared_ptr<AccountRoutePlan>> plans;
  plans.reserve(routed.size());
  for (auto& plan : routed) {
    auto built = account_route_plan_of(std::move(plan));
    QUORVAN_TRY(built);
    plans.push_back(std::move(built).value());
  }
  if (auto replaced = replace_account_destination_plans(table, account, plans); !replaced) {
    return replaced;
  }
  for (auto& [key, entry] : table) {
    if (entry.account.get() == &account) {
      entry.selected_plans = std::move(plans);
      break;
    }
  }
  return {};
}

base::Result<IssuedIdentityWindow> issued_identity_window(const at::Issued& issued) {
  if (!(issued.not_before < issued.expires_at) || issued.binding.generation == 0) {
    return base::fail("issued identity window");
  }
  return IssuedIdentityWindow{issued.binding.account, issued.binding.device,
                              issued.binding.generation, issued.not_before, issued.expires_at};
}

InstallationIdentityState classify_installation_identity(
    const std::optional<IssuedIdentityWindow>& identity, const IssuedIdentityWindow& binding,
    std::uint64_t now, bool any_account_session_running) {
  if (!identity) return InstallationIdentityState::absent;
  if (now >= identity->expires_at) return InstallationIdentityState::expired;
  if (identity->account != binding.account || identity->device != binding.device) {
    return InstallationIdentityState::no_action;
  }
  if (binding.generation > identity->generation) return InstallationIdentityState::older;
  if (binding.generation == identity->generation && !any_account_session_running) {
    const auto span = identity->expires_at > identity->not_before
                          ? identity->expires_at - identity->not_before
                          : 0;
    if (now >= identity->not_before + (2 * span) / 3) return InstallationIdentityState::renewal_due;
  }
  return InstallationIdentityState::no_action;
}

Gen2Host::Gen2Host(Gen2HostInputs inputs) : inputs_(std::move(inputs)) {
  if (!inputs_.control_plane_clock) {
    inputs_.control_plane_clock = std::make_shared<v1_data_plane::TicketClock>();
  }
  if (!inputs_.ticket_clock) {
    inputs_.ticket_clock = [clock = inputs_.control_plane_clock] { return clock->read(); };
  }
  if (!inputs_.start_direct_lease) {
    inputs_.start_direct_lease = [](DirectLeaseStart) -> base::Status {
      return base::fail("Direct lease not available in this build");
    };
  }
  if (!inputs_.start_credentials_host) {
    // The machine's service manager; the spacing and back-off run from the host's creation.
    auto state = std::make_shared<CredentialsHostState>(std::chrono::steady_clock::now());
    inputs_.start_credentials_host = [state](std::chrono::seconds interval) {
      auto manager = system_credentials_host_manager();
      return start_credentials_host(*state, *manager, std::chrono::steady_clock::now(), interval);
    };
  }
}

void Gen2Host::keep_ending_route_refresh(const AccountRouteKey& key,
                                         base::Broadcast<bool>::Receiver finished) {
  if (!finished) return;
  ending_lane_.call([&] {
    std::erase_if(ending_refreshes_,
                  [](const auto& kept) { return retirement_watch_done(kept.second); });
    if (!retirement_watch_done(finished)) ending_refreshes_.emplace_back(key, std::move(finished));
  });
}

bool Gen2Host::route_refreshes_ended(const AccountRouteKey& key) {
  return ending_lane_.call([&] {
    std::erase_if(ending_refreshes_,
                  [](const auto& kept) { return retirement_watch_done(kept.second); });
    return std::none_of(ending_refreshes_.begin(), ending_refreshes_.end(),
                        [&](const auto& kept) { return kept.first == key; });
  });
}

std::unique_ptr<AccountRouting> gen2_account_routing(std::shared_ptr<Gen2Host> host,
                                                     AccountRouteKey key,
                                                     BlockingSpawner spawn_blocking) {
  return std::make_unique<Gen2Routing>(std::move(host), key, std::move(spawn_blocking));
}

}  // namespace quorvan::v1_client_service
