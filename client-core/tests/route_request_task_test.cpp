/*
 * Drives V1 route requests from a service status to the command posted to the local service, with
 * HTTP fixtures in place of the account backend and that service. schedule() hands a status to the
 * task set, a two-thread pool does the work, and settle() blocks until the tasks are idle, so
 * checks on what was sent come after it. Posted commands and reported lines return through
 * callbacks that share one mutex with the test. The tests cover duplicates, failure reasons, the
 * busy gate, sign-out, refused credentials, an unreachable local service and the key limit.
 */
#include "client_core/routing/route_request_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "api_types/status/service_command.hpp"
#include "base/json/record.hpp"
#include "client_core/settings/client_context.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::client_core {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::fixture_reply;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::FixtureScheme;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The ticket expires 600 seconds after issue. Callers choose the logical route and the hops; the
// last hop is the exit that has to match the relay asked for.
at::V1TransportOffer offer(std::string logical_route, std::vector<std::string> path) {
  at::V1TransportOffer o;
  o.ticket.claims.version = 2;
  o.ticket.claims.session_id = "s-1";
  o.ticket.claims.game_slug = "test-game";
  o.ticket.claims.logical_route = std::move(logical_route);
  o.ticket.claims.path = std::move(path);
  o.ticket.claims.issued_at = now_seconds();
  o.ticket.claims.expires_at = now_seconds() + 600;
  o.ticket.mac = "ab";
  o.ingress_address = "192.0.2.7:443";
  o.ingress_tls_name = "relay.example";
  return o;
}

// The standby key is written only when an offer is given; otherwise it is absent, not null.
std::string tickets(const at::V1TransportOffer& primary,
                    std::optional<at::V1TransportOffer> standby = std::nullopt) {
  std::string out = R"({"primary":)" + base::json::write_json(primary);
  if (standby) out += R"(,"standby":)" + base::json::write_json(*standby);
  return out + "}";
}

// A route set whose exit groups ask for tickets, seq by seq.
at::V1ServiceStatus asking_for_groups(std::vector<std::uint64_t> seqs) {
  at::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = "test-game";
  at::V1RouteSetStatus set;
  set.route_set_id = "rs-1";
  // The requests differ only in seq. Region and relay stay fixed, so an offer has to end at
  // relay-9 to be accepted.
  for (auto seq : seqs) {
    at::V1GroupRequest request;
    request.seq = seq;
    request.exit_region_id = "fra";
    request.exit_relay_id = "relay-9";
    set.group_requests.push_back(request);
  }
  status.route_set = set;
  return status;
}

class RouteRequestWorkflow : public ::testing::Test {
 protected:
  RouteRequestWorkflow() : account(backend), local(FixtureScheme::http), tasks(pool.get_executor()) {
    // Plays the local service: it records the parsed command and its token, then answers with an
    // active state. It runs while the test thread is blocked in settle(), so on another thread,
    // hence the lock.
    local.route("POST", "/v1/command", [this](const FixtureRequest& request) {
      std::lock_guard lock(mutex);
      commands.push_back(at::read_v1_service_command(request.body).value());
      tokens.push_back(request.headers.at("x-zilo-token"));
      return fixture_reply(200, R"({"state":"active","physical_path":[]})");
    });
    // With an empty catalog and no network adapters there is nothing to probe, so results do not
    // depend on the machine that runs the test.
    account.set_catalog({});
    environment.clock = &clock;
    environment.probing.adapters = [] { return std::vector<platform::NetworkAdapter>{}; };
    environment.report_line = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    context = make_context("http://127.0.0.1:" + std::to_string(local.port()) + "/");
  }

  // Makes a signed-in context against the fixture backend, whose own CA certificate the client is
  // given. The 64 f characters are the local token that has to arrive as x-zilo-token.
  RouteControlContext make_context(std::string local_base) {
    auto client = std::make_shared<const backend_client::Client>(
        backend_client::Endpoint{backend.host(), backend.port(), backend.ca_pem()});
    auto made = new_route_control_context("https://127.0.0.1:" + std::to_string(backend.port()) + "/",
                                          std::move(local_base), std::string(64, 'f'), client);
    set_api_session(made, "token-1");
    return made;
  }

  // Reads the generation at the moment of the call, so work scheduled after a reset belongs to the
  // new generation.
  void schedule(const at::V1ServiceStatus& status) {
    schedule_v1_route_requests(tasks, context, status, "device-1", std::nullopt,
                               current_route_generation(context), environment);
  }

  // Runs the wait on the pool and blocks the test thread on the future; get() also rethrows an
  // exception that leaves the coroutine.
  void settle() {
    asio::co_spawn(asio::make_strand(pool), tasks.wait_idle(), asio::use_future).get();
  }

  // Copies under the lock. Commands add up over a whole test, which is why the loops look at
  // back().
  std::vector<at::V1ServiceCommand> taken_commands() {
    std::lock_guard lock(mutex);
    return commands;
  }

  FixtureBackend backend;
  FixtureAccountBackend account;
  FixtureBackend local;
  v1_data_plane::TicketClock clock;
  RouteRequestEnvironment environment;
  std::mutex mutex;
  std::vector<at::V1ServiceCommand> commands;
  std::vector<std::string> tokens;
  std::vector<std::string> lines;
  // Has to come before tasks, which is built from its executor, and after the mutex and the
  // containers: on destruction the pool joins its threads while the objects that the callbacks
  // write to still exist.
  asio::thread_pool pool{2};
  RouteRequestTasks tasks;
  RouteControlContext context;
};

TEST_F(RouteRequestWorkflow, AnExitGroupIsAnsweredOncePerGenerationWithItsTickets) {
  account.set_knobs(FixtureAccountBackend::kSetTicket,
                    FixtureRouteKnobs::replaced(tickets(offer("lr-fra", {"r1", "relay-9"}))));
  schedule(asking_for_groups({4}));
  schedule(asking_for_groups({4}));  // the same request, its key already taken
  settle();
  auto sent = account.last_request(FixtureAccountBackend::kSetTicket);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(sent->body,
            R"({"route_set_id":"rs-1","device_id":"device-1","game_slug":"test-game",)"
            R"("exit_region_id":"fra","exit_relay_id":"relay-9","want_standby":false})");
  EXPECT_EQ(account.requests(FixtureAccountBackend::kSetTicket), 1u);
  auto got = taken_commands();
  ASSERT_EQ(got.size(), 1u);
  const auto* add = std::get_if<at::V1ServiceCommand::AddGroup>(&got[0].value);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->request_seq, 4u);
  EXPECT_EQ(add->route_set_id, "rs-1");
  EXPECT_FALSE(add->standby);
  EXPECT_TRUE(add->server_time);  // the reply's issue time is the clock's sample
  EXPECT_EQ(tokens[0], std::string(64, 'f'));

  // A reset frees the key: the same request is answered again in the new generation.
  clear_route_client_state(context);
  schedule(asking_for_groups({4}));
  settle();
  EXPECT_EQ(taken_commands().size(), 2u);
}

TEST_F(RouteRequestWorkflow, EachFailureBecomesTheReasonOfTheFailureCommand) {
  // An empty reason means that the text comes from the JSON reader and only has to be present. In
  // the first case both offers end at relay-9, but the standby's logical route lr-ams differs from
  // lr-fra; in the second the exit is relay-8. The 409 case shows that the reply text is trimmed
  // before it is appended.
  struct Case {
    FixtureRouteKnobs knobs;
    std::string reason;
  } cases[] = {
      {FixtureRouteKnobs::replaced(
           tickets(offer("lr-fra", {"relay-9"}), offer("lr-ams", {"relay-9"}))),
       "control plane offered a different exit than requested"},
      {FixtureRouteKnobs::replaced(tickets(offer("lr-fra", {"relay-8"}))),
       "control plane offered a different exit than requested"},
      {FixtureRouteKnobs::refuse(409, std::nullopt, "  that exit is at capacity\n"),
       "control plane refused (409 Conflict): that exit is at capacity"},
      {FixtureRouteKnobs::replaced(R"({"primary":1})"), ""},
  };
  // Each case gets a fresh seq, 11 to 14, since a repeated one would find its key taken and send
  // no command.
  std::uint64_t seq = 10;
  for (const auto& c : cases) {
    account.set_knobs(FixtureAccountBackend::kSetTicket, c.knobs);
    schedule(asking_for_groups({++seq}));
    settle();
    auto got = taken_commands();
    ASSERT_FALSE(got.empty());
    const auto* failed = std::get_if<at::V1ServiceCommand::GroupRequestFailed>(&got.back().value);
    ASSERT_NE(failed, nullptr) << seq;
    EXPECT_EQ(failed->request_seq, seq);
    if (c.reason.empty()) {
      EXPECT_FALSE(failed->reason.empty());  // the reader's error
    } else {
      EXPECT_EQ(failed->reason, c.reason);
    }
  }
}

TEST_F(RouteRequestWorkflow, AClosedBusyGateFailsTheRequestWithoutTraffic) {
  context.cells().busy_gate->record({std::chrono::seconds(59), 429, false}, 0);
  schedule(asking_for_groups({1}));
  settle();
  EXPECT_EQ(account.requests(FixtureAccountBackend::kSetTicket), 0u);
  auto got = taken_commands();
  ASSERT_EQ(got.size(), 1u);
  const auto* failed = std::get_if<at::V1ServiceCommand::GroupRequestFailed>(&got[0].value);
  ASSERT_NE(failed, nullptr);
  // rfind from position 0 is a prefix test. Only the first digit of the wait is compared, because
  // the time left shrinks while the test runs: 59 down to 50 all match.
  EXPECT_EQ(failed->reason.rfind("Quorvan routing is busy (HTTP 429 Too Many Requests); "
                                 "Quorvan retries in 5",
                                 0),
            0u)
      << failed->reason;
}

TEST_F(RouteRequestWorkflow, ARecoveryPathIsMeasuredAskedForAndPosted) {
  account.set_knobs(FixtureAccountBackend::kRecover,
                    FixtureRouteKnobs::replaced(base::json::write_json(offer("lr-fra", {"r1"}))));
  at::V1ServiceStatus status;
  // A path request does not need an active route; waiting for the process is enough.
  status.state = "waiting_for_process";
  status.game_slug = "test-game";
  status.logical_route = "lr-fra";
  at::V1MultipathStatus multipath;
  multipath.session_group = "g-1";
  at::V1PathRequest path;
  path.seq = 3;
  path.kind = "recovery";
  path.primary_session_id = "s-1";
  multipath.path_request = path;
  status.multipath = multipath;
  schedule(status);
  settle();
  // The catalog is fetched even though it is empty, and the measurements are then sent as [] and
  // not left out.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 1u);
  auto sent = account.last_request(FixtureAccountBackend::kRecover);
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->body.find(R"("interface_measurements":[])"), std::string::npos) << sent->body;
  auto got = taken_commands();
  ASSERT_EQ(got.size(), 1u);
  const auto* add = std::get_if<at::V1ServiceCommand::AddPath>(&got[0].value);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->request_seq, 3u);
  EXPECT_FALSE(add->session_group);  // no route set: the answer names no group
  EXPECT_EQ(add->offer.ticket.claims.logical_route, "lr-fra");
}

TEST_F(RouteRequestWorkflow, SigningOutDuringARequestSendsNoCommand) {
  // The stalled reply keeps the request open, so the sign-out below comes before any answer.
  account.set_knobs(FixtureAccountBackend::kSetTicket, FixtureRouteKnobs::stalled());
  schedule(asking_for_groups({5}));
  // Scheduling with a generation that moved on starts nothing.
  schedule_v1_route_requests(tasks, context, asking_for_groups({6}), "device-1", std::nullopt,
                             current_route_generation(context) + 1, environment);
  set_api_session(context, std::nullopt);
  settle();
  EXPECT_TRUE(taken_commands().empty());
  // Zero or one: the sign-out may win the race before the request for seq 5 leaves.
  EXPECT_LE(account.requests(FixtureAccountBackend::kSetTicket), 1u);
}

// The route request tasks and the shell's other routing requests share one credential check: a
// credential refused on either side is not sent again by the other, and a 401 to a route request
// retires the sign-in's routing access so that the next request renews the token first.
TEST_F(RouteRequestWorkflow, ARoutingCredentialRefusedAnywhereIsNotSentAgain) {
  struct Case {
    const char* name;
    bool refused_by_another_task;
  };
  for (const Case& c : {Case{"a 401 to a route request", false},
                        Case{"refused by another routing request", true}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own floor and token text, so what the first case leaves behind cannot
    // decide the second.
    auto floor = std::make_shared<GenerationFloor>();
    const std::string token = std::string("token-") + c.name;
    const CredentialId credential{token_identity(token), next_credential_acquisition(), 0};
    context.cells().generation_floor = floor;
    set_api_session(context, token, credential);
    account.set_knobs(FixtureAccountBackend::kSetTicket, FixtureRouteKnobs::refuse(401));
    // The backend's counter keeps running across cases, so the checks are relative to this value.
    const auto before = account.requests(FixtureAccountBackend::kSetTicket);
    if (c.refused_by_another_task) {
      // Marks the credential without a route request, as another routing task would; the request
      // for seq 2 must then stop before the backend.
      remember_refused_credential(credential);
    } else {
      schedule(asking_for_groups({1}));
      settle();
      ASSERT_EQ(account.requests(FixtureAccountBackend::kSetTicket), before + 1);
      EXPECT_TRUE(credential_was_refused(credential));
      EXPECT_GT(floor->retired_mark(), credential.acquisition);
    }
    schedule(asking_for_groups({2}));
    settle();
    // In the first case the one call is the 401 to seq 1, in the second there is none; seq 2 adds
    // nothing in either.
    EXPECT_EQ(account.requests(FixtureAccountBackend::kSetTicket),
              before + (c.refused_by_another_task ? 0 : 1));
    auto got = taken_commands();
    ASSERT_FALSE(got.empty());
    const auto* failed = std::get_if<at::V1ServiceCommand::GroupRequestFailed>(&got.back().value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->request_seq, 2u);
    EXPECT_EQ(failed->reason, "this V1 credential was already refused");
  }
}

TEST_F(RouteRequestWorkflow, WithoutALocalServiceEachAttemptWritesOneLine) {
  // Nothing can be reached on port 0. The backend still grants tickets, so the failure comes at
  // the last step, the post of the command, and report_line is the only outlet left.
  context = make_context("http://127.0.0.1:0/");
  account.set_knobs(FixtureAccountBackend::kSetTicket,
                    FixtureRouteKnobs::replaced(tickets(offer("lr-fra", {"relay-9"}))));
  schedule(asking_for_groups({1, 2}));
  settle();
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("V1 route request not applied: error connecting to the local service: ", 0),
              0u)
        << line;
  }
}

TEST_F(RouteRequestWorkflow, AtTheKeyLimitNewWorkIsDropped) {
  {
    std::lock_guard lock(context.cells().keys_lock);
    // Leaves one free slot: a limit of 4 would get 3 fillers. The bound is written as i + 1 so
    // that it cannot wrap below zero.
    for (std::size_t i = 0; i + 1 < route_rules::kRouteRequestKeyLimit; ++i) {
      context.cells().in_flight_request_keys.insert("filler:" + std::to_string(i));
    }
  }
  // The closed gate makes an admitted request fail without a ticket call, so its command shows
  // which one got in.
  context.cells().busy_gate->record({std::chrono::seconds(30), 503, false}, 0);
  schedule(asking_for_groups({1, 2, 3}));
  settle();
  auto got = taken_commands();
  ASSERT_EQ(got.size(), 1u);
  // Seq 1 takes the last slot and keeps it; 2 and 3 are dropped without even a failure command.
  EXPECT_EQ(std::get<at::V1ServiceCommand::GroupRequestFailed>(got[0].value).request_seq, 1u);
}

}  // namespace
}  // namespace quorvan::client_core
