#include "gen2_request_task.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "api_types/gen2_diagnostics.hpp"
#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/hex.hpp"
#include "base/run_blocking.hpp"
#include "base/try.hpp"
#include "host_dispatcher.hpp"
#include "host_route_plans.hpp"
#include "host_router_start.hpp"
#include "host_services.hpp"
#include "host_session_reaper.hpp"
#include "platform/caller_identity.hpp"
#include "platform/system_random.hpp"
#include "status_applications.hpp"
#include "udp_dispatch.hpp"
#include "v1_client_service/authority_exchange.hpp"
#include "v1_client_service/credentials_host.hpp"
#include "v1_client_service/game_checks.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/gen2_scope_diagnostics.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/native_observation_permit.hpp"
#include "v1_client_service/scope_direct.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;
using namespace std::chrono_literals;

namespace {

using CommandResult = base::Result<HostAcknowledgement, ServiceError>;

ServiceError text_error(std::string text) {
  return ServiceError::message(std::move(text));
}

// How long a status publication waits for the driver's samples of the account's scopes.
constexpr auto kStatusJoinLimit = 5s;

CommandResult empty_outcome() {
  return HostAcknowledgement{};
}

// The blocking job that hands its value to `sender`. Closures are built outside coroutines:
// the compiler mishandles capturing moves in coroutine bodies.
// `task`, then `end` turned true.
asio::awaitable<void> reporting_end(asio::awaitable<void> task,
                                    std::shared_ptr<base::Broadcast<bool>::Sender> end) {
  co_await std::move(task);
  end->send(true);
}

// `job` on the blocking pool, given up at `until` with `elapsed` as its value (the job still
// runs to its end); none when the pool took no more work. Callers pass a named job.
template <class T>
asio::awaitable<std::optional<T>> await_blocking_until(const BlockingSpawner& spawn,
                                                       std::function<T()>& job,
                                                       Clock::time_point until, T elapsed) {
  asio::steady_timer bound(co_await asio::this_coro::executor, until);
  auto running = base::run_blocking(spawn, job);
  auto bounding = bound.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(running), std::move(bounding));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) co_return std::optional<T>(std::move(elapsed));
  co_return std::move(std::get<0>(outcome));
}

// The scope a diagnostics answer read, as the acknowledgement's finishing looks at it.
class DiagnosticScopeGrace final : public DiagnosticScopeView {
 public:
  explicit DiagnosticScopeGrace(std::shared_ptr<Gen2Scope> scope) : scope_(std::move(scope)) {}
  bool within_stop_grace() const override { return scope_within_stop_grace(*scope_); }

 private:
  std::shared_ptr<Gen2Scope> scope_;
};

// The native read step on the blocking pool; it owns what it reads with, its permit included,
// which it gives back when the read ends (or when the job is dropped unrun).
std::function<base::Result<NativeDiagnosticPage>()> native_read_job(
    std::shared_ptr<NativeObservationPermit> permit,
    std::shared_ptr<v1_gen2_control::NativeDevice> device, std::uint64_t after,
    std::uint32_t limit) {
  return [permit = std::move(permit), device = std::move(device), after, limit] {
    return run_native_diagnostic_read(std::move(*permit), *device, after, limit);
  };
}

using FenceResult = base::Result<platform::FencedExecutable>;

std::function<FenceResult()> direct_fence_job(SelectionExecutable verified) {
  return [verified = std::move(verified)] { return fence_direct_application_step(verified); };
}

std::uint64_t system_unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

using AuthorityResult = base::Result<AuthorityReply, BackendFailure>;
using Targets = base::Result<std::vector<DestinationTarget>>;

std::function<AuthorityResult()> authority_job(
    std::shared_ptr<const backend_client::Client> backend, AuthorityExchangeContext context,
    AuthorityRefreshRequest request) {
  return [backend = std::move(backend), context = std::move(context),
          request = std::move(request)]() -> AuthorityResult {
    auto reply = send_authority_status_request(*backend, context, request, kAuthorityExchangeLimit);
    // A session working with an issued identity also has the identity confirmed current.
    if (reply && context.issued && *context.issued) {
      auto confirmed = send_issued_identity_status_request(*backend, request.bearer_credential,
                                                           **context.issued, context.ticket_clock);
      QUORVAN_TRY(confirmed);
    }
    return reply;
  };
}

std::function<base::Status()> credentials_host_job(
    std::function<base::Status(std::chrono::seconds)> start, std::chrono::seconds interval) {
  return [start = std::move(start), interval]() -> base::Status { return start(interval); };
}

std::function<Targets()> resolution_job(std::shared_ptr<const ApprovedSelectionSource> source,
                                        std::vector<at::V1Gen2SelectedGame> games) {
  return [source = std::move(source), games = std::move(games)]() -> Targets {
    auto targets = source->resolve_selection_targets(games);
    if (!targets) return targets;
    // The game's files are read here, off the host's strand, so its router knows what to stop.
    for (auto& target : *targets) {
      target.applications = present_application_keys(target.game.verified_paths);
    }
    return targets;
  };
}

// One plan entry per selected game, in target order, carrying the routers' plans of its families;
// a game left without one (no family planned) gets no router. Each family of a game bound to the
// configuration is published with its own plan: the first family's on the game's start record,
// the second's on a companion started after it. A plan that cannot be published refuses the
// selection before any router is started.
base::Result<std::vector<GamePlanEntry>> router_plan_entries(
    const std::vector<DestinationTarget>& targets) {
  std::vector<GamePlanEntry> entries;
  std::vector<DispatchRecord> records;
  std::vector<std::vector<const DestinationTarget*>> families;
  for (const auto& target : targets) {
    if (!target.route_plan) continue;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const GamePlanEntry& entry) {
      return entry.game == target.slug;
    });
    if (found == entries.end()) {
      GamePlanEntry entry;
      entry.game = target.slug;
      entry.identity = target.identity;
      entry.text = target.game.route_city;
      entry.first_texts = target.game.relay_path;
      entry.second_texts = target.game.verified_paths;
      entry.applications = target.applications;
      {
        std::lock_guard lock(entry.deadline->lock);
        entry.deadline->deadline = target.usable_until;
      }
      DispatchRecord record;
      record.game_id = target.game_id;
      record.game_name = target.slug;
      record.executables = target.game.verified_paths;
      entries.push_back(std::move(entry));
      records.push_back(std::move(record));
      families.emplace_back();
      found = std::prev(entries.end());
    }
    const auto index = static_cast<std::size_t>(found - entries.begin());
    found->destination_plans.push_back(target.route_plan);
    records[index].destination_plans.push_back(target.route_plan);
    families[index].push_back(&target);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& planned = families[i];
    for (std::size_t f = 0; f < planned.size(); ++f) {
      // A game the configuration does not bind keeps no plan; its router says so.
      if (!planned[f]->binding) continue;
      auto publication = scope_publication_plan(*planned[f], planned.size());
      if (!publication) return base::fail(std::move(publication).error());
      // An exit with a UDP route starts the scope's UDP worker too.
      auto udp = udp_dispatch_plan(*planned[f]);
      if (!udp) return base::fail(std::move(udp).error());
      if (f == 0) {
        records[i].publication = std::move(publication).value();
        records[i].udp_plan = std::move(udp).value();
        continue;
      }
      DispatchRecord companion;
      companion.game_id = records[i].game_id;
      companion.game_name = records[i].game_name;
      companion.executables = records[i].executables;
      companion.destination_plans = {planned[f]->route_plan};
      companion.publication = std::move(publication).value();
      companion.udp_plan = std::move(udp).value();
      records[i].companions.push_back(std::move(companion));
    }
    entries[i].start = std::make_shared<const DispatchRecord>(std::move(records[i]));
  }
  return entries;
}

class Gen2Routing final : public AccountRouting {
 public:
  Gen2Routing(std::shared_ptr<Gen2Host> host, AccountRouteKey key, BlockingSpawner spawn)
      : host_(std::move(host)), key_(key), spawn_(std::move(spawn)) {}

  CommandResult run_command(const PrincipalRequest&) override {
    return base::fail(text_error("command needs the actor's runtime"));
  }

  asio::awaitable<CommandResult> run_command_async(const PrincipalRequest& request) override {
    const auto& command = request.request.request.value;
    if (auto* c = std::get_if<at::V1Gen2CredentialsRequest>(&command)) {
      co_return co_await run_credentials(request.caller, *c);
    }
    if (auto* s = std::get_if<at::V1Gen2Selection>(&command)) {
      co_return co_await run_selection(request.caller, *s);
    }
    if (auto* d = std::get_if<at::V1Gen2Direct>(&command)) {
      co_return co_await run_direct(*d);
    }
    if (auto* d = std::get_if<at::V1Gen2DiagnosticRequest>(&command)) {
      co_return co_await run_diagnostics(request.caller, *d);
    }
    // Status requests are answered by the host from the published snapshot.
    co_return base::fail(text_error("status is answered from the published snapshot"));
  }

  std::size_t routing_account_count() const override {
    return host_->with_tables(
        [&](auto& accounts, auto&) { return accounts.contains(key_) ? std::size_t{1} : 0; });
  }

  std::size_t start_account_session_checks() override {
    // A copy of the entry: the check is handed over with the tables released.
    auto entry = host_->with_tables([&](auto& accounts, auto&) -> std::optional<LocalSessionEntry> {
      auto found = accounts.find(key_);
      if (found == accounts.end()) return std::nullopt;
      return found->second;
    });
    return entry && start_account_session_check(*entry, spawn_) ? 1 : 0;
  }

  void request_account_sessions_stop() override {
    host_->with_tables([&](auto& accounts, auto&) {
      if (auto found = accounts.find(key_); found != accounts.end()) {
        request_account_session_stop(found->second);
      }
    });
  }

  // Every ended entry of the host's table, whichever principal's, leaves it through its
  // retirement.
  void retire_stopped_account_sessions() override { reap_local_account_sessions(*host_, spawn_); }

  std::shared_ptr<Gen2AccountBackend> status_owner() const override {
    return host_->with_tables([&](auto& accounts, auto&) -> std::shared_ptr<Gen2AccountBackend> {
      auto found = accounts.find(key_);
      return found == accounts.end() ? nullptr : found->second.account;
    });
  }

  AccountRoutingStatus routing_status() const override {
    StatusApplications built;
    std::shared_ptr<LockedAccountSession> session;
    return gather_status(built, session);
  }

  // The ready games' scope families read from the driver: the status's samples are theirs.
  asio::awaitable<AccountRoutingStatus> read_routing_status() override {
    StatusApplications built;
    std::shared_ptr<LockedAccountSession> session;
    auto status = gather_status(built, session);
    const auto& controller = host_->inputs().controller;
    if (built.samples.empty() || !controller || !session) co_return status;
    using namespace boost::asio::experimental::awaitable_operators;
    auto sampled = sample_status_families(built, controller->application_enrollment(),
                                          std::move(session), spawn_);
    // Readers are never left waiting on the driver: past the limit the status goes out without
    // the games' figures, as for an account with no selection.
    asio::steady_timer bound(co_await asio::this_coro::executor, kStatusJoinLimit);
    auto limit = bound.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(sampled) || std::move(limit));
    if (raced.index() == 1) {
      status.applications.reset();
      status.scope_samples.clear();
      co_return status;
    }
    status.scope_samples = std::move(built.samples);
    co_return status;
  }

  // The status as the host's tables and the controller hold it; `built` keeps the ready
  // applications' samples and the scopes they name, `session` the selection's account session.
  AccountRoutingStatus gather_status(StatusApplications& built,
                                     std::shared_ptr<LockedAccountSession>& session) const {
    std::vector<std::string> routed;
    auto status = host_->with_tables([&](auto& accounts, auto& registry) {
      AccountRoutingStatus read;
      auto found = accounts.find(key_);
      if (found == accounts.end()) return read;
      // A session that stopped by itself (its proof past the grace) shows as inactive at once.
      if (!found->second.running()) found->second.activity->active = false;
      read.activity = found->second.activity;
      if (auto current = registry.current.find(key_); current != registry.current.end()) {
        read.selection_revision = current->second;
        read.applications.emplace();
        if (auto games = registry.unavailable.find(key_); games != registry.unavailable.end()) {
          read.unavailable_games = games->second;
        }
        // The games the selection gave a router, in target order.
        for (const auto& target : found->second.targets) {
          if (target.route_plan) routed.push_back(target.slug);
        }
        session = found->second.account->session;
      }
      return read;
    });
    // The controller's table is read with the host's tables released.
    const auto& controller = host_->inputs().controller;
    if (status.applications && !routed.empty()) {
      auto scopes = controller && session ? controller->scopes_of_session(session)
                                          : std::vector<RegisteredScope>{};
      built = status_applications(routed, scopes);
      status.applications = built.applications;
      status.scope_samples = built.samples;
    }
    return status;
  }

  void stop_local_account_sessions() override {
    auto taken = host_->with_tables([&](auto& accounts, auto& registry) {
      forget_selection(registry);
      return take_entry(accounts);
    });
    retire_entry(std::move(taken));
  }

  // The principal's routers are the actor's; what the routing itself still runs are the route
  // refresh tasks of the entries it took out.
  bool game_routers_idle() const override { return host_->route_refreshes_ended(key_); }

  std::unique_ptr<RouterPlanUpdate> take_router_plans() override {
    return std::move(pending_plans_);
  }

  std::unique_ptr<RouterRetirement> take_router_retirement() override {
    return std::move(router_retirement_);
  }

  PendingPlanRequest retire_all_game_routers(GameRouterSet& set, SharedConfiguration configuration,
                                             PendingPlanRequest previous) override {
    // The routers' scopes are stopped with the host's tables released; the owners' plans are
    // emptied under them after.
    LocalSessionTable none;
    auto request = v1_client_service::retire_all_game_routers(set, none, std::move(configuration),
                                                              std::move(previous));
    host_->with_tables([&](auto& accounts, auto&) {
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
    return plan_owners_again(std::move(request), set);
  }

  // Renews the backend proof while it still holds and is within its renewal lead, and once
  // when a new session has run for its first refresh delay, never before the session's
  // `authority_not_before`; a proof that has lapsed is never renewed here (the session then
  // needs new credentials).
  void maintain() override {
    auto backend = host_->inputs().backend;
    auto session = account_session();
    if (!backend || !session || renewal_running_->load()) return;
    AuthorityRefreshRequest request;
    AuthorityExchangeContext context;
    {
      std::lock_guard lock(session->lock);
      auto& s = session->session;
      auto expiry = check_account_session_expiry(s);
      if (!expiry || !*expiry) return;
      // A backend that asked for a pause (its Retry-After) is not asked again before it ends.
      if (s.authority_not_before && s.clock() < *s.authority_not_before) return;
      // A session that was replaced or retired first gets no refresh of its own.
      const bool first_due = first_refresh_ && first_refresh_->session.lock() == session &&
                             s.clock() >= first_refresh_->at;
      if (!first_due && **expiry - s.clock() > kAuthorityRenewalLead) return;
      first_refresh_.reset();
      request.bearer_credential = s.bearer_credential;
      request.sequence_at_prepare = s.credential_sequence;
      request.deadline_at_prepare = **expiry;
      context = authority_exchange_context(s);
      context.control_plane_clock = host_->inputs().control_plane_clock;
    }
    renewal_running_->store(true);
    auto job = authority_job(std::move(backend), std::move(context), request);
    const bool taken = spawn_([job = std::move(job), session, request, running = renewal_running_] {
      auto result = job();
      {
        std::lock_guard lock(session->lock);
        // A refused renewal is the session's own business: it counts or stops the session.
        (void)apply_authority_status_result(session->session, request.sequence_at_prepare,
                                            std::move(result), request.deadline_at_prepare, false);
      }
      running->store(false);
    });
    if (!taken) renewal_running_->store(false);
  }

 private:
  std::shared_ptr<LockedAccountSession> account_session() const {
    return host_->with_tables([&](auto& accounts, auto&) -> std::shared_ptr<LockedAccountSession> {
      auto found = accounts.find(key_);
      return found == accounts.end() ? nullptr : found->second.account->session;
    });
  }

  // The principal's entry taken out of the table, if it has one; under the tables' lock.
  std::optional<LocalSessionEntry> take_entry(LocalSessionTable& accounts) {
    auto found = accounts.find(key_);
    if (found == accounts.end()) return std::nullopt;
    return take_local_session_entry(*host_, accounts, found);
  }

  // An entry taken out is retired as the sweep retires one, with the tables released.
  void retire_entry(std::optional<LocalSessionEntry> taken) {
    if (taken) retire_local_session_entry(*host_, std::move(*taken), spawn_);
  }

  void forget_selection(PrincipalRegistry& registry) const {
    registry.current.erase(key_);
    registry.unavailable.erase(key_);
  }

  enum class Lookup { found, stale, absent };
  // The live entry's backend, or why there is none; a stale entry is retired on the way.
  std::pair<Lookup, std::shared_ptr<Gen2AccountBackend>> find_local_account_session() {
    std::optional<LocalSessionEntry> stale;
    auto looked_up = host_->with_tables([&](auto& accounts, auto& registry) {
      auto found = accounts.find(key_);
      if (found == accounts.end())
        return std::pair{Lookup::absent, std::shared_ptr<Gen2AccountBackend>{}};
      if (!found->second.running()) {
        stale = take_entry(accounts);
        forget_selection(registry);
        return std::pair{Lookup::stale, std::shared_ptr<Gen2AccountBackend>{}};
      }
      return std::pair{Lookup::found, found->second.account};
    });
    retire_entry(std::move(stale));
    return looked_up;
  }

  base::Result<std::shared_ptr<Gen2AccountBackend>, ServiceError> require_local_account_session() {
    auto [lookup, account] = find_local_account_session();
    if (lookup != Lookup::found) return base::fail(ServiceError::of(NoSession{}));
    return account;
  }

  base::Status check_principal(const Gen2AccountBackend& account, const CallerIdentity& caller,
                               std::string_view refusal) {
    std::lock_guard lock(account.session->lock);
    const auto& session = account.session->session;
    if (session.local_credential != base::hex_encode(caller.sid) ||
        session.local_generation != caller.logon_id) {
      return base::fail(std::string(refusal));
    }
    return {};
  }

  static base::Status proof_remaining(const Gen2AccountBackend& account) {
    std::lock_guard lock(account.session->lock);
    auto remaining = account_session_proof_remaining(account.session->session);
    QUORVAN_TRY(remaining);
    return {};
  }

  // ---- credentials ----

  // Over the session's own client.
  asio::awaitable<AuthorityResult> authority_exchange(
      std::shared_ptr<const backend_client::Client> backend, AuthorityExchangeContext context,
      AuthorityRefreshRequest request) {
    if (!backend) {
      co_return base::fail(BackendFailure(base::Error{std::string(kBackendUnconfigured)}));
    }
    auto job = authority_job(std::move(backend), std::move(context), std::move(request));
    auto running = base::run_blocking(spawn_, std::move(job));
    auto result = co_await std::move(running);
    if (!result) co_return base::fail(BackendFailure(base::Error{"service stopping"}));
    co_return std::move(*result);
  }

  // The installation identity check of a first sign-in; none when the command goes on.
  asio::awaitable<std::optional<ServiceError>> check_installation_identity(
      const at::V1Gen2CredentialsRequest& credentials) {
    const auto& in = host_->inputs();
    auto issued = in.issued_identity();
    std::optional<IssuedIdentityWindow> identity;
    // An identity without a usable window counts as none.
    if (issued && *issued) {
      if (auto window = issued_identity_window(**issued)) identity = std::move(window).value();
    }
    IssuedIdentityWindow binding;
    // An assertion that names no account binds none; the session opening refuses it.
    if (auto account = assertion_account(credentials.assertion)) binding.account = *account;
    if (identity) {
      binding.device = identity->device;
      binding.generation = identity->generation;
    }
    const bool running = host_->sessions().any_account_session_running();
    const auto now = in.unix_now ? in.unix_now() : system_unix_now();
    const auto state = classify_installation_identity(identity, binding, now, running);
    if (state == InstallationIdentityState::no_action) co_return std::nullopt;
    const bool routing = in.controller_activity() != 0;
    const bool renewal = state == InstallationIdentityState::renewal_due;
    if (routing) {
      if (renewal) co_return std::nullopt;
      co_return text_error("installation identity renewal deferred while routing");
    }
    const auto interval = renewal ? std::chrono::seconds(3600) : std::chrono::seconds(30);
    auto job = credentials_host_job(in.start_credentials_host, interval);
    auto starting = base::run_blocking(spawn_, std::move(job));
    auto started = co_await std::move(starting);
    if (!started) co_return text_error("service stopping");
    if (started->ok()) co_return ServiceError::of(EnrollmentPending{});
    if (renewal) co_return std::nullopt;  // a failed renewal start is dropped
    co_return text_error(started->error().message);
  }

  asio::awaitable<CommandResult> run_credentials(const CallerIdentity& caller,
                                                 const at::V1Gen2CredentialsRequest& credentials) {
    if (!credentials.refresh) {
      if (auto refused = co_await check_installation_identity(credentials)) {
        co_return base::fail(*refused);
      }
      co_return co_await open_new_session(caller, credentials);
    }
    auto [lookup, account] = find_local_account_session();
    if (lookup != Lookup::found) co_return base::fail(ServiceError::of(NoSession{}));
    co_return co_await renew_session(caller, *account, credentials);
  }

  asio::awaitable<CommandResult> renew_session(const CallerIdentity& caller,
                                               Gen2AccountBackend& account,
                                               const at::V1Gen2CredentialsRequest& credentials,
                                               bool replace_credentials = true) {
    SessionPrincipal principal{base::hex_encode(caller.sid), caller.logon_id};
    co_return co_await refresh_authority_status(account, principal, credentials.bearer,
                                                replace_credentials);
  }

  // One authority exchange for the session's principal under `bearer`, its reply applied.
  asio::awaitable<CommandResult> refresh_authority_status(Gen2AccountBackend& account,
                                                          const SessionPrincipal& principal,
                                                          const std::string& bearer,
                                                          bool replace_credentials) {
    AuthorityExchangeContext context;
    base::Result<AuthorityRefreshRequest> prepared = base::fail("account session stopped");
    {
      std::lock_guard lock(account.session->lock);
      auto& session = account.session->session;
      prepared = prepare_authority_refresh(session, principal, bearer);
      context = authority_exchange_context(session);
      context.control_plane_clock = host_->inputs().control_plane_clock;
    }
    if (!prepared) co_return base::fail(text_error(prepared.error().message));
    auto reply = co_await authority_exchange(account.backend, context, *prepared);
    std::lock_guard lock(account.session->lock);
    auto applied = apply_authority_status_result(
        account.session->session, prepared->sequence_at_prepare, std::move(reply),
        prepared->deadline_at_prepare, replace_credentials);
    if (!applied) co_return base::fail(text_error(applied.error().reported));
    co_return empty_outcome();
  }

  asio::awaitable<CommandResult> open_new_session(const CallerIdentity& caller,
                                                  const at::V1Gen2CredentialsRequest& credentials) {
    const auto& in = host_->inputs();
    // A new sign-in replaces the principal's session, whatever it was.
    retire_entry(host_->with_tables([&](auto& accounts, auto&) { return take_entry(accounts); }));
    const bool full = host_->with_tables(
        [&](auto& accounts, auto&) { return accounts.size() >= kMostLocalAccounts; });
    if (full) co_return base::fail(text_error("unknown local account session/capacity"));
    auto issued = in.issued_identity();
    if (!issued || !*issued) co_return base::fail(text_error("issued installation required"));
    // The session names its local user by the SID's text: the publication builds the user's
    // match descriptor from it and the issued binding hashes it.
    const auto principal_text = platform::sid_to_string(caller.sid);
    if (principal_text.empty() || caller.match_descriptor.empty() || caller.logon_id == 0 ||
        credentials.bearer.empty() || credentials.bearer.size() > kMaxBearerCredential) {
      co_return base::fail(text_error("enrollment principal/credential"));
    }
    auto account_text = assertion_account(credentials.assertion);
    if (!account_text) co_return base::fail(text_error(account_text.error().message));
    auto account_id = parse_account_key(*account_text);
    if (!account_id) co_return base::fail(text_error(account_id.error().message));
    auto entropy = draw_session_entropy(platform::fill_system_random);
    if (!entropy) co_return base::fail(text_error(entropy.error().message));

    auto account = std::make_shared<Gen2AccountBackend>();
    account->session = std::make_shared<LockedAccountSession>();
    account->backend = session_http_client(in.backend);
    account->measure = in.measure;
    account->busy_gate = in.busy_gate;
    AuthorityExchangeContext context;
    AuthorityRefreshRequest first;
    {
      auto& session = account->session->session;
      session.local_credential = base::hex_encode(caller.sid);
      session.principal_text = principal_text;
      session.local_generation = caller.logon_id;
      session.bearer_credential = credentials.bearer;
      // The binding is the account the assertion names on the installation's device and
      // generation: an authority reply of any other account is then not current.
      session.backend_binding = (*issued)->binding;
      session.backend_binding.account = *account_text;
      session.account_id = *account_id;
      session.entropy = *entropy;
      session.installation_id = (*issued)->binding.installation;
      session.generation = (*issued)->binding.generation;
      session.clock = in.clock;
      session.ticket_clock = in.ticket_clock;
      context = authority_exchange_context(session);
      context.control_plane_clock = in.control_plane_clock;
      first.bearer_credential = credentials.bearer;
      first.sequence_at_prepare = session.credential_sequence;
    }
    auto reply = co_await authority_exchange(account->backend, context, first);
    {
      std::lock_guard lock(account->session->lock);
      auto applied =
          apply_authority_status_result(account->session->session, first.sequence_at_prepare,
                                        std::move(reply), std::nullopt, false);
      if (!applied) co_return base::fail(text_error(applied.error().reported));
      account->session->session.issued_installation = *issued;
    }
    // Confirmation: a second exchange under the proof the first one installed.
    auto renewed = co_await renew_session(caller, *account, credentials, false);
    QUORVAN_CO_TRY(renewed);

    LocalSessionEntry entry;
    entry.principal = caller;
    entry.account = account;
    entry.activity = std::make_shared<AccountActivity>();
    entry.activity->active = true;
    auto starter = session_task_starter();
    entry.start_task = co_await std::move(starter);
    // The refresh ends by itself once the session stops; nothing aborts it.
    entry.session_task = ControllerTask{
        start_route_refresh(account, entry.plans, in.route_refresh_interval, entry.start_task), {}};
    // Another principal may have taken the last slot while the exchanges ran, and another
    // sign-in of this principal may have put its entry in place meanwhile: that one is replaced.
    std::optional<LocalSessionEntry> replaced;
    const bool inserted = host_->with_tables([&](auto& accounts, auto& registry) {
      if (!accounts.contains(key_) && accounts.size() >= kMostLocalAccounts) return false;
      replaced = take_entry(accounts);
      accounts.emplace(key_, std::move(entry));
      // A new session is never the one the principal's selection was made under.
      forget_selection(registry);
      return true;
    });
    retire_entry(std::move(replaced));
    if (!inserted) {
      std::lock_guard lock(account->session->lock);
      stop_account_session(account->session->session);
      co_return base::fail(text_error("unknown local account session/capacity"));
    }
    host_->sessions().register_account_session_handles(
        {account->session->session.running, account->session});
    first_refresh_ = FirstRefresh{account->session, in.clock() + kFirstAuthorityRefreshDelay};
    co_return empty_outcome();
  }

  // Where a session's own tasks run: the host's starter when it has one, else the executor of
  // the actor that opened the session.
  asio::awaitable<std::function<void(asio::awaitable<void>)>> session_task_starter() {
    if (const auto& start = host_->inputs().start_session_task) co_return start;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return [executor](asio::awaitable<void> body) {
      // The task's report going (even on a failure) reads as ended.
      asio::co_spawn(executor, std::move(body), [](const std::exception_ptr&) {});
    };
  }

  // The session's route refresh task: it ends by itself once the session stops, and the
  // controller's shutdown waits it out. Its end, as a watch.
  base::Broadcast<bool>::Receiver start_route_refresh(
      const std::shared_ptr<Gen2AccountBackend>& account,
      std::shared_ptr<AccountRoutePlanList> plans, std::chrono::milliseconds interval,
      const std::function<void(asio::awaitable<void>)>& start) {
    std::shared_ptr<const std::atomic<bool>> running;
    RouteStopReceiver stop;
    {
      std::lock_guard lock(account->session->lock);
      running = account->session->session.running;
      stop = account->session->session.stop_signal.subscribe();
    }
    auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
    auto ended = finished->subscribe();
    if (const auto& controller = host_->inputs().controller) {
      controller->spawn_controller_task(ControllerTask{finished->subscribe(), [] {}});
    }
    auto refresh =
        run_account_route_refresh_task(account_backend_route_plan_source(account), std::move(plans),
                                       std::move(running), std::move(stop), interval);
    start(reporting_end(std::move(refresh), finished));
    return ended;
  }

  // ---- selection ----

  base::Status replace_account_destination_plans(
      const Gen2AccountBackend& account, std::vector<std::shared_ptr<AccountRoutePlan>> plans) {
    return host_->with_tables([&](auto& accounts, auto&) {
      return v1_client_service::replace_account_destination_plans(accounts, account,
                                                                  std::move(plans));
    });
  }

  // The host actor refreshes the account's routers from these after the command.
  void hand_plans_to_routers(const std::shared_ptr<Gen2AccountBackend>& account,
                             std::vector<GamePlanEntry> entries) {
    pending_plans_ =
        std::make_unique<RouterPlanUpdate>(RouterPlanUpdate{account, std::move(entries)});
  }

  void record_selection_revision(std::uint64_t revision, std::vector<std::string> unavailable) {
    host_->with_tables([&](auto&, auto& registry) {
      registry.current[key_] = revision;
      if (unavailable.empty()) {
        registry.unavailable.erase(key_);
      } else {
        registry.unavailable[key_] = std::move(unavailable);
      }
    });
  }

  asio::awaitable<CommandResult> run_selection(const CallerIdentity& caller,
                                               const at::V1Gen2Selection& selection) {
    auto account = require_local_account_session();
    QUORVAN_CO_TRY(account);
    if (auto same = check_principal(**account, caller, "local principal mismatch"); !same) {
      co_return base::fail(text_error(same.error().message));
    }
    auto accepted = host_->with_tables([&](auto&, auto& registry) {
      return check_selection_revision(registry.accepted, key_, selection.revision);
    });
    QUORVAN_CO_TRY(accepted);
    auto validated = check_bounded_game_selection(selection.games);
    QUORVAN_CO_TRY(validated);
    // The routers the host starts from the recorded selection route by these plans; a new
    // selection begins with none.
    if (auto replaced = replace_account_destination_plans(**account, {}); !replaced) {
      co_return base::fail(text_error(replaced.error().message));
    }
    if (selection.games.empty()) {
      hand_plans_to_routers(*account, {});
      host_->with_tables([&](auto& accounts, auto&) {
        if (auto found = accounts.find(key_); found != accounts.end()) {
          found->second.targets.clear();
          found->second.selected_plans.clear();
        }
      });
      record_selection_revision(selection.revision, {});
      co_return empty_outcome();
    }
    auto planned = plan_selected_games(*account, selection.revision, selection.games);
    co_return co_await std::move(planned);
  }

  // The games resolved against the configuration in force, each family planned with the
  // backend by the route plan procedure, and the plans handed to the routers and recorded under
  // `revision`. The command runs without the router set: the host actor refreshes the routers
  // with the handed entries once it ends.
  asio::awaitable<CommandResult> plan_selected_games(std::shared_ptr<Gen2AccountBackend> account,
                                                     std::uint64_t revision,
                                                     std::vector<at::V1Gen2SelectedGame> selected) {
    auto source = host_->inputs().selection_source;
    auto unlisted = std::make_shared<std::vector<std::string>>();
    auto steps = owner_plan_steps(account, std::move(selected), unlisted);
    steps.configuration_current = [source] { return source->check_configuration_current(); };
    steps.replace_plans = [this, revision, unlisted, replace = std::move(steps.replace_plans)](
                              std::vector<SharedDestinationPlan> plans) -> base::Status {
      if (auto replaced = replace(std::move(plans)); !replaced) return replaced;
      record_selection_revision(revision, std::move(*unlisted));
      return {};
    };
    const auto routers = handed_routers([this, account](std::vector<GamePlanEntry> entries) {
      hand_plans_to_routers(account, std::move(entries));
    });
    auto planned = plan_owner_routes(steps, routers);
    const auto done = co_await std::move(planned);
    if (!done) co_return base::fail(text_error(done.error().message));
    co_return empty_outcome();
  }

  // Each owner's games planned again as its routers carried them, by the route plan procedure:
  // the routers are refreshed with the new plans and their own plans become the owner's. An
  // owner that is no longer the principal's live session, or whose planning failed, stays for a
  // retry.
  asio::awaitable<PendingPlanRequest> plan_owners_again(PendingPlanRequest request,
                                                        GameRouterSet& set) {
    std::vector<OwnerSelection> failed;
    for (const auto& owner : request.owners) {
      auto planned = replan_owner(owner, request.configuration, set);
      const auto done = co_await std::move(planned);
      if (!done) failed.push_back(owner);
    }
    co_return next_pending_plan(request, std::move(failed), set, usable_rule());
  }

  ConfigurationUsable usable_rule() const {
    const auto& given = host_->inputs().configuration_usable;
    return given ? ConfigurationUsable(given) : ConfigurationUsable(&configuration_usable);
  }

  asio::awaitable<base::Status> replan_owner(const OwnerSelection& owner,
                                             SharedConfiguration configuration,
                                             GameRouterSet& set) {
    auto account = require_local_account_session();
    if (!account) co_return base::fail(account.error().display());
    if (*account != owner.owner) co_return base::fail("routing account not enrolled");
    const bool selected =
        host_->with_tables([&](auto&, auto& registry) { return registry.current.contains(key_); });
    // A selection withdrawn since leaves nothing to plan.
    if (!selected) co_return base::Status{};
    std::vector<at::V1Gen2SelectedGame> games;
    for (const auto& game : owner.games) {
      games.push_back({game.game, game.text, game.first_texts, game.second_texts});
    }
    auto steps = owner_plan_steps(*account, std::move(games));
    steps.configuration_current = [usable = usable_rule(),
                                   source = host_->inputs().selection_source,
                                   configuration = std::move(configuration)]() -> base::Status {
      if (usable(configuration) && source->check_configuration_current().ok()) return {};
      return base::fail("configuration retired/expired");
    };
    const auto routers = held_routers(set, key_, owner.owner);
    auto planned = plan_owner_routes(steps, routers);
    co_return co_await std::move(planned);
  }

  // What one owner's planning reaches but its configuration check: the host's selection source
  // on the blocking pool, the owner's session and backend, the ticket clock and the host's
  // account table. The owner's resolved targets are kept between the steps. When `unlisted` is
  // given, games the configuration does not list are left out and named there.
  OwnerPlanSteps owner_plan_steps(std::shared_ptr<Gen2AccountBackend> account,
                                  std::vector<at::V1Gen2SelectedGame> games,
                                  std::shared_ptr<std::vector<std::string>> unlisted = nullptr) {
    auto source = host_->inputs().selection_source;
    auto targets = std::make_shared<std::vector<DestinationTarget>>();
    auto target_of = [targets](const std::string& game, unsigned family) -> DestinationTarget* {
      for (auto& target : *targets) {
        if (target.slug == game && target.family == family) return &target;
      }
      return nullptr;
    };
    OwnerPlanSteps steps;
    steps.proof_remaining = [account] { return proof_remaining(*account); };
    steps.resolve = [this, source, targets, games = std::move(games),
                     unlisted]() -> asio::awaitable<base::Result<std::vector<OwnerPlanEntry>>> {
      auto asked = games;
      if (unlisted) {
        const auto listed = source->listed_games();
        std::erase_if(asked, [&](const at::V1Gen2SelectedGame& game) {
          if (std::find(listed.begin(), listed.end(), game.slug) != listed.end()) return false;
          unlisted->push_back(game.slug);
          return true;
        });
      }
      targets->clear();
      if (asked.empty()) co_return std::vector<OwnerPlanEntry>{};
      auto job = resolution_job(source, std::move(asked));
      auto resolving = base::run_blocking(spawn_, std::move(job));
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return base::fail("service stopping");
      if (!*resolved) co_return base::fail(resolved->error());
      *targets = std::move(*resolved).value();
      std::vector<OwnerPlanEntry> entries;
      for (const auto& target : *targets) {
        OwnerPlanEntry entry;
        entry.entry.game = target.slug;
        entry.entry.identity = target.identity;
        entry.family = target.family;
        entries.push_back(std::move(entry));
      }
      co_return entries;
    };
    steps.family_targets = [targets](unsigned family) {
      return family_exit_targets(*targets, family);
    };
    steps.request_family_plan = [account, target_of](unsigned family,
                                                     const std::vector<RequestedGame>& requested,
                                                     const std::vector<at::IpAddress>&)
        -> asio::awaitable<base::Result<at::Gen2InitialRouteResponse>> {
      // The exchange asks as a selection's does: the address set narrows nothing.
      std::vector<at::Gen2InitialRouteGame> asked;
      for (const auto& game : requested) {
        if (const auto* target = target_of(game.game, family)) {
          asked.push_back(target->plan_request_game());
        }
      }
      auto reply = co_await request_session_route_plan(*account, std::move(asked));
      co_return reply;
    };
    steps.bind_choice = [target_of](OwnerPlanEntry& entry,
                                    const at::Gen2InitialRouteChoice& choice) -> base::Status {
      auto* target = target_of(entry.entry.game, entry.family);
      if (!target) return base::fail("initial plan game missing");
      return bind_initial_route_choice(*target, choice);
    };
    steps.validate_plan =
        [this, source, target_of](
            const OwnerPlanEntry& entry,
            const at::Gen2DestinationPlan& plan) -> base::Result<SharedDestinationPlan> {
      auto* target = target_of(entry.entry.game, entry.family);
      if (!target) return base::fail("unexpected destination game");
      auto validated = validate_destination_plans(*target, plan);
      QUORVAN_TRY(validated);
      target->plan = std::move(validated).value();
      auto routed =
          source->route_plan(*target, *target->plan, host_->inputs().ticket_clock().latest);
      QUORVAN_TRY(routed);
      target->route_plan = std::move(routed).value();
      return target->route_plan;
    };
    steps.router_entries =
        [targets](std::vector<OwnerPlanEntry> planned) -> base::Result<std::vector<GamePlanEntry>> {
      auto built = router_plan_entries(*targets);
      QUORVAN_TRY(built);
      auto entries = std::move(built).value();
      // A game none of whose families was asked keeps its current router: its entry names it.
      for (auto& family : planned) {
        const bool named = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
          return entry.game == family.entry.game;
        });
        if (!named) entries.push_back(std::move(family.entry));
      }
      return entries;
    };
    steps.replace_plans = [this, account, targets](std::vector<SharedDestinationPlan> plans) {
      return host_->with_tables([&](auto& accounts, auto&) -> base::Status {
        auto replaced = replace_account_router_plans(accounts, *account, std::move(plans));
        if (!replaced) return replaced;
        // The status names the games the routers were planned for.
        if (auto found = accounts.find(key_);
            found != accounts.end() && found->second.account == account) {
          found->second.targets = *targets;
        }
        return {};
      });
    };
    return steps;
  }

  // ---- Direct and diagnostics ----

  asio::awaitable<CommandResult> run_direct(const at::V1Gen2Direct& direct) {
    auto account = require_local_account_session();
    QUORVAN_CO_TRY(account);
    auto intent = host_->with_tables([&](auto&, auto& registry) -> base::Status {
      auto current = registry.current.find(key_);
      if (current == registry.current.end() || current->second != direct.selection_revision) {
        return base::fail("Direct selection revision mismatch");
      }
      auto checked = check_selection_revision(registry.intents, key_, direct.intent_revision);
      if (!checked) return base::fail(checked.error().display());
      return {};
    });
    if (!intent) co_return base::fail(text_error(intent.error().message));
    const auto& controller = host_->inputs().controller;
    if (!controller) co_return empty_outcome();
    auto family = controller->live_scopes_of_application(direct.application);
    if (family.empty()) co_return empty_outcome();
    const auto session = (*account)->session;
    if (auto same = check_direct_family(family, session, direct.selection_generation); !same) {
      co_return base::fail(text_error(same.error().message));
    }
    auto first = family.front().scope;
    auto fenced = co_await run_direct_steps(**account, *first, direct.application);
    stop_direct_family(family);
    let_go_routers_of(*account, direct.application);
    if (!fenced) {
      post_scope_event(*first, "native_direct_routing_stopped", 0);
      co_return empty_outcome();
    }
    co_return co_await hand_over_to_direct_lease(std::move(family), std::move(*fenced), session);
  }

  // The Direct's game leaves routing with its scopes: its router goes with the command, every
  // other game the selection holds stays. An application no selected game registers under
  // lets nothing go.
  void let_go_routers_of(const std::shared_ptr<Gen2AccountBackend>& account,
                         const std::array<std::uint8_t, 32>& application) {
    auto retirement =
        host_->with_tables([&](auto& accounts, auto&) -> std::unique_ptr<RouterRetirement> {
          auto found = accounts.find(key_);
          if (found == accounts.end()) return nullptr;
          std::set<std::string> directed;
          for (const auto& target : found->second.targets) {
            if (target.applications.contains(application)) directed.insert(target.slug);
          }
          if (directed.empty()) return nullptr;
          auto let_go = std::make_unique<RouterRetirement>(RouterRetirement{account, {}});
          for (const auto& target : found->second.targets) {
            if (!directed.contains(target.slug)) let_go->kept.insert(target.slug);
          }
          return let_go;
        });
    if (retirement) router_retirement_ = std::move(retirement);
  }

  // After the family checks: the proof renewed, the identity and the verified executable
  // compared and the executable fenced again; the fenced executable, or none when the family
  // only stops.
  asio::awaitable<std::optional<platform::FencedExecutable>> run_direct_steps(
      Gen2AccountBackend& account, Gen2Scope& first, const std::array<std::uint8_t, 32>& app) {
    SessionPrincipal principal;
    std::string bearer;
    {
      std::lock_guard lock(account.session->lock);
      principal = {account.session->session.local_credential,
                   account.session->session.local_generation};
      bearer = account.session->session.bearer_credential;
    }
    auto renewed = co_await refresh_authority_status(account, principal, bearer, false);
    if (!renewed) co_return std::nullopt;
    const auto& record = *first.selection;
    base::Result<IssuedRequestBinding> binding = base::fail("account session stopped");
    {
      std::lock_guard lock(account.session->lock);
      binding = bind_issued_installation_session(account.session->session, record.binding.first,
                                                 record.binding.second, record.binding.value);
    }
    if (!binding || !check_direct_identity(record, *binding, app)) co_return std::nullopt;
    auto verified = take_verified_executable(first);
    if (!verified) co_return std::nullopt;
    auto job = direct_fence_job(std::move(verified).value());
    auto fencing = base::run_blocking(spawn_, std::move(job));
    auto fenced = co_await std::move(fencing);
    if (!fenced || !*fenced) co_return std::nullopt;
    if (!recheck_direct_executable(first, fenced->value())) co_return std::nullopt;
    co_return std::move(*fenced).value();
  }

  // The stopped family waited for within one common bound, then handed to the Direct
  // lease task; its first report awaited only when every member stopped in time.
  asio::awaitable<CommandResult> hand_over_to_direct_lease(
      std::vector<RegisteredScope> family, platform::FencedExecutable fenced,
      std::shared_ptr<LockedAccountSession> session) {
    const auto until = Clock::now() + kDirectFamilyStopWait;
    bool all_stopped = true;
    for (auto& member : family) {
      const bool ended = co_await wait_scope_status_change_until(member.retired, until);
      if (!ended) {
        all_stopped = false;
        break;
      }
    }
    auto [report, reported] = OneShot<bool>::make();
    auto pending = host_->inputs().controller->shared_activity();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    DirectLeaseStart start{family,
                           family.front().scope,
                           family.front().scope->selection,
                           std::move(session),
                           std::make_shared<platform::FencedExecutable>(std::move(fenced)),
                           pending,
                           std::move(report),
                           !all_stopped,
                           executor,
                           spawn_};
    pending->fetch_add(1);
    if (auto started = host_->inputs().start_direct_lease(std::move(start)); !started) {
      pending->fetch_sub(1);
      co_return base::fail(text_error(started.error().message));
    }
    if (!all_stopped) {
      HostAcknowledgement ack;
      ack.wire.notice.emplace().direct_pending = true;
      co_return ack;
    }
    (void)co_await base::receive(reported);
    co_return empty_outcome();
  }

  asio::awaitable<CommandResult> run_diagnostics(const CallerIdentity& caller,
                                                 const at::V1Gen2DiagnosticRequest& request) {
    const auto current = host_->with_tables([&](auto&, auto& registry) {
      auto found = registry.current.find(key_);
      return found == registry.current.end() ? std::optional<std::uint64_t>{}
                                             : std::optional(found->second);
    });
    if (!at::is_valid_gen2_diagnostic_request(request)) {
      co_return base::fail(text_error("diagnostic shape"));
    }
    auto account = host_->with_tables([&](auto& accounts, auto&) {
      auto found = accounts.find(key_);
      return found == accounts.end() ? nullptr : found->second.account;
    });
    if (!account) co_return base::fail(text_error("local account is not enrolled"));
    if (auto same = check_principal(*account, caller, "diagnostic principal mismatch"); !same) {
      co_return base::fail(text_error(same.error().message));
    }
    if (auto proof = proof_remaining(*account); !proof) {
      co_return base::fail(text_error(proof.error().message));
    }
    if (!current || *current != request.selection_revision) {
      co_return base::fail(text_error("diagnostic selection revision mismatch"));
    }
    const bool admitted = host_->with_tables(
        [](auto&, auto& registry) { return allow_diagnostic_request(registry.diagnostics); });
    if (!admitted) co_return base::fail(text_error("diagnostic request frequency"));
    const auto& in = host_->inputs();
    std::shared_ptr<Gen2Scope> scope;
    if (in.controller) {
      scope = find_owned_diagnostic_scope(*in.controller, request.application, request.scope,
                                          account->session);
    }
    if (!scope) co_return base::fail(text_error("diagnostic application not owned"));
    if (!scope_within_stop_grace(*scope)) {
      co_return base::fail(text_error("diagnostic scope expired"));
    }
    auto device = in.native_device();
    if (!device) {
      co_return base::fail(text_error(v1_gen2_control::native_redemption_error().text));
    }
    const auto permit_until = Clock::now() + kDiagnosticPermitWait;
    auto schedule = in.controller->observation_schedule();
    auto permit = co_await acquire_native_observation_permit(schedule, permit_until);
    if (!permit) co_return base::fail(text_error(permit.error().message));
    auto held = std::make_shared<NativeObservationPermit>(std::move(permit).value());
    auto job =
        native_read_job(std::move(held), std::move(device), request.native_after, request.limit);
    const auto until = Clock::now() + kDiagnosticNativeReadLimit;
    auto native = co_await await_blocking_until<base::Result<NativeDiagnosticPage>>(
        spawn_, job, until, base::fail(std::string(kDeadlineElapsed)));
    if (!native) co_return base::fail(text_error("service stopping"));
    if (!*native) co_return base::fail(text_error(native->error().message));
    auto page = collect_gen2_diagnostic_page(request, *scope, native->value());
    if (!page) co_return base::fail(text_error(page.error().message));
    if (!scope_within_stop_grace(*scope)) {
      co_return base::fail(text_error("account/scope retired during diagnostic read"));
    }
    if (auto proof = proof_remaining(*account); !proof) {
      co_return base::fail(text_error(proof.error().message));
    }
    HostAcknowledgement ack;
    ack.wire.diagnostics = std::move(page).value();
    ack.diagnostic_scope = std::make_shared<const DiagnosticScopeGrace>(std::move(scope));
    co_return ack;
  }

  std::shared_ptr<Gen2Host> host_;
  AccountRouteKey key_;
  BlockingSpawner spawn_;
  std::shared_ptr<std::atomic<bool>> renewal_running_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RouterPlanUpdate> pending_plans_;
  std::unique_ptr<RouterRetirement> router_retirement_;
  // The one authority refresh a new session is due after its first refresh delay.
  struct FirstRefresh {
    std::weak_ptr<LockedAccountSession> session;
    MonotonicInstant at;
  };
  std::optional<FirstRefresh> first_refresh_;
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
    std::lock_guard lock(entry.plans->mutex);
    entry.plans->plans.swap(weak);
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
  std::lock_guard lock(ending_mutex_);
  std::erase_if(ending_refreshes_, [](const auto& kept) { return retirement_watch_done(kept.second); });
  if (!retirement_watch_done(finished)) ending_refreshes_.emplace_back(key, std::move(finished));
}

bool Gen2Host::route_refreshes_ended(const AccountRouteKey& key) {
  std::lock_guard lock(ending_mutex_);
  std::erase_if(ending_refreshes_, [](const auto& kept) { return retirement_watch_done(kept.second); });
  return std::none_of(ending_refreshes_.begin(), ending_refreshes_.end(),
                      [&](const auto& kept) { return kept.first == key; });
}

std::unique_ptr<AccountRouting> gen2_account_routing(std::shared_ptr<Gen2Host> host,
                                                     AccountRouteKey key,
                                                     BlockingSpawner spawn_blocking) {
  return std::make_unique<Gen2Routing>(std::move(host), key, std::move(spawn_blocking));
}

}  // namespace quorvan::v1_client_service
