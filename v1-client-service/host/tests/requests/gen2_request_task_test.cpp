/*
 * Runs the commands of a signed-in client against a fixture backend in one process. Credentials
 * open a session through authority exchanges, a selection asks for route plans and records them,
 * and Direct, diagnostics, maintenance and re-planning then work on what those left behind. The
 * RequestTask fixture makes the host on the first use of its routing, so a test sets the host's
 * inputs before that or resets the routing to have them taken up. Session tasks wait in an
 * io_context that moves only when a test runs it. The last tests check the plan table and the
 * identity rules without a host.
 */
#include "gen2_request_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <shared_mutex>
#include <thread>

#include "host_route_plans.hpp"
#include "host_router_start.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/model/service_manager.hpp"
#include "service_failure.hpp"
#include "support/diagnostic_device.hpp"
#include "support/gen2_backend.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/required.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_client_service/authority_exchange.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_registry_double.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;
namespace gc = api_types::gen2_config;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

// The prefix is followed by 32 hex digits, 16 bytes; an account of 15 bytes is refused further
// down.
constexpr const char* kAccount = "acct_00112233445566778899aabbccddeeff";
constexpr const char* kDevice = "0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d";

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The window opened 60 s ago and closes in 3600 s. Renewal falls due in the last third, here the
// last 1220 of 3660 s, so a sign-in with this identity does not start one.
SharedIssued issued_identity() {
  auto issued = std::make_shared<at::Issued>();
  issued->schema = 1;
  issued->binding.account = kAccount;
  issued->binding.device = kDevice;
  issued->binding.generation = 1;
  issued->binding.installation[0] = 9;
  issued->not_before = unix_now() - 60;
  issued->expires_at = unix_now() + 3600;
  return issued;
}

// Earliest and latest are the same instant, so the estimate has no spread, and it is marked as
// control-plane time. Tests of the host's own clock set ticket_clock to null instead.
v1_data_plane::TicketClockEstimate control_plane_now() {
  const auto ms = unix_now() * 1000;
  v1_data_plane::TicketClockEstimate estimate;
  estimate.reference = v1_data_plane::ClockReference::control_plane;
  estimate.earliest = ms;
  estimate.latest = ms;
  return estimate;
}

// One name serves as both relay id and physical exit. The ingress must be a well-formed address
// and port, since the parse result is dereferenced unchecked.
gc::Target approved(std::string slug, std::string exit, std::string ingress) {
  gc::Target t;
  t.slug = std::move(slug);
  t.exit_relay_id = exit;
  t.physical_exit = exit;
  t.ingress = *at::parse_socket_address(ingress);
  return t;
}

// Users differ in the last part of the SID alone: user 1 gives S-1-5-21-11-22-33-1001, user 2 ends
// in 1002. The logon id is 77 for each of them, so principals are told apart by SID.
CallerIdentity caller(std::uint8_t user = 1) {
  CallerIdentity c;
  const std::uint32_t subs[] = {21, 11, 22, 33, 1000u + user};
  c.sid = platform::make_sid(5, subs);
  c.match_descriptor = std::vector<std::uint8_t>(64, 2);
  c.logon_id = 77;
  return c;
}

// The default path names no file that these tests create, and a selection with it still succeeds.
// Tests that need the executable's identity pass a path that exists on the temporary machine.
at::V1Gen2SelectedGame selected(std::string slug, std::string path = "C:\\Games\\game.exe") {
  return {std::move(slug), std::nullopt, {}, {std::move(path)}};
}

class RequestTask : public ::testing::Test {
 protected:
  // The account fixture is built on the backend, which must therefore be declared before it.
  RequestTask() : account(backend) {
    at::PhysicalRelayProbeCatalogResponse catalog;
    catalog.relays.push_back({"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                              relay.udp_port(), 5, 500});
    account.set_catalog(catalog);
    account.set_account(kAccount, kDevice, 1);
    // The exits carry the ids and addresses of the two approved targets below; a plan for game-a
    // can so choose exit-a at 192.0.2.10.
    account.set_plan_exits({{"exit-a", {"192.0.2.10"}}, {"exit-b", {"192.0.2.11"}}});
    // The backend must report the identity that the host holds: a sign-in confirms it there, and a
    // single differing bit of the leaf hash refuses the session.
    account.set_issued(base::json::write_json(**identity));
    gc::Config config;
    config.targets = {approved("game-a", "exit-a", "192.0.2.10:443"),
                      approved("game-b", "exit-b", "192.0.2.11:443")};
    inputs.backend = testing_support::client_of(backend);
    // Reads the member at each call, so a test may replace or clear the identity after the host
    // has been made.
    inputs.issued_identity = [this] { return identity; };
    inputs.ticket_clock = control_plane_now;
    inputs.selection_source = configured_selection_source(config);
    // Notes the interval and returns start_result, which is a failure until a test clears it. A
    // start that a test did not expect therefore shows up as an error text.
    inputs.start_credentials_host = [this](std::chrono::seconds interval) -> base::Status {
      started_intervals.push_back(interval);
      return start_result;
    };
    // The sessions' refresh tasks run only where a test runs this context.
    inputs.start_session_task = [this](boost::asio::awaitable<void> task) {
      boost::asio::co_spawn(session_tasks, std::move(task), boost::asio::detached);
    };
  }

  // Host and routing are made together on first use, from the inputs as they are then. Resetting
  // routing_ alone is enough to have the next call make both again.
  AccountRouting& routing() {
    if (!routing_) {
      host = std::make_shared<Gen2Host>(inputs);
      routing_ =
          gen2_account_routing(host, account_route_key(caller()), [](std::function<void()> job) {
            // Runs the job on the calling thread, so that it has finished when the call returns.
            job();
            return true;
          });
    }
    return *routing_;
  }

  base::Result<HostAcknowledgement, ServiceError> run(at::V1Gen2ClientCommand command,
                                                      CallerIdentity who = caller()) {
    // The result comes back from the coroutine. The receiver stays in scope so that the request's
    // reply channel keeps its other end while the command runs.
    auto [sender, receiver] = OneShot<HostAcknowledgement>::make();
    PrincipalRequest request{who,
                             {++request_id, std::nullopt, std::move(command)},
                             std::move(sender),
                             Clock::now() + 30s};
    return run_coroutine(routing().run_command_async(request));
  }
  // A session opened under a clock the test moves on; its opening made two authority exchanges.
  std::shared_ptr<MonotonicInstant> open_under_moved_clock() {
    // The host's clock and the test share this instant. It stands still until the test adds to it,
    // which makes the limits below exact to the millisecond. The clock has to be in the inputs
    // before the first command makes the host.
    auto now = std::make_shared<MonotonicInstant>(std::chrono::steady_clock::now());
    inputs.clock = [now] { return *now; };
    EXPECT_EQ(text(run(credentials())), "ok");
    return now;
  }
  std::size_t authority_exchanges() {
    return account.requests(FixtureAccountBackend::kAuthorityStatus);
  }
  // Folds success and failure into one string, so a single comparison checks both that a command
  // failed and which rule refused it.
  static std::string text(const base::Result<HostAcknowledgement, ServiceError>& result) {
    return result.ok() ? "ok" : result.error().display();
  }
  // By default the assertion names the account that the backend and the issued identity hold;
  // anything else has to fail or be set up on both sides.
  at::V1Gen2ClientCommand credentials(bool refresh = false, std::string bearer = "bearer-1",
                                      std::string assertion = signed_in(kAccount)) {
    return {at::V1Gen2CredentialsRequest{refresh, std::move(assertion), std::move(bearer)}};
  }
  static std::string signed_in(std::string_view account) {
    return quorvan::testing::account_assertion(account, "signature");
  }
  at::V1Gen2ClientCommand selection(std::uint64_t revision,
                                    std::vector<at::V1Gen2SelectedGame> games) {
    return {at::V1Gen2Selection{revision, std::move(games)}};
  }

  // Declared first and so destroyed last: it outlives the routing and host whose tasks are queued
  // on it.
  boost::asio::io_context session_tasks;
  quorvan::testing::TestRelay relay;
  FixtureBackend backend;
  FixtureAccountBackend account;
  Gen2HostInputs inputs;
  std::optional<SharedIssued> identity = issued_identity();
  std::vector<std::chrono::seconds> started_intervals;
  base::Status start_result = base::fail("credentials host start interval");
  std::shared_ptr<Gen2Host> host;
  std::unique_ptr<AccountRouting> routing_;
  std::uint64_t request_id = 0;

  // A relayed family of one application under one verified selection of the requester's
  // session, its executable on the machine; the lease starts are kept.
  struct Family {
    std::array<std::uint8_t, 32> application{};
    std::shared_ptr<ScopeSelectionRecord> selection;
    std::vector<std::shared_ptr<Gen2Scope>> scopes;
    // Runs parallel to scopes. Sending true on an entry reports that scope as retired, which is
    // what a Direct waits for after telling it to stop.
    std::vector<std::shared_ptr<base::Broadcast<bool>::Sender>> retired;
  };
  std::optional<test::TemporaryMachine> direct_machine;
  std::shared_ptr<ScopeRegistryDouble> direct_registry;
  std::vector<DirectLeaseStart> lease_starts;
  // Raised for each Direct that the helpers build, since a Direct repeated with the same number is
  // refused as stale.
  std::uint64_t intent = 0;

  // Sets the controller and the lease starter before the first command, which makes the host. Its
  // assertions return from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void expect_direct_host() {
    direct_machine.emplace();
    // The directory C under the machine's root is its C: drive, so this file opens as C:\Game.exe.
    std::filesystem::create_directories(direct_machine->root() / "C");
    std::ofstream(direct_machine->root() / "C" / "Game.exe") << "game";
    direct_registry = std::make_shared<ScopeRegistryDouble>();
    inputs.controller = direct_registry;
    inputs.start_direct_lease = [this](DirectLeaseStart start) -> base::Status {
      // The task's first report, at once, as a lease granted.
      if (!start.not_all_stopped) start.report.send(true);
      // The start is moved away last, after its flag and its report have been used.
      lease_starts.push_back(std::move(start));
      return {};
    };
    ASSERT_EQ(text(run(credentials())), "ok");
    ASSERT_EQ(text(run(selection(3, {selected("game-a", "C:\\Game.exe")}))), "ok");
  }
  // Takes the first entry of the table without a check, so an account must be signed in.
  std::shared_ptr<LockedAccountSession> session() {
    return host->with_tables(
        [](auto& accounts, auto&) { return accounts.begin()->second.account->session; });
  }
  // Needs expect_direct_host first, for the executable, the session and the registry. The members
  // share one selection record, one verified executable and one session, as a Direct demands of a
  // family. A test passes a key when the family has to belong to a selected game.
  Family family(std::uint8_t app, std::size_t count = 2,
                std::optional<std::array<std::uint8_t, 32>> key = std::nullopt) {
    Family f;
    f.application = key ? *key : testing_support::filled<32>(app);
    auto file = platform::open_game_file_identity("C:\\Game.exe");
    quorvan::testing::required(file);
    auto record = std::make_shared<ScopeSelectionRecord>();
    record->generation = 7;
    record->application = f.application;
    {
      auto s = session();
      // The session may be read and bound only under its lock, which ends with this block before
      // the scopes are built.
      std::lock_guard lock(s->lock);
      auto bound = bind_issued_installation_session(s->session, f.application,
                                                    testing_support::filled<32>(4), 9);
      EXPECT_TRUE(bound) << bound.error().message;
      if (bound) record->binding = *bound;
    }
    f.selection = record;
    auto verified = std::make_shared<SelectionExecutable>(SelectionExecutable{"C:\\Game.exe", *file});
    for (std::size_t i = 0; i < count; ++i) {
      // Scope numbers come from the application: 5 gives 50 and 51, so families of different
      // applications do not share one.
      auto scope = std::make_shared<Gen2Scope>(app * 10 + i);
      scope->account_session = session();
      scope->selection = record;
      // Authority that is not withdrawn and a run deadline still ahead are both conditions of a
      // Direct; the refusal test breaks them one at a time.
      scope->selection_authority->store(true);
      scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
      scope->verified_executable = verified;
      auto retired = std::make_shared<base::Broadcast<bool>::Sender>(false);
      // A Direct finds its family through this registration, by session and application key, and
      // learns of a retirement from the receiver.
      direct_registry->scopes.push_back({scope, retired->subscribe(), session(), f.application});
      f.scopes.push_back(scope);
      f.retired.push_back(retired);
    }
    return f;
  }
  // The defaults fit the rest of the setup: generation 7 is that of the family's record, and 3 is
  // the revision selected by expect_direct_host.
  at::V1Gen2ClientCommand direct(const Family& f, std::uint64_t generation = 7) {
    return {at::V1Gen2Direct{f.application, generation, 3, ++intent}};
  }
  // Checks the origin as well, so a scope stopped for another reason does not count.
  static bool stopped_by_direct(const Gen2Scope& scope) {
    const auto ended = scope.ending.record();
    return ended && ended->origin == ScopeStopOrigin::direct;
  }
};

// However a session leaves the table (a stale entry found on a lookup, a new sign-in in its
// place, the actor's shutdown), it is retired at the controller (which releases its Direct
// leases), once, its retirement's task run by the session's task starter.
TEST_F(RequestTask, EveryWayASessionLeavesTheTableReleasesItsDirectLease) {
  enum class Way { stale_lookup, new_sign_in, shutdown };
  for (Way way : {Way::stale_lookup, Way::new_sign_in, Way::shutdown}) {
    SCOPED_TRACE(static_cast<int>(way));
    // Resetting both starts each round without a session and lets the next command take up this
    // round's registry.
    routing_.reset();
    host.reset();
    auto registry = std::make_shared<ScopeRegistryDouble>();
    inputs.controller = registry;
    ASSERT_EQ(text(run(credentials())), "ok");
    // This reference keeps the session alive after the table has dropped it, so that its state and
    // its calls can still be compared.
    auto leaving = session();
    const auto retirements = [&] {
      return std::count(registry->calls.begin(), registry->calls.end(),
                        ScopeRegistryDouble::Call{"retire_account_session", leaving});
    };
    EXPECT_EQ(retirements(), 0);
    switch (way) {
      case Way::stale_lookup: {
        {
          // Stops the session behind the table's back, leaving a stale entry for the next lookup
          // to find. The lock is let go before that command works on the same session.
          std::lock_guard lock(leaving->lock);
          stop_account_session(leaving->session);
        }
        EXPECT_NE(text(run(selection(1, {}))), "ok");
        EXPECT_EQ(routing().routing_account_count(), 0u);
        break;
      }
      case Way::new_sign_in:
        // The same principal signs in again, so the new session takes the old one's entry.
        ASSERT_EQ(text(run(credentials())), "ok");
        EXPECT_NE(session(), leaving);
        break;
      case Way::shutdown:
        routing().stop_local_account_sessions();
        EXPECT_EQ(routing().routing_account_count(), 0u);
        break;
    }
    EXPECT_TRUE(leaving->session.stopped);
    EXPECT_EQ(retirements(), 1);
    // A context that has run out of work stays stopped, and run_one_for would return at once
    // without this.
    session_tasks.restart();
    // Waits at most 100 steps of 50 ms, 5 s, and ends as soon as the retirement's task has run.
    for (int step = 0; step < 100 && *registry->retirement_tasks_run == 0; ++step) {
      session_tasks.run_one_for(50ms);
    }
    EXPECT_EQ(*registry->retirement_tasks_run, 1u);
  }
}

// Follows the ordinary path: a sign-in alone gives an active session without applications, and the
// selection adds revision, targets and plans. Older or equal revisions are then turned away.
TEST_F(RequestTask, CredentialsOpenASessionAndASelectionRecordsItsPlans) {
  ASSERT_EQ(text(run(credentials())), "ok");
  // The opening and its confirmation are two authority exchanges.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAuthorityStatus), 2u);
  auto status = routing().routing_status();
  ASSERT_TRUE(status.activity);
  EXPECT_TRUE(status.activity->active.load());
  EXPECT_FALSE(status.applications.has_value());
  EXPECT_EQ(routing().routing_account_count(), 1u);

  // game-x is not among the configured targets, so it is reported as unavailable and the selection
  // still succeeds.
  ASSERT_EQ(text(run(selection(5, {selected("game-a"), selected("game-x")}))), "ok");
  // All games resolve to IPv4 targets: one plan request.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kInitialRoutePlan), 1u);
  status = routing().routing_status();
  EXPECT_EQ(status.selection_revision, 5u);
  ASSERT_TRUE(status.applications.has_value());
  EXPECT_EQ(status.unavailable_games, (std::vector<std::string>{"game-x"}));
  host->with_tables([](auto& accounts, auto&) {
    ASSERT_EQ(accounts.size(), 1u);
    const auto& entry = accounts.begin()->second;
    // The session's principal is the caller's SID, in the text form a publication reads back.
    auto principal = platform::sid_from_string(entry.account->session->session.principal_text);
    ASSERT_TRUE(principal.ok());
    EXPECT_EQ(principal.value(), caller().sid);
    // The unavailable game has no target, so the two games selected give one target and one plan.
    ASSERT_EQ(entry.targets.size(), 1u);
    ASSERT_TRUE(entry.targets[0].initial_choice);
    EXPECT_EQ(entry.targets[0].initial_choice->exit_relay_id, "exit-a");
    ASSERT_EQ(entry.plans->plans.size(), 1u);
    // The account's list refers to its plans weakly; this one lives because something else in the
    // entry still holds it.
    EXPECT_FALSE(entry.plans->plans[0].expired());
  });

  // The same revision again, and an older one, are stale; the current selection stays.
  EXPECT_EQ(text(run(selection(5, {selected("game-b")}))), "stale selection revision");
  EXPECT_EQ(text(run(selection(4, {}))), "stale selection revision");
  EXPECT_EQ(routing().routing_status().selection_revision, 5u);
}

// Each session talks to the backend through a client of its own: the service's endpoint under
// the session's bounds, so no exchange of it outlasts them; it carries its own entropy.
TEST_F(RequestTask, ASessionHasItsOwnBoundedBackendClientAndEntropy) {
  ASSERT_EQ(text(run(credentials())), "ok");
  host->with_tables([&](auto& accounts, auto&) {
    ASSERT_EQ(accounts.size(), 1u);
    const auto& opened = *accounts.begin()->second.account;
    ASSERT_TRUE(opened.backend);
    // The client object differs while host and port agree, so the session's bounds apply to its
    // own exchanges without changing the shared client.
    EXPECT_NE(opened.backend, inputs.backend);
    EXPECT_EQ(opened.backend->endpoint().host, inputs.backend->endpoint().host);
    EXPECT_EQ(opened.backend->endpoint().port, inputs.backend->endpoint().port);
    EXPECT_EQ(opened.backend->bounds().connect,
              std::optional<std::chrono::nanoseconds>(kSessionConnectLimit));
    EXPECT_EQ(opened.backend->bounds().request,
              std::optional<std::chrono::nanoseconds>(kSessionRequestLimit));
    EXPECT_NE(opened.session->session.entropy, Bytes16{});
  });
}

TEST_F(RequestTask, TheSessionsRouteRefreshUpdatesTheRoutersPlanAndEndsWithTheSession) {
  // Set before the first command, so that the session's task uses it and the refresh comes within
  // the loop below.
  inputs.route_refresh_interval = 20ms;
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(1, {selected("game-a")}))), "ok");
  ASSERT_EQ(account.requests(FixtureAccountBackend::kInitialRoutePlan), 1u);
  std::shared_ptr<v1_data_plane::routing::DestinationPlan> routed;
  base::Broadcast<bool>::Receiver finished;
  host->with_tables([&](auto& accounts, auto&) {
    ASSERT_EQ(accounts.size(), 1u);
    const auto& entry = accounts.begin()->second;
    ASSERT_EQ(entry.targets.size(), 1u);
    // Keeps the plan object that the routers use, to show that a refresh changes this object in
    // place and does not put another beside it.
    routed = entry.targets[0].route_plan;
    ASSERT_TRUE(entry.session_task);
    finished = entry.session_task->finished;
  });
  ASSERT_TRUE(routed);
  ASSERT_TRUE(finished);
  // Reads the time of the last reply under the plan's own lock, which guards its inputs.
  const auto received = [&] {
    std::shared_lock lock(routed->inputs_lock);
    return routed->inputs.received_at;
  };
  const auto first = received();
  // The task asks the account's backend again and the routers' own plan object takes the reply.
  for (int step = 0; step < 400 && received() == first; ++step) {
    session_tasks.run_one_for(50ms);
  }
  EXPECT_GE(account.requests(FixtureAccountBackend::kInitialRoutePlan), 2u);
  EXPECT_GT(received(), first);
  EXPECT_FALSE(finished.borrow());

  // Stopping the sessions must end the refresh task too; the context then runs for up to 5 s and
  // returns earlier once nothing is queued.
  routing().stop_local_account_sessions();
  session_tasks.run_for(5s);
  // The end counts whether the task sent true or its sender was destroyed with it.
  EXPECT_TRUE(finished.borrow() || finished.sender_gone());
  // The context stops by itself when it has no work left, so no refresh is still waiting on a
  // timer.
  EXPECT_TRUE(session_tasks.stopped());
}

// A re-planned owner's routers' plans become the account's, so its route refresh updates them.
TEST_F(RequestTask, TheRoutersPlansReplaceTheAccountsAndAreKeptWithIt) {
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(1, {selected("game-a")}))), "ok");
  std::shared_ptr<v1_data_plane::routing::DestinationPlan> routed;
  std::weak_ptr<AccountRoutePlan> before;
  host->with_tables([&](auto& accounts, auto&) {
    auto& entry = accounts.begin()->second;
    ASSERT_EQ(entry.plans->plans.size(), 1u);
    // A weak reference, so that the test itself does not keep the selection's first plan alive.
    before = entry.plans->plans[0];
    routed = entry.targets[0].route_plan;
    // Another account's plans are not this table's.
    Gen2AccountBackend stranger;
    // The account is matched by object, so a backend that is not in the table is refused and the
    // table stays as it was.
    EXPECT_EQ(replace_account_router_plans(accounts, stranger, {routed}).error().message,
              "routing account not enrolled");
    // The selection's targets go; the routers' plan stays in the account's hands.
    entry.targets.clear();
    ASSERT_TRUE(replace_account_router_plans(accounts, *entry.account, {routed}).ok());
  });
  ASSERT_TRUE(routed);
  // With the targets cleared and the list replaced, nothing holds the selection's own plan record
  // any more.
  EXPECT_TRUE(before.expired());
  host->with_tables([&](auto& accounts, auto&) {
    const auto& entry = accounts.begin()->second;
    ASSERT_EQ(entry.plans->plans.size(), 1u);
    auto kept = entry.plans->plans[0].lock();
    ASSERT_TRUE(kept);
    // A new record wraps the same DestinationPlan that the routers hold and keeps its slug, so a
    // later refresh reaches the routers.
    EXPECT_EQ(kept->routed, routed);
    EXPECT_EQ(kept->slug, "game-a");
  });
}

// After a configuration change the owner's games are planned again: the backend is asked, the
// routers are refreshed with the new plans and the account routes by the routers' own plans. A
// planning that fails leaves no router and keeps the owner while retired routers still drain.
TEST_F(RequestTask, AReplanRefreshesTheRoutersAndHandsTheirPlansToTheAccount) {
  // Accepts any configuration, so that the planning itself decides the outcome. It has to be set
  // before the first command makes the host.
  inputs.configuration_usable = [](const auto&) { return true; };
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(1, {selected("game-a"), selected("game-b")}))), "ok");
  // The starter returns an empty task, so routers are recorded in the set without any work running
  // behind them.
  auto set = new_game_router_set(std::make_shared<TaskPermits>(kGameTaskPermits),
                                 std::make_shared<ApplicationHolds>(), nullptr,
                                 [](GameRouterStart) { return ControllerTask{}; });
  const auto key = account_route_key(caller());
  auto update = routing().take_router_plans();
  ASSERT_TRUE(update);
  ASSERT_TRUE(refresh_game_router(set, key, update->owner, std::move(update->entries)).ok());
  ASSERT_EQ(set.routers[key].size(), 2u);
  // The count so far is the base: each round below adds one request for both games together.
  const auto planned_once = account.requests(FixtureAccountBackend::kInitialRoutePlan);

  // The order matters: the successful round leaves two new routers in the set, which the refused
  // round then retires.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "planned");
    if (refused) {
      // A reply without choices makes the planning incomplete, as a backend that cannot serve the
      // games would.
      account.set_plan_edit([](at::Gen2InitialRouteResponse& reply) { reply.choices.clear(); });
    }
    // Retiring empties the owner's routers at once and returns what planning needs: the owner and
    // its two games.
    auto request = routing().retire_all_game_routers(set, nullptr, {});
    ASSERT_EQ(request.owners.size(), 1u);
    ASSERT_EQ(request.owners[0].games.size(), 2u);
    EXPECT_TRUE(set.routers[key].empty());
    auto next = run_coroutine(routing().plan_account_routes(request, set));
    EXPECT_EQ(account.requests(FixtureAccountBackend::kInitialRoutePlan),
              planned_once + (refused ? 2u : 1u));
    if (refused) {
      EXPECT_TRUE(set.routers[key].empty());
      // The failed owner is handed back to be tried again after retirements, with the number now
      // pending as the threshold.
      ASSERT_EQ(next.mode, PlanRequestMode::after_retirements);
      EXPECT_EQ(next.retired_threshold, retirements_pending(set));
      ASSERT_EQ(next.owners.size(), 1u);
      EXPECT_EQ(next.owners[0].owner, request.owners[0].owner);
      host->with_tables([](auto& accounts, auto&) {
        EXPECT_TRUE(accounts.begin()->second.plans->plans.empty());
      });
      continue;
    }
    EXPECT_EQ(next.mode, PlanRequestMode::none);
    const auto& routers = set.routers[key];
    ASSERT_EQ(routers.size(), 2u);
    // Compares addresses, not contents: the account must refer to the very plan objects that the
    // new routers use.
    std::set<v1_data_plane::routing::DestinationPlan*> routed;
    for (const auto& [name, router] : routers) {
      ASSERT_EQ(router->destination_plans.size(), 1u) << name;
      // Its start record went to its task.
      EXPECT_TRUE(router->task) << name;
      routed.insert(router->destination_plans[0].get());
    }
    host->with_tables([&](auto& accounts, auto&) {
      const auto& entry = accounts.begin()->second;
      std::set<v1_data_plane::routing::DestinationPlan*> held;
      for (const auto& weak : entry.plans->plans) {
        auto plan = weak.lock();
        ASSERT_TRUE(plan);
        held.insert(plan->routed.get());
      }
      EXPECT_EQ(held, routed);
      EXPECT_EQ(entry.selected_plans.size(), 2u);
    });
  }
}

// A revision is used up once it has been accepted, even if its plan fails. Revision 2 fails, so
// the status stays at 1, yet 2 is stale when sent again; 3 is accepted and becomes current.
TEST_F(RequestTask, AFailedPlanKeepsTheRevisionAcceptedButNotCurrent) {
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(1, {selected("game-a")}))), "ok");
  account.set_plan_edit([](at::Gen2InitialRouteResponse& reply) { reply.choices.clear(); });
  EXPECT_EQ(text(run(selection(2, {selected("game-a"), selected("game-b")}))),
            "initial plan incomplete");
  EXPECT_EQ(routing().routing_status().selection_revision, 1u);
  EXPECT_EQ(text(run(selection(2, {}))), "stale selection revision");
  EXPECT_EQ(text(run(selection(3, {}))), "ok");
  EXPECT_EQ(routing().routing_status().selection_revision, 3u);
}

// Games without a configured target need no plan. The selection still succeeds and lists them as
// unavailable in the order they were selected.
TEST_F(RequestTask, OnlyUnlistedGamesAskTheBackendNothing) {
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(1, {selected("game-x"), selected("game-y")}))), "ok");
  EXPECT_EQ(account.requests(FixtureAccountBackend::kInitialRoutePlan), 0u);
  EXPECT_EQ(routing().routing_status().unavailable_games,
            (std::vector<std::string>{"game-x", "game-y"}));
}

// Goes through the checks in turn: without a session nothing is selected, and with one the number
// of games, the form of a slug and the caller are checked. The revision rises with each attempt,
// so staleness cannot be the cause.
TEST_F(RequestTask, SelectionChecksComeBeforeAnyBackendRequest) {
  EXPECT_EQ(text(run(selection(1, {selected("game-a")}))),
            "no live account session for this logon");
  ASSERT_EQ(text(run(credentials())), "ok");
  std::vector<at::V1Gen2SelectedGame> many;
  // With 65 different games the number alone is at fault, since each slug is well formed.
  for (int i = 0; i < 65; ++i) many.push_back(selected("game-" + std::to_string(i)));
  EXPECT_EQ(text(run(selection(1, many))), "selected game capacity");
  EXPECT_EQ(text(run(selection(2, {selected("Bad Slug")}))), "invalid bounded game selection");
  // A request whose caller is not the one the session was opened for.
  EXPECT_EQ(text(run(selection(3, {selected("game-a")}), caller(2))), "local principal mismatch");
  EXPECT_EQ(account.requests(FixtureAccountBackend::kRegisteredDevice), 0u);
}

TEST_F(RequestTask, DirectAndDiagnosticsNameTheCurrentSelection) {
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(3, {selected("game-a")}))), "ok");
  // Names revision 2 while 3 is current; correcting just that field makes the same command pass.
  at::V1Gen2Direct direct{{1}, 1, 2, 1};
  EXPECT_EQ(text(run({direct})), "Direct selection revision mismatch");
  direct.selection_revision = 3;
  EXPECT_EQ(text(run({direct})), "ok");
  // The identical command a second time is stale, although its selection revision is right. A
  // client has to raise the last number for every new Direct.
  EXPECT_EQ(text(run({direct})), "stale selection revision");

  at::V1Gen2DiagnosticRequest read{2, {1}, 1, std::nullopt, 0, 0, 4};
  EXPECT_EQ(text(run({read})), "diagnostic selection revision mismatch");
  // With the right revision the next check is reached: no scope is registered for this
  // application.
  read.selection_revision = 3;
  EXPECT_EQ(text(run({read})), "diagnostic application not owned");
  // The application is still not owned, yet the answer names the shape, so the request's form is
  // checked before ownership.
  read.limit = 0;
  EXPECT_EQ(text(run({read})), "diagnostic shape");
}

// The full course of a Direct: the members are told to stop, they retire, the account's proof is
// renewed, and the lease task receives the family with its executable held.
TEST_F(RequestTask, DirectStopsTheFamilyAndHandsItToTheLeaseTask) {
  ASSERT_NO_FATAL_FAILURE(expect_direct_host());
  auto f = family(5);
  // Each member retires once it is told to stop, as a scope's stop path does.
  std::vector<std::jthread> retiring;
  for (std::size_t i = 0; i < f.scopes.size(); ++i) {
    // Subscribes before the command is sent, so that a stop cannot slip past the waiting thread.
    auto status = f.scopes[i]->status.subscribe();
    // Each thread owns its receiver and a share of the sender. The jthreads join at the end of the
    // test, after a wait of at most 30 s.
    retiring.emplace_back([status = std::move(status), retired = f.retired[i]]() mutable {
      status.wait_changed_until(Clock::now() + 30s);
      retired->send(true);
    });
  }
  auto answered = run(direct(f));
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  // Both members retired in time, so the answer carries no notice of a pending Direct.
  EXPECT_FALSE(answered->wire.notice);
  for (const auto& scope : f.scopes) EXPECT_TRUE(stopped_by_direct(*scope));
  // The credentials' two exchanges and the Direct proof renewal.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAuthorityStatus), 3u);
  ASSERT_EQ(lease_starts.size(), 1u);
  const auto& start = lease_starts[0];
  EXPECT_FALSE(start.not_all_stopped);
  EXPECT_EQ(start.family.size(), 2u);
  // The first member is the one whose executable was verified for the lease; the identity compared
  // below is taken from it.
  EXPECT_EQ(start.first, f.scopes[0]);
  EXPECT_EQ(start.selection, f.selection);
  EXPECT_EQ(start.session, session());
  ASSERT_TRUE(start.fenced);
  EXPECT_EQ(start.fenced->identity, f.scopes[0]->verified_executable->identity);
  // The task holds its unit of the controller's pending work.
  EXPECT_EQ(start.pending->load(), 1u);
  // The family is gone: a repeat finds no scope and succeeds with nothing more.
  EXPECT_EQ(text(run(direct(f))), "ok");
  EXPECT_EQ(lease_starts.size(), 1u);
}

// A selected game's router knows the key its scopes register under, so a Direct against the
// game stops scopes its router names, and the router's retirement stops its session's scopes of
// that game and holds the key until they are gone.
TEST_F(RequestTask, ARoutersApplicationsAreTheKeysItsGamesScopesRegisterUnder) {
  // Ties three places to one key: the plan entry, the scope's registration and the hold that a
  // router keeps. If they derived it differently, a Direct or a retirement would miss the game's
  // scopes.
  ASSERT_NO_FATAL_FAILURE(expect_direct_host());
  auto update = routing().take_router_plans();
  ASSERT_TRUE(update);
  ASSERT_EQ(update->entries.size(), 1u);
  // The key a publication registers the game's scope under.
  auto verified = scope_wing_port()->verify_game_executable("C:\\Game.exe");
  ASSERT_TRUE(verified);
  // The key is the SHA-256 of the verified application id, computed here independently of the plan
  // entry.
  const auto key = platform::sha256(verified->application_id);
  EXPECT_EQ(update->entries[0].applications, (std::set<std::array<std::uint8_t, 32>>{key}));

  auto holds = std::make_shared<ApplicationHolds>();
  std::vector<std::unique_ptr<base::Broadcast<bool>::Sender>> task_ends;
  auto set = new_game_router_set(std::make_shared<TaskPermits>(kGameTaskPermits), holds,
                                 direct_registry, [&](GameRouterStart) {
                                   // Keeps the sender so that the router's task counts as running.
                                   // If it were destroyed, the task would look ended and the hold
                                   // could go.
                                   task_ends.push_back(
                                       std::make_unique<base::Broadcast<bool>::Sender>(false));
                                   return ControllerTask{task_ends.back()->subscribe(), {}};
                                 });
  set.publish_event = [](std::uint32_t, std::string) {};
  const auto routes = account_route_key(caller());
  // Copies the entries, since the owner and the update are used again below.
  ASSERT_TRUE(refresh_game_router(set, routes, update->owner, update->entries).ok());

  // Registers one scope under the game's real key, not a made-up one, so that the Direct reaches a
  // scope that the router names.
  auto directed = family(5, 1, key);
  EXPECT_EQ(text(run(direct(directed))), "ok");
  EXPECT_TRUE(stopped_by_direct(*directed.scopes[0]));

  // The session's scopes of the game are asked to stop with the router; the key stays held
  // meanwhile.
  using Call = ScopeRegistryDouble::Call;
  const Call stop{"stop_session_scopes_for_keys", session(), {key}};
  // The Direct has stopped its family but has not made this call; it belongs to the router's
  // retirement.
  EXPECT_EQ(std::count(direct_registry->calls.begin(), direct_registry->calls.end(), stop), 0);
  detach_session_from_host(set, update->owner);
  EXPECT_EQ(direct_registry->calls.back(), stop);
  EXPECT_TRUE(set.routers[routes].empty());
  // The router has left the set, but its task has not ended, so the key is still held against a
  // new one.
  EXPECT_TRUE(any_application_held(*holds, {key}));
}

// A Direct lets its game's router go with the family, for the actor to retire before the answer:
// the other games the selection holds are kept; a family no selected game registers under lets
// nothing go.
TEST_F(RequestTask, ADirectLetsItsGamesRouterGoAndKeepsTheOtherSelectedGames) {
  ASSERT_NO_FATAL_FAILURE(expect_direct_host());
  // A second file gives game-b a key of its own; with the same executable the two games could not
  // be told apart.
  std::ofstream(direct_machine->root() / "C" / "Other.exe") << "other";
  // Revision 4, because expect_direct_host has already used 3. The direct helper names 3, which is
  // why this test builds its own command.
  ASSERT_EQ(text(run(selection(
                4, {selected("game-a", "C:\\Game.exe"), selected("game-b", "C:\\Other.exe")}))),
            "ok");
  auto update = routing().take_router_plans();
  ASSERT_TRUE(update);
  const GamePlanEntry* game_a = nullptr;
  // Looks the entry up by name, so the test does not depend on the order of the entries.
  for (const auto& entry : update->entries) {
    if (entry.game == "game-a") game_a = &entry;
  }
  ASSERT_TRUE(game_a);
  ASSERT_EQ(game_a->applications.size(), 1u);
  const auto key = *game_a->applications.begin();
  auto direct_at_4 = [&](const Family& f) {
    return at::V1Gen2ClientCommand{at::V1Gen2Direct{f.application, 7, 4, ++intent}};
  };

  // This key belongs to neither selected game. Its scope is stopped, but no router is named for
  // retirement.
  auto unselected = family(4, 1);
  EXPECT_EQ(text(run(direct_at_4(unselected))), "ok");
  EXPECT_TRUE(stopped_by_direct(*unselected.scopes[0]));
  EXPECT_FALSE(routing().take_router_retirement());

  auto directed = family(5, 1, key);
  EXPECT_EQ(text(run(direct_at_4(directed))), "ok");
  auto retirement = routing().take_router_retirement();
  ASSERT_TRUE(retirement);
  EXPECT_EQ(retirement->owner, update->owner);
  // The retirement lists what stays, not what goes: game-a is missing from the set, so its router
  // is the one let go.
  EXPECT_EQ(retirement->kept, std::set<std::string>{"game-b"});
  // Handed over once.
  EXPECT_FALSE(routing().take_router_retirement());
}

// Nobody reports a retirement here, so the wait runs out. The command still succeeds, says in its
// notice that the Direct is pending, and leaves the rest of the wait to the lease task.
TEST_F(RequestTask, AFamilyNotStoppedWithinItsBoundIsLeftPendingToTheLeaseTask) {
  ASSERT_NO_FATAL_FAILURE(expect_direct_host());
  auto f = family(5);
  auto answered = run(direct(f));
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  ASSERT_TRUE(answered->wire.notice);
  EXPECT_TRUE(answered->wire.notice->direct_pending);
  ASSERT_EQ(lease_starts.size(), 1u);
  EXPECT_TRUE(lease_starts[0].not_all_stopped);
}

// These checks come before anything is stopped, so a refusal must leave each scope running, start
// no lease and ask the backend nothing.
TEST_F(RequestTask, AnInconsistentFamilyIsRefusedAndKeepsRunning) {
  ASSERT_NO_FATAL_FAILURE(expect_direct_host());
  struct Case {
    const char* name;
    std::function<void(Family&)> change;
    std::uint64_t generation;
    const char* refusal;
  };
  // Each row spoils one property of a family that would otherwise pass, so the refusal text
  // belongs to that property.
  const std::vector<Case> cases = {
      {"another session's member",
       [](Family& f) { f.scopes[1]->account_session = std::make_shared<LockedAccountSession>(); },
       7, "Direct family selection differs"},
      {"another selection record",
       [](Family& f) { f.scopes[1]->selection = std::make_shared<ScopeSelectionRecord>(); }, 7,
       "Direct family selection differs"},
      {"no verified selection", [](Family& f) { f.scopes[0]->selection.reset(); }, 7,
       "Direct family selection differs"},
      {"another generation", [](Family&) {}, 8, "Direct account/selection mismatch"},
      {"run deadline passed",
       [](Family& f) {
         f.scopes[0]->configuration_deadline = std::chrono::steady_clock::now() - 1s;
       },
       7, "Direct catalogue/selection authority retired"},
      {"authority withdrawn", [](Family& f) { f.scopes[0]->selection_authority->store(false); }, 7,
       "Direct catalogue/selection authority retired"},
  };
  // A fresh application for each row: refused families stay registered and running, and must not
  // be found by the next Direct.
  std::uint8_t app = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = family(app++);
    c.change(f);
    EXPECT_EQ(text(run(direct(f, c.generation))), c.refusal);
    for (const auto& scope : f.scopes) EXPECT_FALSE(scope_stopping(*scope));
  }
  EXPECT_TRUE(lease_starts.empty());
  // The two exchanges are those of the sign-in; the renewal of the proof is not reached.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAuthorityStatus), 2u);
}

// These faults are found after the family has been told to stop. The stop stands, the command
// answers ok, and no lease is started, so the game is left without its scopes and without a Direct
// lease.
TEST_F(RequestTask, AFailedDirectStepStopsTheFamilyWithoutALease) {
  ASSERT_NO_FATAL_FAILURE(expect_direct_host());
  const auto game = direct_machine->root() / "C" / "Game.exe";
  struct Case {
    const char* name;
    std::function<void(Family&)> change;
  };
  const std::vector<Case> cases = {
      {"installation generation changed", [](Family& f) { f.selection->binding.generation += 1; }},
      {"another application recorded", [](Family& f) { f.selection->application[0] ^= 1; }},
      {"no verified executable", [](Family& f) { f.scopes[0]->verified_executable.reset(); }},
      {"path not UTF-8",
       [](Family& f) {
         // The byte 0xff cannot occur in UTF-8. The identity is kept as it was, so the path is the
         // one thing wrong.
         f.scopes[0]->verified_executable = std::make_shared<SelectionExecutable>(
             SelectionExecutable{"C:\\G\xff.exe", f.scopes[0]->verified_executable->identity});
       }},
      {"executable replaced",
       [&game](Family&) {
         // The old file kept aside, so the new one cannot reuse its identity.
         std::filesystem::rename(game, game.string() + ".old");
         std::ofstream(game) << "other game";
       }},
  };
  std::uint8_t app = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = family(app++);
    c.change(f);
    EXPECT_EQ(text(run(direct(f))), "ok");
    for (const auto& scope : f.scopes) EXPECT_TRUE(stopped_by_direct(*scope));
    // The first scope records the event once per family, which is how this outcome can be told
    // from a lease that started.
    EXPECT_EQ(f.scopes[0]->events.count("native_direct_routing_stopped"), 1u);
  }
  EXPECT_TRUE(lease_starts.empty());
}

TEST_F(RequestTask, WithoutALeaseTaskTheStoppedFamilyIsNoSuccess) {
  ASSERT_NO_FATAL_FAILURE(expect_direct_host());
  inputs.start_direct_lease = nullptr;
  // Both go, so that the next command builds a host from the inputs without a lease starter.
  host.reset();
  routing_.reset();
  // The host made anew keeps the session table of the first: rebuild it from the start.
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(3, {selected("game-a")}))), "ok");
  auto f = family(30);
  // The missing starter is noticed after the stop, so the command fails although the scopes have
  // ended.
  EXPECT_EQ(text(run(direct(f))), "Direct lease not available in this build");
  for (const auto& scope : f.scopes) EXPECT_TRUE(stopped_by_direct(*scope));
}

// Reads one page through the rig's device, then shows two refusals. The scope is registered by
// hand, since no publication runs here.
TEST_F(RequestTask, ADiagnosticsReadPagesTheScopeTheSessionOwns) {
  testing_support::DiagnosticRig rig({testing_support::page_answer(4)});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  auto registry = std::make_shared<ScopeRegistryDouble>();
  inputs.controller = registry;
  inputs.native_device = [&rig] { return rig.native; };
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(selection(3, {selected("game-a")}))), "ok");
  auto session = host->with_tables(
      [](auto& accounts, auto&) { return accounts.begin()->second.account->session; });
  const auto application = testing_support::filled<32>(3);
  auto scope = std::make_shared<Gen2Scope>(12);
  base::Broadcast<bool>::Sender retired(false);
  registry->scopes.push_back({scope, retired.subscribe(), session, application});

  at::V1Gen2DiagnosticRequest read{3, application, 12, std::nullopt, 0, 0, 16};
  auto answered = run({read});
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  ASSERT_TRUE(answered->wire.diagnostics);
  const auto& page = *answered->wire.diagnostics;
  EXPECT_EQ(page.scope, 12u);
  // The position to go on from counts the four records that the device gave, not the two returned;
  // otherwise the next read would fetch the foreign records again.
  EXPECT_EQ(page.native_next, 4u);
  EXPECT_EQ(page.records.size(), 2u);  // records 1 and 3 of the four are the scope's
  EXPECT_EQ(page.driver_epoch, testing_support::kDriver);
  ASSERT_TRUE(answered->diagnostic_scope);
  EXPECT_TRUE(answered->diagnostic_scope->within_stop_grace());

  // Scope 13 is not registered, so the same application with another scope number counts as not
  // owned.
  read.scope = 13;
  EXPECT_EQ(text(run({read})), "diagnostic application not owned");
  read.scope = 12;
  // Dates the stop 121 s back, past the grace during which a stopped scope may still be read.
  scope->ending.keep_stop(std::chrono::steady_clock::now() - 121s);
  EXPECT_EQ(text(run({read})), "diagnostic scope expired");
  // The device was asked once, by the first read; both refusals were decided without it.
  EXPECT_EQ(rig.device->inputs().size(), 1u);
}

// Without an identity there is nothing to sign in with, so the command starts the credentials host
// and fails either way: with the start's own error, or as pending once the start succeeds.
TEST_F(RequestTask, FirstSignInWithoutAnIdentityStartsTheCredentialsHost) {
  identity.reset();
  EXPECT_EQ(text(run(credentials())), "credentials host start interval");
  start_result = {};
  auto pending = run(credentials());
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().display(), "installation identity enrollment pending");
  // Pending has a class of its own, 2, while a refresh without a session is classed as 3.
  EXPECT_EQ(classify_session_failure(pending.error()), 2);
  // Both attempts started the host with the 30 s interval of a first enrollment; a renewal uses
  // 3600 s.
  EXPECT_EQ(started_intervals, (std::vector<std::chrono::seconds>{30s, 30s}));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAuthorityStatus), 0u);

  // One active controller item puts the start off. The routing is made anew to take up this input,
  // and the count of starts stays at two.
  inputs.controller_activity = [] { return std::size_t{1}; };
  routing_.reset();
  EXPECT_EQ(text(run(credentials())), "installation identity renewal deferred while routing");
  EXPECT_EQ(started_intervals.size(), 2u);
}

TEST_F(RequestTask, WithoutAStarterOfItsOwnTheHostStartsThroughTheServiceManager) {
  quorvan::test::TemporaryMachine machine;  // no service manager serves it
  identity.reset();
  inputs.start_credentials_host = {};
  // Opens the manager directly to learn the failure of this machine, so the test compares with
  // that text and not with a fixed one.
  auto manager = platform::ServiceManagerClient::open();
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(text(run(credentials())), manager.error().display());
}

// A refresh never opens a session: without one it fails and leaves the table empty. After a
// sign-in it renews the proof with the bearer it brings, as the last exchange shows.
TEST_F(RequestTask, RefreshNeedsALiveSessionAndRenewsIt) {
  auto refused = run(credentials(true));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(classify_session_failure(refused.error()), 3);
  EXPECT_EQ(routing().routing_account_count(), 0u);
  ASSERT_EQ(text(run(credentials())), "ok");
  ASSERT_EQ(text(run(credentials(true, "bearer-2"))), "ok");
  auto last = account.last_request(FixtureAccountBackend::kAuthorityStatus);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers.at("authorization"), "Bearer bearer-2");
}

// The authority reply must name the account and device of the identity. A mismatch and a 401 fail
// with different texts, and the mismatch leaves no entry in the table.
TEST_F(RequestTask, AnAccountChangedOnTheBackendOpensNoSession) {
  account.set_account("acct_ffeeddccbbaa99887766554433221100", kDevice, 1);
  EXPECT_EQ(text(run(credentials())), "backend Connect generation/session is not current");
  EXPECT_EQ(routing().routing_account_count(), 0u);
  account.set_account(kAccount, kDevice, 1);
  account.set_knobs(FixtureAccountBackend::kAuthorityStatus, FixtureRouteKnobs::refuse(401));
  EXPECT_EQ(text(run(credentials())), "backend session refused");
}

// An assertion has three pieces separated by dots, with the tag v1e1 first and the subject in the
// middle one. Each row breaks one of these and is refused before the backend is asked.
TEST_F(RequestTask, TheSessionIsOfTheAccountTheAssertionsMiddlePieceNames) {
  const struct {
    const char* name;
    std::string assertion;
    std::string expected;
  } refused[] = {
      {"the bare account key", kAccount, "account shape"},
      {"two pieces", "v1e1." + signed_in(kAccount).substr(5, 40), "account shape"},
      {"another tag", "v1e2" + signed_in(kAccount).substr(4), "account shape"},
      {"a payload that is no subject", "v1e1.e30.signature", "account shape"},
      {"a subject that is no account", signed_in("user_00112233"), "account shape"},
      {"an account of 15 bytes", signed_in("acct_00112233445566778899aabbccddee"),
       "hex text decodes to the wrong length"},
  };
  // The refused sign-ins share one host, and the counts after the loop cover them together.
  for (const auto& c : refused) {
    EXPECT_EQ(text(run(credentials(false, "bearer-1", c.assertion))), c.expected) << c.name;
  }
  EXPECT_EQ(authority_exchanges(), 0u);
  EXPECT_EQ(routing().routing_account_count(), 0u);

  // An assertion of another account than the backend's authority reply opens no session.
  constexpr const char* kOther = "acct_ffeeddccbbaa99887766554433221100";
  // Well formed, but for an account that neither the identity nor the backend has, so it fails
  // after the authority exchange.
  EXPECT_EQ(text(run(credentials(false, "bearer-1", signed_in(kOther)))),
            "backend Connect generation/session is not current");
  EXPECT_EQ(routing().routing_account_count(), 0u);
  // The session is the account the middle piece names, once backend and identity agree.
  auto other = std::make_shared<at::Issued>(**identity);
  other->binding.account = kOther;
  identity = other;
  account.set_account(kOther, kDevice, 1);
  account.set_issued(base::json::write_json(*other));
  ASSERT_EQ(text(run(credentials(false, "bearer-1", signed_in(kOther)))), "ok");
  host->with_tables([&](auto& accounts, auto&) {
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts.begin()->second.account->session->session.account_id,
              *parse_account_key(kOther));
  });
}

TEST_F(RequestTask, AnIdentityInItsLastThirdIsRenewedForTheAccountTheAssertionNames) {
  auto late = std::make_shared<at::Issued>(**identity);
  // The window is 3600 s long with 600 s left, less than the third of 1200 s at which renewal
  // falls due.
  late->not_before = unix_now() - 3000;
  late->expires_at = unix_now() + 600;
  identity = late;
  account.set_issued(base::json::write_json(*late));
  start_result = {};
  auto pending = run(credentials());
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().display(), "installation identity enrollment pending");
  // A renewal asks for an interval of 3600 s, unlike the 30 s of a first enrollment.
  EXPECT_EQ(started_intervals, (std::vector<std::chrono::seconds>{3600s}));
  // Another account's sign-in leaves this installation's identity alone: it goes on to the
  // authority exchange, whose reply is of this installation's account.
  const auto exchanges = authority_exchanges();
  EXPECT_EQ(
      text(run(credentials(false, "bearer-1", signed_in("acct_ffeeddccbbaa99887766554433221100")))),
      "backend Connect generation/session is not current");
  // One exchange was made and no further start, so the command got past the renewal check and
  // failed on the backend's reply.
  EXPECT_EQ(authority_exchanges(), exchanges + 1);
  EXPECT_EQ(started_intervals.size(), 1u);
}

// Works on a proof of 10 s. At 6 s it has 4 s left and is renewed, now lasting until 16 s; at 17 s
// it has lapsed and maintenance leaves it alone. A selection then needs a refresh from the client,
// while the session stays active until its grace is over.
TEST_F(RequestTask, MaintenanceRenewsAProofNearItsEndAndNeverALapsedOne) {
  auto now = open_under_moved_clock();
  const auto renewals = [&] { return authority_exchanges(); };
  ASSERT_EQ(renewals(), 2u);
  routing().maintain();  // the fresh proof has 10 s left: nothing to do
  EXPECT_EQ(renewals(), 2u);
  *now += 6s;
  routing().maintain();
  EXPECT_EQ(renewals(), 3u);
  *now += 11s;  // past the renewed proof
  routing().maintain();
  EXPECT_EQ(renewals(), 3u);
  EXPECT_EQ(text(run(selection(1, {selected("game-a")}))), "backend refresh required");
  EXPECT_TRUE(routing().routing_status().activity->active.load());
  // Past the grace the session stops itself: the status shows it, and the entry goes.
  *now += 121s;
  // The check reports one session, which has stopped itself. The entry stays in the table until
  // the retirement two lines below takes it out.
  EXPECT_EQ(routing().start_account_session_checks(), 1u);
  EXPECT_FALSE(routing().routing_status().activity->active.load());
  routing().retire_stopped_account_sessions();
  EXPECT_EQ(routing().routing_account_count(), 0u);
}

TEST_F(RequestTask, ARenewalWaitsOutTheBackendsRetryAfter) {
  auto now = open_under_moved_clock();
  const auto renewals = [&] { return authority_exchanges(); };
  ASSERT_EQ(renewals(), 2u);
  *now += 6s;  // within the renewal lead
  // A 503 whose Retry-After is 2 s. The refused attempt still counts as an exchange, so the total
  // rises to 3.
  account.set_knobs(FixtureAccountBackend::kAuthorityStatus, FixtureRouteKnobs::refuse(503, "2"));
  routing().maintain();
  ASSERT_EQ(renewals(), 3u);
  // The backend would answer again from here on, so just the delay it asked for holds the next
  // renewal back.
  account.set_knobs(FixtureAccountBackend::kAuthorityStatus, {});
  // The proof still holds and is due, but the backend asked for two seconds.
  *now += 1900ms;
  routing().maintain();
  EXPECT_EQ(renewals(), 3u);
  *now += 100ms;
  // At exactly 2000 ms the wait is over. The clock is then 8 s past the opening, so the proof of
  // 10 s has not lapsed.
  routing().maintain();
  EXPECT_EQ(renewals(), 4u);
}

TEST_F(RequestTask, ANewSessionsAuthorityIsRefreshedOnceAfterThreeSeconds) {
  auto now = open_under_moved_clock();
  const auto refreshes = [&] { return authority_exchanges(); };
  ASSERT_EQ(refreshes(), 2u);
  *now += 2900ms;
  // At 2900 ms the first refresh is not yet due; 100 ms more reaches the limit of 3 s, which is
  // inclusive.
  routing().maintain();
  EXPECT_EQ(refreshes(), 2u);
  // The fresh proof is far from its renewal lead: only the first refresh is due, and only once.
  *now += 100ms;
  routing().maintain();
  EXPECT_EQ(refreshes(), 3u);
  *now += 1s;
  routing().maintain();
  EXPECT_EQ(refreshes(), 3u);
  // A session opened anew owes its own first refresh; the one it replaced owes none.
  ASSERT_EQ(text(run(credentials())), "ok");
  // Three exchanges so far and two for the new opening make 5.
  ASSERT_EQ(refreshes(), 5u);
  *now += 3s;
  routing().maintain();
  routing().maintain();
  // Two passes at the new session's 3 s add one exchange, not two, and none for the session it
  // replaced.
  EXPECT_EQ(refreshes(), 6u);
}

TEST_F(RequestTask, TheIdentityIsJudgedByTheBackendsDate) {
  inputs.ticket_clock = nullptr;  // the host's control-plane clock, set from the replies
  for (const char* date : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "yesterday"}) {
    account.set_knobs(FixtureAccountBackend::kAuthorityStatus, FixtureRouteKnobs::dated(date));
    // A new host for each date, so that no clock set by an earlier reply can help the next
    // sign-in.
    routing_.reset();
    EXPECT_EQ(text(run(credentials())), "authority response has no control-plane time") << date;
  }
  account.set_knobs(FixtureAccountBackend::kAuthorityStatus, {});
  routing_.reset();
  EXPECT_EQ(text(run(credentials())), "ok");
  // An accepted date sets the host's own clock, which now reports control-plane time as its
  // reference.
  EXPECT_EQ(host->inputs().control_plane_clock->read().reference,
            v1_data_plane::ClockReference::control_plane);
}

TEST_F(RequestTask, TheIssuedIdentityIsConfirmedWithTheBackend) {
  account.set_issued("");
  account.set_knobs(FixtureAccountBackend::kIssuedStatus, FixtureRouteKnobs::refuse(404));
  EXPECT_EQ(text(run(credentials())), "issued identity status refused");
  auto replaced = **identity;
  // One flipped bit in the leaf hash is enough for the identity to count as replaced.
  replaced.leaf_sha256[0] ^= 1;
  account.set_knobs(FixtureAccountBackend::kIssuedStatus, {});
  account.set_issued(base::json::write_json(replaced));
  EXPECT_EQ(text(run(credentials())), "issued identity replaced/revoked/expired");
  // One byte over the limit is refused; the same reply padded to exactly the limit is accepted
  // below.
  account.set_knobs(FixtureAccountBackend::kIssuedStatus,
                    FixtureRouteKnobs::padded(kIssuedStatusResponseLimit + 1));
  EXPECT_EQ(text(run(credentials())), "issued status response bound");
  account.set_issued(base::json::write_json(**identity));
  account.set_knobs(FixtureAccountBackend::kIssuedStatus,
                    FixtureRouteKnobs::padded(kIssuedStatusResponseLimit));
  EXPECT_EQ(text(run(credentials())), "ok");
  auto sent = account.last_request(FixtureAccountBackend::kIssuedStatus);
  ASSERT_TRUE(sent);
  // The status must come from the backend itself and not from a cache on the way, since it tells
  // whether the identity has been revoked.
  EXPECT_EQ(sent->headers.at("cache-control"), "no-store");
  EXPECT_NE(sent->body.find("\"leaf_sha256\""), std::string::npos);
}

// The backend never completes its reply, so the session's own limit has to end the sign-in. The
// failure is a temporary one and leaves no entry.
TEST_F(RequestTask, AStalledIdentityStatusEndsWithinItsLimit) {
  account.set_knobs(FixtureAccountBackend::kIssuedStatus, FixtureRouteKnobs::stalled());
  EXPECT_EQ(text(run(credentials())), "authority temporarily unavailable");
  EXPECT_EQ(routing().routing_account_count(), 0u);
}

TEST_F(RequestTask, EightLocalAccountsAtMost) {
  ASSERT_EQ(text(run(credentials())), "ok");
  auto spawn = [](std::function<void()> job) {
    job();
    return true;
  };
  std::vector<std::unique_ptr<AccountRouting>> others;
  for (std::uint8_t user = 2; user <= 9; ++user) {
    // These routings share the fixture's host and therefore one session table, which is what the
    // capacity applies to. User 1 holds the first place, users 2 to 8 fill it to eight, and user 9
    // is refused.
    others.push_back(gen2_account_routing(host, account_route_key(caller(user)), spawn));
    // Builds the request by hand, because the fixture's run helper sends through the routing of
    // user 1.
    auto [sender, receiver] = OneShot<HostAcknowledgement>::make();
    PrincipalRequest request{caller(user),
                             {++request_id, std::nullopt, credentials()},
                             std::move(sender),
                             Clock::now() + 30s};
    auto result = run_coroutine(others.back()->run_command_async(request));
    EXPECT_EQ(text(result), user <= 8 ? "ok" : "unknown local account session/capacity") << +user;
  }
  // A new sign-in of a principal that holds a slot replaces its own session.
  EXPECT_EQ(text(run(credentials())), "ok");
}

// Works on the table directly. 128 plans fit and a 129th is refused with the earlier list left
// whole, so a failed replacement loses nothing.
TEST(LocalAccountPlans, CapacityIdentityAndWeakReferences) {
  LocalSessionTable table;
  auto account = std::make_shared<Gen2AccountBackend>();
  account->session = std::make_shared<LockedAccountSession>();
  table[AccountRouteKey{{}, 1}].account = account;
  auto plan = [] { return std::make_shared<AccountRoutePlan>(); };
  std::vector<std::shared_ptr<AccountRoutePlan>> plans;
  for (int i = 0; i < 128; ++i) plans.push_back(plan());
  ASSERT_TRUE(replace_account_destination_plans(table, *account, plans).ok());
  EXPECT_EQ(table.begin()->second.plans->plans.size(), 128u);
  plans.push_back(plan());
  EXPECT_EQ(replace_account_destination_plans(table, *account, plans).error().message,
            "account destination plan capacity");
  EXPECT_EQ(table.begin()->second.plans->plans.size(), 128u);
  // An equal account that is not the entry's object is not enrolled.
  Gen2AccountBackend other;
  // Shares the session with the enrolled account and is still refused, because the object itself
  // is compared.
  other.session = account->session;
  EXPECT_EQ(replace_account_destination_plans(table, other, {}).error().message,
            "routing account not enrolled");
  // The table never keeps a plan alive.
  auto kept = plan();
  ASSERT_TRUE(replace_account_destination_plans(table, *account, {kept}).ok());
  EXPECT_FALSE(table.begin()->second.plans->plans[0].expired());
  // Drops the last strong reference; the table's entry expires with it and is not removed from the
  // list.
  kept.reset();
  EXPECT_TRUE(table.begin()->second.plans->plans[0].expired());
}

// An end of 101 after a start of 100 is the shortest window accepted; equal ends are refused, and
// so is generation 0.
TEST(InstallationIdentity, WindowNeedsAnOrderedWindowAndAGeneration) {
  at::Issued issued;
  issued.binding.account = "acct";
  issued.binding.generation = 1;
  issued.not_before = 100;
  issued.expires_at = 101;
  auto window = issued_identity_window(issued);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->expires_at, 101u);
  issued.expires_at = 100;
  EXPECT_EQ(issued_identity_window(issued).error().message, "issued identity window");
  issued.expires_at = 101;
  issued.binding.generation = 0;
  EXPECT_EQ(issued_identity_window(issued).error().message, "issued identity window");
}

TEST(InstallationIdentity, StatesOfAFirstSignIn) {
  // Valid from 0 to 3000 at generation 5, so the last third begins at 2000.
  const IssuedIdentityWindow identity{"acct", "dev", 5, 0, 3000};
  struct Case {
    std::optional<IssuedIdentityWindow> identity;
    IssuedIdentityWindow binding;
    std::uint64_t now;
    bool running;
    InstallationIdentityState state;
  } cases[] = {
      {std::nullopt, {"acct", "dev", 5}, 10, false, InstallationIdentityState::absent},
      {identity, {"acct", "dev", 5}, 3000, false, InstallationIdentityState::expired},
      {identity, {"other", "dev", 9}, 10, false, InstallationIdentityState::no_action},
      {identity, {"acct", "other", 9}, 10, false, InstallationIdentityState::no_action},
      {identity, {"acct", "dev", 6}, 10, false, InstallationIdentityState::older},
      {identity, {"acct", "dev", 5}, 1999, false, InstallationIdentityState::no_action},
      {identity, {"acct", "dev", 5}, 2000, false, InstallationIdentityState::renewal_due},
      {identity, {"acct", "dev", 5}, 2000, true, InstallationIdentityState::no_action},
      {identity, {"acct", "dev", 4}, 2500, false, InstallationIdentityState::no_action},
  };
  // At 1999 nothing is due, at 2000 renewal is, and at 3000 the identity has expired. Running
  // routing puts the renewal off. A binding of generation 6 makes the identity older, while one of
  // generation 4, or of another account or device, calls for no action.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_installation_identity(c.identity, c.binding, c.now, c.running), c.state)
        << c.now << " " << c.binding.account;
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
