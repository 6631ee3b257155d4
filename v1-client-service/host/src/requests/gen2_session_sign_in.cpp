#include "gen2_session_sign_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/hex.hpp"
#include "base/run_blocking.hpp"
#include "base/try.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/system_random.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

// Closures are built outside coroutines: the compiler mishandles capturing moves in coroutine
// bodies.

// `task`, then `end` turned true.
asio::awaitable<void> reporting_end(asio::awaitable<void> task,
                                    std::shared_ptr<base::Broadcast<bool>::Sender> end) {
  co_await std::move(task);
  end->send(true);
}

std::uint64_t system_unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::function<base::Status()> credentials_host_job(
    std::function<base::Status(std::chrono::seconds)> start, std::chrono::seconds interval) {
  return [start = std::move(start), interval]() -> base::Status { return start(interval); };
}

}  // namespace

asio::awaitable<CommandResult> SessionSignIn::run_credentials(
    const CallerIdentity& caller, const at::V1Gen2CredentialsRequest& credentials) {
  if (!credentials.refresh) {
    if (auto refused = co_await check_installation_identity(credentials)) {
      co_return base::fail(*refused);
    }
    co_return co_await open_new_session(caller, credentials);
  }
  auto [lookup, account] = tables_.find_local_account_session();
  if (lookup != PrincipalTables::Lookup::found) co_return base::fail(ServiceError::of(NoSession{}));
  co_return co_await authority_.renew_session(caller, *account, credentials);
}

asio::awaitable<std::optional<ServiceError>> SessionSignIn::check_installation_identity(
    const at::V1Gen2CredentialsRequest& credentials) {
  const auto& in = tables_.host->inputs();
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
  const bool running = tables_.host->sessions().any_account_session_running();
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
  auto starting = base::run_blocking(tables_.spawn, std::move(job));
  auto started = co_await std::move(starting);
  if (!started) co_return text_error("service stopping");
  if (started->ok()) co_return ServiceError::of(EnrollmentPending{});
  if (renewal) co_return std::nullopt;  // a failed renewal start is dropped
  co_return text_error(started->error().message);
}

asio::awaitable<CommandResult> SessionSignIn::open_new_session(
    const CallerIdentity& caller, const at::V1Gen2CredentialsRequest& credentials) {
  const auto& in = tables_.host->inputs();
  // A new sign-in replaces the principal's session, whatever it was.
  tables_.retire_entry(tables_.host->with_tables(
      [&](auto& accounts, auto&) { return tables_.take_entry(accounts); }));
  const bool full = tables_.host->with_tables(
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
  auto reply = co_await authority_.authority_exchange(account->backend, context, first);
  {
    std::lock_guard lock(account->session->lock);
    auto applied =
        apply_authority_status_result(account->session->session, first.sequence_at_prepare,
                                      std::move(reply), std::nullopt, false);
    if (!applied) co_return base::fail(text_error(applied.error().reported));
    account->session->session.issued_installation = *issued;
  }
  // Confirmation: a second exchange under the proof the first one installed.
  auto renewed = co_await authority_.renew_session(caller, *account, credentials, false);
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
  const bool inserted = tables_.host->with_tables([&](auto& accounts, auto& registry) {
    if (!accounts.contains(tables_.key) && accounts.size() >= kMostLocalAccounts) return false;
    replaced = tables_.take_entry(accounts);
    accounts.emplace(tables_.key, std::move(entry));
    // A new session is never the one the principal's selection was made under.
    tables_.forget_selection(registry);
    return true;
  });
  tables_.retire_entry(std::move(replaced));
  if (!inserted) {
    std::lock_guard lock(account->session->lock);
    stop_account_session(account->session->session);
    co_return base::fail(text_error("unknown local account session/capacity"));
  }
  tables_.host->sessions().register_account_session_handles(
      {account->session->session.running, account->session});
  authority_.expect_first_refresh(account->session, in.clock() + kFirstAuthorityRefreshDelay);
  co_return empty_outcome();
}

asio::awaitable<std::function<void(asio::awaitable<void>)>> SessionSignIn::session_task_starter() {
  if (const auto& start = tables_.host->inputs().start_session_task) co_return start;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return [executor](asio::awaitable<void> body) {
    // The task's report going (even on a failure) reads as ended.
    asio::co_spawn(executor, std::move(body), [](const std::exception_ptr&) {});
  };
}

base::Broadcast<bool>::Receiver SessionSignIn::start_route_refresh(
    const std::shared_ptr<Gen2AccountBackend>& account, std::shared_ptr<AccountRoutePlanList> plans,
    std::chrono::milliseconds interval, const std::function<void(asio::awaitable<void>)>& start) {
  // The account session's own running flag, shared with the refresh task, which reads it on
  // whichever runtime thread resumes it; the session keeps it atomic for its holders.
  std::shared_ptr<const std::atomic<bool>> running;
  RouteStopReceiver stop;
  {
    std::lock_guard lock(account->session->lock);
    running = account->session->session.running;
    stop = account->session->session.stop_signal.subscribe();
  }
  auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
  auto ended = finished->subscribe();
  if (const auto& controller = tables_.host->inputs().controller) {
    controller->spawn_controller_task(ControllerTask{finished->subscribe(), [] {}});
  }
  auto refresh =
      run_account_route_refresh_task(account_backend_route_plan_source(account), std::move(plans),
                                     std::move(running), std::move(stop), interval);
  start(reporting_end(std::move(refresh), finished));
  return ended;
}

}  // namespace quorvan::v1_client_service
