// The development route over the test relay: a start that passes its checks runs the route task,
// which opens its route set, binds its listeners and waits for the game; a stop ends it and frees
// its listeners for the next start; a game process found by the scan meets the driver's absence.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api_types/demo_loopback.hpp"
#include "base/async_wait.hpp"
#include "base/little_endian.hpp"
#include "base/runtime.hpp"
#include "driver/dev_device.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/files/file_signature.hpp"
#include "support/dev_version_answer.hpp"
#include "testing/rigs/demo_game_run.hpp"
#include "testing/rigs/driver_host_process.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/required.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_client_service/v1_dev_driver.hpp"
#include "v1_client_service/v1_development_runs.hpp"
#include "v1_command_processing.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_ingress_links.hpp"
#include "v1_process_scan.hpp"
#include "v1_route_authority.hpp"
#include "v1_route_task.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using api_types::V1ServiceCommand;
using api_types::V1ServiceStatus;
using namespace std::chrono_literals;

// A port below the kernel's ephemeral range, free on both loopbacks when chosen: each case
// binds it again after the last route let it go, and a port the kernel hands to connecting
// sockets may meanwhile be another process's.
std::uint16_t free_port() {
  asio::io_context io;
  std::random_device seed;
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(seed));
    boost::system::error_code v4_error;
    boost::system::error_code v6_error;
    asio::ip::tcp::acceptor v4(io);
    asio::ip::tcp::acceptor v6(io);
    v4.open(asio::ip::tcp::v4(), v4_error);
    if (!v4_error) v4.bind({asio::ip::address_v4::loopback(), port}, v4_error);
    v6.open(asio::ip::tcp::v6(), v6_error);
    if (!v6_error) v6.bind({asio::ip::address_v6::loopback(), port}, v6_error);
    if (!v4_error && !v6_error) return port;
  }
}

// A copy of sleep under `name`, running until the object goes.
struct FakeGame {
  pid_t pid = -1;
  std::filesystem::path image;
  FakeGame(const std::filesystem::path& folder, const std::string& name) : image(folder / name) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/sleep", image);
    pid = ::fork();
    if (pid == 0) {
      ::execl(image.c_str(), image.c_str(), "30", nullptr);
      ::_exit(127);
    }
  }
  ~FakeGame() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class Route : public ::testing::Test {
 protected:
  quorvan::test::TemporaryMachine machine;
  testing::TemporaryDirectory files;
  testing::TestRelay relay;
  std::unique_ptr<base::Runtime> runtime = std::move(base::Runtime::build(2).value());
  std::shared_ptr<V1ServiceState> state =
      create_v1_service_state("0123456789abcdef0123456789abcdef");
  std::map<std::string, std::string> environment;
  std::uint16_t port = free_port();

  Route() {
    ::setenv("LOCALAPPDATA", (files.path() / "local").c_str(), 1);
    files.put("roots.pem", relay.ca_pem());
    environment["QUORVAN_V1_ALLOW_TEST_INGRESS"] = "1";
    environment["QUORVAN_V1_TEST_ROOT_PEM"] = (files.path() / "roots.pem").string();
    state->start_environment.read_env = [this](const char* name) -> std::optional<std::string> {
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    state->route_runtime = V1RouteRuntime{
        runtime->io().get_executor(),
        [this](std::function<void()> job) { return runtime->spawn_blocking(std::move(job)); },
        std::chrono::steady_clock::now(), port};
  }
  ~Route() override {
    if (auto ended = stop_route_task(*state, "service_shutdown")) {
      run(wait_route_ended(std::move(*ended)));
    }
    runtime->shut_down(std::chrono::seconds(2));
    ::unsetenv("LOCALAPPDATA");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(runtime->io()), std::move(task), asio::use_future)
        .get();
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(runtime->io()), std::move(task), asio::use_future).get();
  }
  template <class C>
  V1CommandOutcome command(C value) {
    V1ServiceCommand wrapped;
    wrapped.value = std::move(value);
    return run(process_v1_command(state, std::move(wrapped)));
  }
  V1ServiceStatus status_of(V1CommandOutcome outcome) {
    EXPECT_TRUE(std::holds_alternative<V1ServiceStatus>(outcome));
    return std::holds_alternative<V1ServiceStatus>(outcome) ? std::get<V1ServiceStatus>(outcome)
                                                            : V1ServiceStatus{};
  }

  api_types::V1StartLease lease(std::uint64_t attempt) {
    auto counter = read_intent_counter();
    V1ServiceCommand::ReserveStartIntent reserve;
    reserve.intent.generation = quorvan::testing::required(counter);
    reserve.intent.attempt = attempt;
    auto reserved = status_of(command(reserve));
    EXPECT_TRUE(reserved.start_lease);
    return reserved.start_lease.value_or(api_types::V1StartLease{});
  }
  // The start offer's claims for a game of `executable`.
  static api_types::V1RouteClaims claims_for(const std::string& executable) {
    auto claims = testing::test_route_claims();
    claims.executable_basenames = {executable};
    claims.matchers_sha256 = v1_data_plane::digest_process_matchers(
        std::vector<api_types::ProcessMatcher>{{executable, {}, {}, {}, {}, {}}});
    return claims;
  }
  V1ServiceCommand::Start start_for(const std::string& executable, api_types::V1StartLease with) {
    V1ServiceCommand::Start start;
    start.manual = true;
    start.game.slug = "test-game";
    start.game.display_name = "Test Game";
    start.game.process_matchers = {api_types::ProcessMatcher{executable, {}, {}, {}, {}, {}}};
    start.primary = relay.offer(claims_for(executable));
    start.lease = with;
    return start;
  }
  // Starts a route for game-two.exe and gives its holder once it waits for the game's process
  // (none when it does not get there).
  std::shared_ptr<V1RouteHolder> started_holder() {
    status_of(command(start_for("game-two.exe", lease(1))));
    auto waiting =
        await_status([](const V1ServiceStatus& s) { return s.state != "connecting_transport"; });
    EXPECT_EQ(waiting.state, "waiting_for_process") << waiting.error.value_or("");
    if (waiting.state != "waiting_for_process") return nullptr;
    EXPECT_TRUE(state->route && state->route->holder);
    return state->route ? state->route->holder : nullptr;
  }
  std::shared_ptr<v1_data_plane::RouteSet> started_route_set() {
    auto holder = started_holder();
    if (!holder) return nullptr;
    return holder->lane.call([&] { return holder->route_set; });
  }
  // The status once `done` holds, waiting on revisions; the last one seen after 20 s.
  template <class Done>
  V1ServiceStatus await_status(Done done) {
    auto status = build_v1_status(*state);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(status) && std::chrono::steady_clock::now() < deadline) {
      V1ServiceCommand::WaitStatus wait;
      wait.after = status.revision;
      wait.timeout_ms = 1000;
      status = status_of(command(wait));
    }
    return status;
  }
};

TEST_F(Route, StartRoutesOverTheTestRelayAndAStopFreesItsListeners) {
  auto started = status_of(command(start_for("nothing-runs-this.exe", lease(1))));
  EXPECT_EQ(started.state, "connecting_transport");
  auto waiting =
      await_status([](const V1ServiceStatus& s) { return s.state != "connecting_transport"; });
  ASSERT_EQ(waiting.state, "waiting_for_process") << waiting.error.value_or("");
  EXPECT_EQ(waiting.game_slug, "test-game");
  EXPECT_EQ(waiting.game_display_name, "Test Game");
  EXPECT_EQ(waiting.process_id, 0u);
  ASSERT_TRUE(waiting.diagnostics);
  EXPECT_EQ(waiting.diagnostics->service_version, "1.0.11");
  EXPECT_TRUE(waiting.diagnostics->transport_ready_ms);
  EXPECT_TRUE(waiting.diagnostics->route_set_started_ms);
  EXPECT_LE(*waiting.diagnostics->route_set_started_ms, *waiting.diagnostics->transport_ready_ms);
  EXPECT_EQ(relay.counters().hellos_accepted, 1u);
  {
    // The loopback listeners are bound for the driver's redirected connections.
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code error;
    probe.connect({asio::ip::address_v4::loopback(), port}, error);
    EXPECT_FALSE(error) << error.message();
    asio::ip::tcp::socket probe6(io);
    probe6.connect({asio::ip::address_v6::loopback(), port}, error);
    EXPECT_FALSE(error) << error.message();
  }

  // A second start stops the first and, once its listeners are closed, binds the same port.
  auto again = status_of(command(start_for("nothing-runs-this.exe", lease(2))));
  EXPECT_EQ(again.state, "connecting_transport");
  auto second =
      await_status([](const V1ServiceStatus& s) { return s.state != "connecting_transport"; });
  EXPECT_EQ(second.state, "waiting_for_process") << second.error.value_or("");
  EXPECT_EQ(relay.counters().hellos_accepted, 2u);
  // The stopped route saved what it learnt; it used no exit, so no warm exit was written.
  const auto folder = files.path() / "local" / "Quorvan Route" / "QuorvanV1DevRoute";
  EXPECT_TRUE(std::filesystem::exists(folder / "route-evidence.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "warm-exits.json"));

  auto stopped = status_of(command(V1ServiceCommand::Stop{}));
  EXPECT_EQ(stopped.state, "idle");
  EXPECT_EQ(stopped.close_reason, "user_stop");
  ASSERT_TRUE(stopped.diagnostics);
  EXPECT_EQ(stopped.diagnostics->last_route_end, "user_stop");
  // A stop with nothing running keeps the diagnostics and records no reason of its own.
  auto idle_again = status_of(command(V1ServiceCommand::Stop{}));
  ASSERT_TRUE(idle_again.diagnostics);
  EXPECT_EQ(idle_again.diagnostics->last_route_end, "user_stop");
  // Nothing of the stopped route writes the status afterwards.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(build_v1_status(*state).state, "idle");
}

// On a runtime with lanes a route's tasks run on its route lane's thread, not on the shared
// workers: a flow's game pipe, session and relay connection never hand its bytes across threads.
TEST_F(Route, ARoutesTasksRunOnTheRuntimesRouteLane) {
  runtime = std::move(base::Runtime::build(2, kV1RouteLanes).value());
  state->route_runtime = v1_route_runtime_of(*runtime);
  state->route_runtime->listener_port = port;
  auto holder = started_holder();
  ASSERT_TRUE(holder);
  auto links = holder->lane.call([&] { return holder->ingress_links; });
  ASSERT_TRUE(links);
  auto& lane = *runtime->lanes().front();
  std::promise<bool> on_lane;
  asio::post(links->executor(),
             [&] { on_lane.set_value(lane.get_executor().running_in_this_thread()); });
  EXPECT_TRUE(on_lane.get_future().get());
}

TEST_F(Route, RouteSetCommandsActOnTheRunningRouteSet) {
  using C = V1ServiceCommand;
  C::AddPath add_path;
  add_path.request_seq = 5;
  const std::vector<C> six{C{C::AddPath{add_path}}, C{C::PathRequestFailed{5, "no offer", {}}},
                           C{C::AddGroup{}},        C{C::GroupRequestFailed{3, "no offer"}},
                           C{C::ResetRoutes{}},     C{C::UpdateRouting{}}};
  for (const auto& one : six) {
    EXPECT_EQ(std::get<unsigned>(run(process_v1_command(state, one))), 409u) << "without a route";
  }

  status_of(command(start_for("nothing-runs-this.exe", lease(1))));
  auto waiting =
      await_status([](const V1ServiceStatus& s) { return s.state != "connecting_transport"; });
  ASSERT_EQ(waiting.state, "waiting_for_process") << waiting.error.value_or("");

  ::testing::internal::CaptureStderr();
  C::AddPath no_seq;
  EXPECT_EQ(std::get<unsigned>(command(no_seq)), 400u);
  C::AddPath unknown = add_path;
  unknown.session_group = "no-such-group";
  EXPECT_EQ(std::get<unsigned>(command(unknown)), 409u);
  // A path for the start group with a fresh ticket: whatever becomes of it, its ticket is spent.
  auto claims = testing::test_route_claims();
  claims.session_id = "path-ticket-2";
  C::AddPath fresh = add_path;
  fresh.offer = relay.offer(claims);
  fresh.session_group = fresh.offer.ticket.claims.session_group;
  (void)command(fresh);
  EXPECT_EQ(std::get<unsigned>(command(fresh)), 409u);
  EXPECT_TRUE(
      std::holds_alternative<V1ServiceStatus>(command(C::PathRequestFailed{5, "x", "none"})));
  EXPECT_TRUE(
      std::holds_alternative<V1ServiceStatus>(command(C::GroupRequestFailed{3, "no offer"})));
  EXPECT_EQ(std::get<unsigned>(command(C::AddGroup{})), 409u);
  EXPECT_EQ(std::get<unsigned>(command(C::UpdateRouting{})), 400u);
  // Last: a reset drops every exit group, the start's among them, so a route that has no routing
  // configuration ends at its next health check and would answer any later command 409.
  const auto before = build_v1_status(*state).revision;
  EXPECT_GT(status_of(command(C::ResetRoutes{})).revision, before);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("V1 path request 5 not attached: no such exit group"), std::string::npos)
      << err;
  EXPECT_NE(err.find("V1 path request 5 not attached: ticket already used by this route set"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("V1 exit group request 0 not attached: no current group request with that "
                     "number"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("V1 routing update refused: "), std::string::npos) << err;
}

// A further exit group asked by the running route set: the client's answer opens its session
// over the test relay and the group carries it once the exit is ready; an answer the group cannot
// take is refused and fails the request, one whose session cannot open fails it with why.
TEST_F(Route, AFurtherExitGroupIsOpenedFromTheClientsAnswer) {
  namespace dp = v1_data_plane;
  using C = V1ServiceCommand;
  auto route_set = started_route_set();
  ASSERT_TRUE(route_set);
  // The route set asks for a group of `key` and gives its request number.
  auto request_group = [&](const std::string& key) {
    auto locked = route_set->lock();
    dp::request_exit_group(locked.state, key, std::nullopt, route_set->clock->now(),
                           dp::GroupTrigger::destination, *route_set->clock);
    return locked->next_request_seq;
  };
  auto group_of = [&](const std::string& key) {
    auto locked = route_set->lock();
    auto found = locked->groups.find(key);
    return found == locked->groups.end() ? std::optional<dp::ExitGroup>()
                                         : std::optional<dp::ExitGroup>(found->second);
  };
  auto offer_for = [&](const std::string& ticket, const std::string& group,
                       const std::string& route) {
    auto claims = claims_for("game-two.exe");
    claims.session_id = ticket;
    claims.session_group = group;
    claims.logical_route = route;
    claims.path = {"relay-9"};
    return relay.offer(claims);
  };

  ::testing::internal::CaptureStderr();
  C::AddGroup add;
  add.request_seq = request_group("us");
  // The client learns of the request from the status.
  const auto listed = [&](const V1ServiceStatus& s) {
    if (!s.route_set) return false;
    const auto& requests = s.route_set->group_requests;
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& r) { return r.seq == add.request_seq; });
  };
  EXPECT_TRUE(listed(build_v1_status(*state)));
  add.primary = offer_for("group-ticket-1", "session-group-0002", "us-east");
  add.standby = offer_for("group-ticket-2", "session-group-0002", "us-east");
  const auto hellos = relay.counters().hellos_accepted;
  auto answered = command(add);
  ASSERT_TRUE(std::holds_alternative<V1ServiceStatus>(answered))
      << ::testing::internal::GetCapturedStderr();
  auto us = group_of("us");
  ASSERT_TRUE(us);
  EXPECT_TRUE(us->ready());
  EXPECT_EQ(us->session_group, "session-group-0002");
  EXPECT_EQ(us->exit_relay_id, "relay-9");
  EXPECT_EQ(relay.counters().hellos_accepted, hellos + 2) << "the primary and the standby";
  // The same request once more: it has been answered.
  EXPECT_EQ(std::get<unsigned>(command(add)), 409u);

  struct Case {
    const char* name;
    std::function<void(C::AddGroup&)> change;
    std::string error;
    std::string group_error;  // what the request's group is left with
  };
  const auto closed = "127.0.0.1:" + std::to_string(free_port());
  const Case cases[] = {
      {"another region",
       [&](C::AddGroup& a) { a.primary = offer_for("t-3", "session-group-0003", "ap-south"); },
       "offer is for a different exit region", "offer refused"},
      {"a spent ticket",
       [&](C::AddGroup& a) {
         a.primary = offer_for("group-ticket-1", "session-group-0004", "sa-east");
       },
       "ticket or session group already used by this route set", "offer refused"},
      {"the start's session group",
       [&](C::AddGroup& a) { a.primary = offer_for("t-5", "session-group-0001", "sa-east"); },
       "ticket or session group already used by this route set", "offer refused"},
      {"a standby of another group",
       [&](C::AddGroup& a) {
         a.primary = offer_for("t-6", "session-group-0006", "sa-east");
         a.standby = offer_for("t-7", "session-group-0007", "sa-east");
       },
       "standby must share the group and exit", "offer refused"},
      {"a relay that cannot be reached",
       [&](C::AddGroup& a) {
         a.primary = offer_for("t-8", "session-group-0008", "sa-east");
         a.primary.ingress_address = closed;
       },
       "?", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    C::AddGroup refused;
    refused.request_seq = request_group("sa");
    c.change(refused);
    EXPECT_EQ(std::get<unsigned>(command(refused)), 409u);
    auto sa = group_of("sa");
    ASSERT_TRUE(sa);
    EXPECT_TRUE(sa->failed());
    if (c.group_error != "?") {
      EXPECT_EQ(sa->group_error, c.group_error);
    } else {
      // The connection's own error, not the generic refusal.
      EXPECT_NE(sa->group_error.value_or("offer refused"), "offer refused");
    }
    route_set->lock()->groups.erase("sa");
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    if (c.error == "?") continue;
    EXPECT_NE(err.find(" not attached: " + c.error), std::string::npos) << c.name << "\n" << err;
  }
  EXPECT_NE(err.find("not attached: no current group request with that number"), std::string::npos)
      << err;
  // The unreachable relay's ticket is spent: the same offer cannot be answered again.
  C::AddGroup again;
  again.request_seq = request_group("sa");
  again.primary = offer_for("t-8", "session-group-0008", "sa-east");
  EXPECT_EQ(std::get<unsigned>(command(again)), 409u);
}

// A group answer through an ingress relay keeps that relay's recipe and takes the link opened
// ahead for exactly it: no new connection, but still the hello, which the relay may refuse.
TEST_F(Route, AGroupAnswerTakesTheLinkOpenedAheadForItsIngressButStillSaysHello) {
  namespace dp = v1_data_plane;
  using C = V1ServiceCommand;
  auto holder = started_holder();
  ASSERT_TRUE(holder);
  std::shared_ptr<dp::RouteSet> route_set;
  std::shared_ptr<V1IngressLinks> links;
  holder->lane.call([&] {
    route_set = holder->route_set;
    links = holder->ingress_links;
  });
  ASSERT_TRUE(route_set && links);
  const dp::PreparedKey recipe{testing::TestRelay::kTlsName, dp::SystemRouting{},
                               *api_types::parse_socket_address(relay.ingress_address())};
  auto open_ahead = [&] {
    const auto opened = links->link_counters().opened;
    ASSERT_TRUE(links->pool().prepare(recipe));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (links->link_counters().opened == opened && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(links->link_counters().opened, opened + 1);
  };
  auto answer = [&](const std::string& key, const std::string& ticket, const std::string& group,
                    const std::string& route, bool foreign) {
    C::AddGroup add;
    {
      auto locked = route_set->lock();
      dp::request_exit_group(locked.state, key, std::nullopt, route_set->clock->now(),
                             dp::GroupTrigger::destination, *route_set->clock);
      add.request_seq = locked->next_request_seq;
    }
    auto claims = claims_for("game-two.exe");
    claims.session_id = ticket;
    claims.session_group = group;
    claims.logical_route = route;
    claims.path = {"relay-9"};
    add.primary = relay.offer(claims);
    // A ticket the relay did not sign: only the relay can tell.
    if (foreign) add.primary.ticket = testing::sign_relay_ticket({}, claims);
    return command(add);
  };

  open_ahead();
  auto before = relay.counters();
  auto answered = answer("us", "group-ticket-1", "session-group-0002", "us-east", false);
  ASSERT_TRUE(std::holds_alternative<V1ServiceStatus>(answered));
  EXPECT_TRUE(route_set->lock()->groups.at("us").ready());
  EXPECT_EQ(relay.counters().connections, before.connections) << "the link opened ahead";
  EXPECT_EQ(relay.counters().hellos_accepted, before.hellos_accepted + 1);
  ASSERT_TRUE(links->recipe_of("relay-9"));
  EXPECT_EQ(links->recipe_of("relay-9")->ingress, recipe.ingress);
  EXPECT_EQ(dp::snapshot_route_set_status(*route_set).ingress_links_used, 1u);

  open_ahead();
  before = relay.counters();
  ::testing::internal::CaptureStderr();
  auto refused = answer("sa", "group-ticket-3", "session-group-0003", "sa-east", true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<unsigned>(refused), 409u) << err;
  EXPECT_TRUE(route_set->lock()->groups.at("sa").failed());
  EXPECT_EQ(relay.counters().connections, before.connections);
  EXPECT_EQ(relay.counters().hellos_refused, before.hellos_refused + 1);
  EXPECT_EQ(dp::snapshot_route_set_status(*route_set).ingress_links_used, 2u);
}

// A further path of a group is checked as the session's own path offer and must converge on the
// exit of the group's primary: each refusal is told to the session and answered 409.
TEST_F(Route, AFurtherPathMustKeepItsGroupsIdentityExitIngressAndInterface) {
  using C = V1ServiceCommand;
  status_of(command(start_for("game-two.exe", lease(1))));
  auto waiting =
      await_status([](const V1ServiceStatus& s) { return s.state != "connecting_transport"; });
  ASSERT_EQ(waiting.state, "waiting_for_process") << waiting.error.value_or("");
  struct Case {
    const char* name;
    std::function<void(api_types::V1RouteClaims&, api_types::V1TransportOffer&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"another session group",
       [](api_types::V1RouteClaims& c, api_types::V1TransportOffer&) {
         c.session_group = "session-group-0002";
       },
       "path identity mismatch"},
      {"another account",
       [](api_types::V1RouteClaims& c, api_types::V1TransportOffer&) {
         c.account_id = "account-2";
       },
       "path identity mismatch"},
      {"another exit",
       [](api_types::V1RouteClaims& c, api_types::V1TransportOffer&) {
         c.path = {"relay-1", "relay-7"};
       },
       "replacement path must converge on the existing exit"},
      {"an ingress of another kind",
       [](api_types::V1RouteClaims&, api_types::V1TransportOffer& o) {
         o.ingress_tls_name = "edge-1.fra.quorvan.net";
       },
       "offer ingress differs from the session"},
      {"an interface this machine lacks",
       [](api_types::V1RouteClaims&, api_types::V1TransportOffer& o) {
         o.interface_id = "00000000000000aa";
       },
       "selected Internet interface is unavailable"},
  };
  ::testing::internal::CaptureStderr();
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = claims_for("game-two.exe");
    claims.session_id = "further-path-" + std::to_string(++serial);
    api_types::V1TransportOffer unused;
    c.change(claims, unused);
    C::AddPath add;
    add.request_seq = 5;
    add.offer = relay.offer(claims);
    c.change(claims, add.offer);
    add.session_group = "session-group-0001";
    EXPECT_EQ(std::get<unsigned>(command(add)), 409u);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    EXPECT_NE(err.find("V1 path request 5 not attached: " + c.error), std::string::npos)
        << c.name << "\n"
        << err;
  }
}

// The session of a start without a standby asks for one; the client's answer through the same
// ingress, group and exit is attached as the session's second path.
TEST_F(Route, AFurtherPathAnsweringTheSessionsRequestBecomesItsStandby) {
  using C = V1ServiceCommand;
  auto route_set = started_route_set();
  ASSERT_TRUE(route_set);
  // A request the client has not answered yet, other than `not_seq`, as the status shows it.
  auto asked_for = [&](std::uint64_t not_seq) {
    return await_status([not_seq](const V1ServiceStatus& s) {
             const auto& m = s.multipath;
             return m && m->path_request && !m->path_request->connecting &&
                    m->path_request->seq != not_seq;
           })
        .multipath;
  };
  auto answer = [&](std::uint64_t seq, const std::string& ticket, const std::string& ingress) {
    auto claims = claims_for("game-two.exe");
    claims.session_id = ticket;
    C::AddPath add;
    add.request_seq = seq;
    add.offer = relay.offer(claims);
    add.offer.ingress_address = ingress;
    add.session_group = claims.session_group;
    return add;
  };
  auto asked = asked_for(0);
  ASSERT_TRUE(asked && asked->path_request) << "the session asked for no path";
  // A relay that cannot be reached: the request the answer took is failed, and asked again.
  const auto closed = "127.0.0.1:" + std::to_string(free_port());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(std::get<unsigned>(command(answer(asked->path_request->seq, "unreachable", closed))),
            409u);
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("V1 path request " + std::to_string(asked->path_request->seq) +
                         " not attached: "),
            std::string::npos)
      << refused;
  asked = asked_for(asked->path_request->seq);
  ASSERT_TRUE(asked && asked->path_request) << "a failed answer left the request answered";

  const auto hellos = relay.counters().hellos_accepted;
  auto add = answer(asked->path_request->seq, "further-path-standby", relay.ingress_address());
  ::testing::internal::CaptureStderr();
  auto answered = command(add);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<V1ServiceStatus>(answered)) << err;
  EXPECT_EQ(relay.counters().hellos_accepted, hellos + 1);
  auto attached = await_status(
      [](const V1ServiceStatus& s) { return s.multipath && s.multipath->paths.size() == 2; });
  ASSERT_TRUE(attached.multipath);
  EXPECT_EQ(attached.multipath->paths.size(), 2u);
  ASSERT_TRUE(attached.route_set);
  ASSERT_FALSE(attached.route_set->groups.empty());
  EXPECT_EQ(attached.route_set->groups.front().session_group, "session-group-0001");
  // The same answer again: its ticket is spent.
  EXPECT_EQ(std::get<unsigned>(command(add)), 409u);
}

TEST_F(Route, ATeardownThatOutlastsItsLimitIsGivenUpOnAndRecorded) {
  state->status_lane.call([&] { state->status.diagnostics.emplace(); });
  base::Broadcast<bool>::Sender hung(false);
  EXPECT_FALSE(run(wait_route_teardown(*state, hung.subscribe(), 100ms)));
  ASSERT_TRUE(build_v1_status(*state).diagnostics);
  EXPECT_EQ(build_v1_status(*state).diagnostics->last_route_end, "teardown_timeout");

  base::Broadcast<bool>::Sender ends(false);
  auto receiver = ends.subscribe();
  ends.send(true);
  EXPECT_TRUE(run(wait_route_teardown(*state, std::move(receiver), 100ms)));
}

// A route task that does not see its stop: it ends only when it is cancelled, which ends its
// end's sender with it.
asio::awaitable<void> deaf_to_its_stop(std::shared_ptr<base::Broadcast<bool>::Sender> ends) {
  co_await base::pause_until(base::kNoDeadline);
  ends->send(true);
}

// Its teardown limit passed, the stopped route's task is cancelled and its end awaited: when the
// wait returns, nothing of the route runs any more.
TEST_F(Route, ARouteTaskThatOutlastsItsTeardownIsCancelledAndAwaited) {
  state->status_lane.call([&] { state->status.diagnostics.emplace(); });
  auto ends = std::make_shared<base::Broadcast<bool>::Sender>(false);
  auto ended = ends->subscribe();
  const auto routes = state->route_runtime->routes;
  routes->spawn(asio::make_strand(runtime->io()), deaf_to_its_stop(std::move(ends)));
  run(end_stopped_route(*state, std::move(ended), 100ms));
  EXPECT_EQ(routes->size(), 0u);
  ASSERT_TRUE(build_v1_status(*state).diagnostics);
  EXPECT_EQ(build_v1_status(*state).diagnostics->last_route_end, "teardown_timeout");
}

// A route as a start leaves it in the state, its end told through `ends`.
void place_route(V1ServiceState& state, base::Broadcast<bool>::Sender& ends, bool failed) {
  V1RunningRoute route;
  route.serial = ++state.next_route_serial;
  route.stop = std::make_shared<base::StopFlag::Sender>(false);
  route.authority = std::make_shared<V1RouteAuthority>();
  route.holder = std::make_shared<V1RouteHolder>();
  route.holder->failed = failed;
  route.ended = ends.subscribe();
  state.route = std::move(route);
}

TEST_F(Route, AStopRecordsHowTheRouteTaskEnded) {
  struct Case {
    const char* what;
    bool failed;
    bool ended;
    const char* last_route_end;
    std::optional<std::string> close_reason;
  };
  const Case cases[] = {
      {"still running", false, false, "user_stop", "user_stop"},
      {"ended with a failure", true, true, "route_task_failed", "route_task_failed"},
      {"ended normally", false, true, "earlier", "user_stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state->status_lane.call([&] {
      state->status.diagnostics.emplace();
      state->status.diagnostics->last_route_end = "earlier";
    });
    base::Broadcast<bool>::Sender ends(false);
    place_route(*state, ends, c.failed);
    if (c.ended) ends.send(true);
    auto stopped = status_of(command(V1ServiceCommand::Stop{}));
    EXPECT_EQ(stopped.state, "idle");
    ASSERT_TRUE(stopped.diagnostics);
    EXPECT_EQ(stopped.diagnostics->last_route_end, c.last_route_end);
    EXPECT_EQ(stopped.close_reason, c.close_reason);
    ends.send(true);
  }
}

TEST_F(Route, AnUpdateIsRefusedUntilTheStoppedRouteHasEnded) {
  base::Broadcast<bool>::Sender ends(false);
  place_route(*state, ends, false);
  EXPECT_EQ(std::get<unsigned>(command(V1ServiceCommand::PrepareUpdate{})), 409u)
      << "a route task is present";
  EXPECT_EQ(status_of(command(V1ServiceCommand::Stop{})).state, "idle");
  EXPECT_EQ(std::get<unsigned>(command(V1ServiceCommand::PrepareUpdate{})), 409u)
      << "the stopped route is still tearing down";
  EXPECT_FALSE(state->update_prepared.load());
  ends.send(true);
  EXPECT_EQ(status_of(command(V1ServiceCommand::PrepareUpdate{})).state, "idle");
  EXPECT_TRUE(state->update_prepared.load());
}

TEST_F(Route, AStandbyPathIsNotedOnceWhenItFirstAppears) {
  auto start = start_for("nothing-runs-this.exe", lease(1));
  auto standby_claims = start.primary.ticket.claims;
  standby_claims.session_id = "session-2";  // a path of its own, under another ticket
  start.standby = relay.offer(standby_claims);
  status_of(command(start));
  auto noted = await_status([](const V1ServiceStatus& s) {
    return s.state == "error" || (s.diagnostics && s.diagnostics->standby_ready_ms);
  });
  ASSERT_EQ(noted.state, "waiting_for_process") << noted.error.value_or("");
  const auto first = noted.diagnostics->standby_ready_ms;
  ASSERT_TRUE(first);
  EXPECT_GE(*first, *noted.diagnostics->transport_ready_ms);
  // Later scans leave the first sighting as it was.
  std::this_thread::sleep_for(600ms);
  const auto later = build_v1_status(*state);
  ASSERT_TRUE(later.diagnostics);
  EXPECT_EQ(later.diagnostics->standby_ready_ms, first);
}

TEST_F(Route, StartFailuresEndInTheErrorStatus) {
  environment.erase("QUORVAN_V1_TEST_ROOT_PEM");
  // The start checks refuse a loopback ingress without the test roots already.
  auto refused = status_of(command(start_for("game.exe", lease(1))));
  EXPECT_EQ(refused.state, "error");
  EXPECT_EQ(refused.error, kTestRootMissing);

  files.put("empty.pem", "");
  environment["QUORVAN_V1_TEST_ROOT_PEM"] = (files.path() / "empty.pem").string();
  status_of(command(start_for("game.exe", lease(2))));
  auto empty = await_status([](const V1ServiceStatus& s) { return s.state == "error"; });
  EXPECT_EQ(empty.error, kTestRootEmpty);
}

TEST_F(Route, AGameProcessIsSelectedAndItsDriverOpenFailureEndsTheRoute) {
  // The machine's service manager answers that the older route service is not installed, so the
  // open reaches the device, which nothing serves.
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  // A program named as the game: a copy of sleep under a name the matchers accept.
  FakeGame game(files.path() / "game", "tinygame.exe");
  ASSERT_GT(game.pid, 0);
  const pid_t child = game.pid;

  ::testing::internal::CaptureStderr();
  status_of(command(start_for("tinygame.exe", lease(1))));
  auto ended = await_status([](const V1ServiceStatus& s) { return s.state == "error"; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(ended.state, "error");
  EXPECT_EQ(ended.error,
            "V1 WFP driver/policy open failed: The system cannot find the file specified.");
  // The failed route names no process any more.
  EXPECT_EQ(ended.process_id, std::nullopt);
  EXPECT_EQ(ended.process_executable, std::nullopt);
  EXPECT_EQ(ended.stage, "error");
  ASSERT_TRUE(ended.diagnostics);
  EXPECT_EQ(ended.diagnostics->driver_open_failures, 1u);
  EXPECT_EQ(ended.diagnostics->last_driver_error, ended.error);
  EXPECT_EQ(ended.diagnostics->last_route_end, "failure");
  EXPECT_TRUE(ended.diagnostics->game_detected_ms);
  EXPECT_TRUE(ended.diagnostics->pre_arm_snapshot_ms);
  EXPECT_TRUE(ended.diagnostics->pre_arm_udp_sockets || ended.diagnostics->socket_snapshot_error);
  ASSERT_EQ(ended.diagnostics->candidates.size(), 1u);
  EXPECT_EQ(ended.diagnostics->candidates[0].pid, static_cast<std::uint32_t>(child));
  EXPECT_NE(err.find("V1 selected process pid=" + std::to_string(child)), std::string::npos) << err;
  EXPECT_EQ(err.find("V1 route ended:"), std::string::npos) << "a failure prints no end line";
  // The arm that never opened a session is still released as one.
  EXPECT_NE(err.find("V1 driver disarmed and WFP policy removed"), std::string::npos) << err;
  EXPECT_NE(err.find("V1 session test-game#"), std::string::npos) << err;
  EXPECT_NE(err.find(" failed: V1 WFP driver/policy open failed: "), std::string::npos) << err;
}

// The development driver as far as a route's start, run and end ask it: the open, the register,
// version, select and arm requests, then whatever the loop and the teardown send (arms and
// registrations acknowledged, statistics answered; requests without input, the statistics and
// record reads alike, answered by `later_reads` when it is given).
std::vector<testing::FakeStep> dev_driver_script(
    std::uint64_t session_value, std::function<testing::FakeReply()> later_reads = {}) {
  namespace dev = driver::dev;
  const auto statistics = [](std::span<const std::uint8_t>) {
    api_types::V1DriverDiagnostics armed;
    armed.armed = true;
    return testing::FakeReply{0, dev::encode_statistics(armed), {}};
  };
  std::vector<testing::FakeStep> steps{
      testing::OpenStep{0},
      testing::status_answer(dev::kRegisterCode, 0),
      testing::AnswerStep{dev::kVersionCode,
                          [](std::span<const std::uint8_t>) {
                            return testing::FakeReply{0, testing_support::dev_version_answer(), {}};
                          }},
      testing::AnswerStep{dev::kSelectCode,
                          [session_value](std::span<const std::uint8_t> in) {
                            std::vector<std::uint8_t> out(dev::kSelectAnswerBytes, 0);
                            base::store_le<std::uint16_t>(out.data(), 4);
                            base::store_le<std::uint16_t>(out.data() + 2, 24);
                            std::copy(in.begin() + 4, in.begin() + 8, out.begin() + 4);
                            base::store_le<std::uint64_t>(out.data() + 8, session_value);
                            return testing::FakeReply{0, out, {}};
                          }},
      testing::status_answer(dev::kArmCode, 0),
      testing::AnswerStep{dev::kStatisticsCode, statistics},
  };
  for (int i = 0; i < 64; ++i) {
    steps.push_back(
        testing::AnswerStep{0, [statistics, later_reads](std::span<const std::uint8_t> in) {
                              if (!in.empty()) return testing::FakeReply{0, {}, {}};
                              return later_reads ? later_reads() : statistics(in);
                            }});
  }
  return steps;
}

// The selection answered, the route asked again whether it still stands: only then is the driver
// armed for the process.
TEST_F(Route, TheDriverIsArmedOnlyForAProcessItSelectedWhileTheRouteStands) {
  namespace dev = driver::dev;
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  struct Case {
    const char* name;
    std::uint64_t session_value;
    bool cancelled;
    std::string expected;  // empty: armed
  };
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const Case cases[] = {
      {"selected and standing", 0x5E55, false, ""},
      {"cancelled once selected", 0x5E55, true, "route cancelled before arm"},
      {"selected nothing", 0, false, "V1 driver refused to select process " + std::to_string(pid) + ": 0"},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = testing::FakeDevice::start(std::string(dev::kDeviceName),
                                             dev_driver_script(c.session_value));
    ASSERT_TRUE(device.ok()) << device.error().message;
    auto opened = open_v1_driver_for_route(self, V1DriverLock::service_wide().acquire(), port);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    int asked = 0;
    const auto armed = select_and_arm_v1_driver(**opened, pid, 1, self, [&] {
      ++asked;
      return c.cancelled;
    });
    EXPECT_EQ(armed.ok() ? "" : armed.error().message, c.expected);
    EXPECT_EQ(asked, c.session_value != 0 ? 1 : 0);
    // The registration, the version and the selection, then the arm only when it was armed.
    EXPECT_EQ((*device)->inputs().size(), c.expected.empty() ? 4u : 3u);
    opened->reset();
  }
}

TEST_F(Route, AnArmedRouteRunsUntilTheGameExitsAndThenLetsTheDriverGo) {
  namespace dev = driver::dev;
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  constexpr std::uint64_t kSessionValue = 0x5E55'10A1'0000'0001;
  auto device = testing::FakeDevice::start(
      std::string(dev::kDeviceName), dev_driver_script(kSessionValue), {dev::kReadRecordCode});
  ASSERT_TRUE(device.ok()) << device.error().message;
  // A name of its own: the scan sees every process of the machine, other tests' games among them.
  auto game = std::make_unique<FakeGame>(files.path() / "game", "armedgame.exe");
  const auto child = static_cast<std::uint32_t>(game->pid);
  const std::string image = game->image.string();

  ::testing::internal::CaptureStderr();
  status_of(command(start_for("armedgame.exe", lease(1))));
  auto armed = await_status(
      [](const V1ServiceStatus& s) { return s.stage == "driver_armed" || s.state == "error"; });
  ASSERT_EQ(armed.state, "active") << armed.error.value_or("");
  EXPECT_EQ(armed.process_id, child);
  ASSERT_TRUE(armed.diagnostics);
  EXPECT_TRUE(armed.diagnostics->driver_armed_ms);
  EXPECT_EQ(armed.diagnostics->process_armed_ms, armed.diagnostics->driver_armed_ms);
  EXPECT_FALSE(armed.diagnostics->last_driver_error);

  game.reset();  // the game exits
  auto ended = await_status(
      [](const V1ServiceStatus& s) { return s.diagnostics && s.diagnostics->last_route_end; });
  // The driver session is let go on the blocking pool after the route's end is reported: it
  // unregisters at the device, says so on standard error and only then gives back the one
  // route's hold of the driver, which the test takes to know the route let the driver go.
  { const auto driver_let_go = V1DriverLock::service_wide().acquire(); }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended.diagnostics);
  EXPECT_EQ(ended.diagnostics->last_route_end, "process_exited") << ended.error.value_or("");
  EXPECT_NE(err.find("V1 driver disarmed and WFP policy removed"), std::string::npos) << err;

  using Bytes = std::vector<std::uint8_t>;
  const auto inputs = (*device)->inputs();
  ASSERT_GE(inputs.size(), 6u);
  // The registration names this process and the listeners' port.
  ASSERT_EQ(inputs[0].size(), dev::kRegisterBytes);
  EXPECT_EQ(base::load_le<std::uint32_t>(inputs[0].data()), dev::kRegisterHeader);
  EXPECT_EQ(base::load_le<std::uint32_t>(inputs[0].data() + 4),
            static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(base::load_le<std::uint16_t>(inputs[0].data() + 8), port);
  EXPECT_TRUE(inputs[1].empty());
  // The selection names the game by its process id and its application identifier.
  const Bytes& select = inputs[2];
  ASSERT_EQ(select.size(), dev::kSelectBytes);
  EXPECT_EQ(base::load_le<std::uint32_t>(select.data()), dev::kSelectHeader);
  EXPECT_EQ(base::load_le<std::uint32_t>(select.data() + 4), child);
  EXPECT_NE(base::load_le<std::uint64_t>(select.data() + 8), 0u);
  Bytes identifier;
  for (char c : image) {
    identifier.push_back(static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    identifier.push_back(0);
  }
  EXPECT_EQ(base::load_le<std::uint32_t>(select.data() + 16), identifier.size() + 2);
  EXPECT_EQ(Bytes(select.begin() + 24, select.begin() + 24 + static_cast<long>(identifier.size())),
            identifier);
  // The arm carries the lease and the driver's session value; the end disarms and unregisters.
  const Bytes& arm = inputs[3];
  ASSERT_EQ(arm.size(), dev::kArmBytes);
  EXPECT_EQ(base::load_le<std::uint32_t>(arm.data() + 4), 10'000u);
  EXPECT_EQ(base::load_le<std::uint32_t>(arm.data() + 8),
            dev::kArmTcpRedirect | dev::kArmUdpCapture);
  EXPECT_EQ(base::load_le<std::uint64_t>(arm.data() + 16), kSessionValue);
  const auto disarm = std::find_if(inputs.begin() + 4, inputs.end(), [](const Bytes& in) {
    return in.size() == dev::kArmBytes && base::load_le<std::uint32_t>(in.data() + 4) == 0;
  });
  ASSERT_NE(disarm, inputs.end());
  EXPECT_EQ(base::load_le<std::uint64_t>(disarm->data() + 16), 0u);
  const auto unregister = std::find_if(disarm, inputs.end(), [](const Bytes& in) {
    return in.size() == dev::kRegisterBytes && base::load_le<std::uint32_t>(in.data() + 4) == 0;
  });
  EXPECT_NE(unregister, inputs.end());
}

// Once a driver read fails the armed route ends: a read error it may not go on from ends it
// with "V1 driver read failed: …" (an aborted read too, while the game runs and the driver has
// not cleared its selection); an aborted read once the game has gone ends it as exited.
TEST_F(Route, AFailedDriverReadEndsTheArmedRoute) {
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  struct Case {
    const char* name;
    std::uint32_t read_status;
    bool game_exits_first;
    std::optional<std::string> error_prefix;
    std::string end;
    std::size_t reply_bytes = 0;  // what a read that succeeds returns
  };
  const std::string read_failed = std::string(kV1DriverReadFailed) + ": ";
  const Case cases[] = {
      {"a removed device while the game runs", platform::ntstatus::kDeviceRemoved, false,
       read_failed, "failure"},
      {"an aborted read while the game runs", platform::ntstatus::kCancelled, false, read_failed,
       "failure"},
      {"a malformed record while the game runs", 0, false, std::string(kV1MalformedPacket),
       "failure", 100},
      {"an aborted read once the game has exited", platform::ntstatus::kCancelled, true,
       std::nullopt, "process_exited"},
  };
  std::uint64_t attempt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++attempt;
    // A name of its own: the scan sees every process of the machine.
    std::mutex game_mutex;
    auto game = std::make_unique<FakeGame>(files.path() / ("game" + std::to_string(attempt)),
                                           "readsgame.exe");
    const bool exits_first = c.game_exits_first;
    const std::uint32_t read_status = c.read_status;
    const std::size_t reply_bytes = c.reply_bytes;
    // Every later read, the driver status queries included, fails; when the game exits first,
    // it has gone before the first read fails.
    auto device = testing::FakeDevice::start(
        std::string(driver::dev::kDeviceName),
        dev_driver_script(0x5E55, [&game_mutex, &game, exits_first, read_status, reply_bytes] {
          if (exits_first) {
            std::lock_guard lock(game_mutex);
            game.reset();
          }
          return testing::FakeReply{read_status, std::vector<std::uint8_t>(reply_bytes, 0), {}};
        }));
    ASSERT_TRUE(device.ok()) << device.error().message;

    status_of(command(start_for("readsgame.exe", lease(attempt))));
    auto ended = await_status([&c](const V1ServiceStatus& s) {
      return s.state == "error" || (s.diagnostics && s.diagnostics->last_route_end == c.end);
    });
    ASSERT_TRUE(ended.diagnostics);
    EXPECT_EQ(ended.diagnostics->last_route_end, c.end) << ended.error.value_or("");
    ASSERT_EQ(ended.error.has_value(), c.error_prefix.has_value()) << ended.error.value_or("");
    if (c.error_prefix == read_failed) {
      EXPECT_TRUE(ended.error->starts_with(*c.error_prefix)) << *ended.error;
      EXPECT_GT(ended.error->size(), c.error_prefix->size());
    } else if (c.error_prefix) {
      EXPECT_EQ(*ended.error, *c.error_prefix);
    }
    EXPECT_TRUE(ended.diagnostics->driver_armed_ms);
    // An exited game leaves the route waiting for its next process; a failure ends the route.
    EXPECT_EQ(ended.state, c.game_exits_first ? "waiting_for_process" : "error");
  }
}

// The development mode end to end on the driver host: the demo game, started under the preload
// library with its start held, is found by the route's scan and armed on the development driver;
// once it plays, the driver redirects its TCP connect to the route's listener and captures its
// datagrams, and the route carries both through the test relay (this process) to the echo
// destination on loopback, which a demo build's driver host and route take as public. Every byte
// and datagram comes back, and the destination's peer for each is this process, never the game.
TEST_F(Route, ADemoGameUnderThePreloadLibraryIsRoutedThroughTheTestRelay) {
  if (auto allowed = api_types::allow_demo_loopback_routes(); !allowed) {
    GTEST_SKIP() << allowed.error().message;
  }
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  test::DriverHostProcess host;
  ASSERT_TRUE(host.start(machine.root(), QUORVAN_DRIVER_HOST,
                         {"--route-sid", "S-1-5-80-1-2-3-4-5", "--recovery-sid",
                          "S-1-5-80-6-7-8-9-10", "--demo-loopback-routes",
                          "--development-device"}));
  // A name of its own: the scan sees every process of the machine.
  testing::DemoGameRun game(files.path() / "game" / "roadgame.exe", QUORVAN_DEMO_GAME,
                            QUORVAN_DIVERT_LIBRARY, QUORVAN_ECHO_DESTINATION);
  ASSERT_TRUE(game.waiting());

  status_of(command(start_for("roadgame.exe", lease(1))));
  auto armed = await_status(
      [](const V1ServiceStatus& s) { return s.stage == "driver_armed" || s.state == "error"; });
  ASSERT_EQ(armed.stage, "driver_armed") << armed.state << " " << armed.error.value_or("");
  EXPECT_EQ(armed.process_id, static_cast<std::uint32_t>(game.game_pid()));
  // Played the moment the route reports the driver armed: the connection waits in the listener's
  // backlog and the datagrams in the driver's queue until the loop takes them, and the route's
  // only exit takes the destination before its session has measured it.
  const auto play = game.play(::getpid());
  EXPECT_EQ(play.shortfalls(), std::vector<std::string>{});
  EXPECT_GE(relay.counters().flows_opened, 1u);
}

TEST(HandoffMatch, FollowsTheGameToItsChildOrUnprovenToItsNextStage) {
  using v1_data_plane::ScannedProcess;
  const std::vector<api_types::ProcessMatcher> matchers{{"game.exe", {}, {}, {}, {}, {}},
                                                        {"stage2.exe", {}, {}, {}, {}, {}}};
  const ProcessIdentity current{"C:/Games/game.exe", 100, 10};
  const auto process = [](std::string path, std::uint64_t created, std::uint32_t pid,
                          std::vector<std::uint32_t> ancestors) {
    ScannedProcess p;
    p.path = path;
    p.executable = path.substr(path.find_last_of("/\\") + 1);
    p.created = created;
    p.pid = pid;
    p.ancestors = std::move(ancestors);
    return p;
  };
  const ScannedProcess game = process("C:/Games/game.exe", 100, 10, {1});
  struct Case {
    const char* name;
    std::vector<ScannedProcess> scanned;
    bool proven;
    bool gone;
    std::optional<std::uint32_t> target;
  };
  const Case cases[] = {
      {"the game alone", {game}, false, false, std::nullopt},
      {"the game is gone", {process("C:/Games/game.exe", 300, 30, {1})}, false, true, std::nullopt},
      {"a child of the game",
       {game, process("C:/Games/stage2.exe", 200, 20, {10, 1})},
       true,
       false,
       20u},
      {"the earliest of two children",
       {game, process("C:/Games/stage2.exe", 250, 25, {10, 1}),
        process("C:/Games/stage2.exe", 200, 21, {10, 1})},
       true,
       false,
       21u},
      {"a child that launched another keeps out of the way",
       {game, process("C:/Games/stage2.exe", 200, 20, {10, 1}),
        process("C:/Games/game.exe", 210, 22, {20, 10, 1})},
       true,
       false,
       22u},
      {"a later stage under another path, unproven",
       {game, process("C:/Games/stage2.exe", 200, 20, {1})},
       false,
       false,
       20u},
      {"a later stage once proven",
       {game, process("C:/Games/stage2.exe", 200, 20, {1})},
       true,
       false,
       std::nullopt},
      {"a later copy under the same path, written another way",
       {game, process("c:\\games\\GAME.exe", 200, 20, {1})},
       false,
       false,
       std::nullopt},
      {"an earlier process is no next stage",
       {game, process("C:/Games/stage2.exe", 50, 5, {1})},
       false,
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto match = match_handoff_process(matchers, c.scanned, current, c.proven);
    EXPECT_EQ(match.current_gone, c.gone) << c.name;
    EXPECT_EQ(match.target ? std::optional<std::uint32_t>(match.target->pid) : std::nullopt,
              c.target)
        << c.name;
  }
}

// The walk over a table of processes: id -> (parent id, creation time); an id missing from the
// table cannot be read.
TEST(ProcessScan, AncestorsStopAtAReusedIdALoopAnUnreadableParentOrTheEighth) {
  using Table = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>>;
  Table nine_generations;
  for (std::uint32_t id = 1; id <= 10; ++id) nine_generations[id] = {id - 1, id * 10};
  struct Case {
    const char* name;
    Table table;
    std::vector<std::uint32_t> expected;  // the ancestors of process 10
  };
  const Case cases[] = {
      {"nine generations give eight", nine_generations, {9, 8, 7, 6, 5, 4, 3, 2}},
      // 8 was created after 9, its supposed child: the id belongs to a newer process.
      {"reused id", {{10, {9, 100}}, {9, {8, 90}}, {8, {7, 95}}, {7, {0, 1}}}, {9}},
      {"same creation time is no reuse", {{10, {9, 100}}, {9, {8, 90}}, {8, {0, 90}}}, {9, 8}},
      {"loop back to the process", {{10, {9, 100}}, {9, {10, 90}}}, {9}},
      {"loop among the elders", {{10, {9, 100}}, {9, {8, 90}}, {8, {9, 80}}}, {9, 8}},
      {"own parent", {{10, {9, 100}}, {9, {9, 90}}}, {9}},
      {"unreadable parent", {{10, {9, 100}}, {9, {8, 90}}}, {9}},
      {"no parent", {{10, {0, 100}}}, {}},
  };
  for (const auto& c : cases) {
    const AncestorFacts parent_of = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
      const auto found = c.table.find(id);
      if (found == c.table.end()) return std::nullopt;
      return found->second.first;
    };
    const AncestorTimes created_of = [&](std::uint32_t id) -> std::optional<std::uint64_t> {
      const auto found = c.table.find(id);
      if (found == c.table.end()) return std::nullopt;
      return found->second.second;
    };
    EXPECT_EQ(walk_ancestors(10, c.table.at(10).second, parent_of, created_of), c.expected)
        << c.name;
  }
}

TEST(ProcessScan, DetailsAreReadOncePerProcessInstanceAndAFullCacheStartsAgain) {
  testing::TemporaryDirectory files;
  quorvan::test::TemporaryMachine machine;
  const testing::TestPublisher games("Example Games");
  FakeGame signed_game(files.path() / "signed", "signedgame.exe");
  FakeGame unsigned_game(files.path() / "unsigned", "signedgame.exe");
  ASSERT_GT(signed_game.pid, 0);
  ASSERT_GT(unsigned_game.pid, 0);
  {
    std::ifstream in(signed_game.image, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(platform::signature_path_of(signed_game.image), std::ios::binary)
        << games.sign_detached(bytes);
    const auto roots = machine.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem";
    std::filesystem::create_directories(roots.parent_path());
    std::ofstream(roots) << games.root_pem();
  }
  const auto matchers_of = [](std::string publisher) {
    return std::vector<api_types::ProcessMatcher>{
        {"signedgame.exe", {}, {}, {}, std::move(publisher), {}}};
  };
  const auto matchers = matchers_of("Example Games");
  const auto scan = [&] {
    auto found = query_game_process_state(matchers);
    EXPECT_TRUE(found.ok()) << found.error().message;
    std::map<std::uint32_t, std::optional<std::string>> publishers;
    std::vector<v1_data_plane::ScannedProcess> processes;
    if (found.ok()) processes = found.value();
    for (const auto& p : processes) publishers[p.pid] = p.publisher;
    return std::pair(publishers, processes);
  };
  // The children may still be the test program for a moment after the fork.
  auto [publishers, scanned] = scan();
  for (int attempt = 0; attempt < 100 && publishers.size() < 2; ++attempt) {
    std::this_thread::sleep_for(20ms);
    std::tie(publishers, scanned) = scan();
  }
  ASSERT_EQ(publishers.size(), 2u);
  EXPECT_EQ(publishers[static_cast<std::uint32_t>(signed_game.pid)], "Example Games");
  EXPECT_EQ(publishers[static_cast<std::uint32_t>(unsigned_game.pid)], std::nullopt);
  auto chosen = select_game_process(matchers, scanned);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->pid, static_cast<std::uint32_t>(signed_game.pid));
  EXPECT_FALSE(select_game_process(matchers_of("Someone Else"), scanned));

  // The signer of a running instance is not read again: a signature gone since stays unseen.
  std::filesystem::remove(platform::signature_path_of(signed_game.image));
  std::tie(publishers, scanned) = scan();
  EXPECT_EQ(publishers[static_cast<std::uint32_t>(signed_game.pid)], "Example Games");

  ProcessDetailsCache cache;
  for (std::uint32_t pid = 1; pid <= ProcessDetailsCache::kMaxEntries; ++pid) {
    cache.insert({pid, 7}, {std::to_string(pid), std::nullopt});
  }
  EXPECT_EQ(cache.size(), ProcessDetailsCache::kMaxEntries);
  ASSERT_TRUE(cache.lookup({1, 7}));
  EXPECT_EQ(cache.lookup({1, 7})->command_line, "1");
  EXPECT_FALSE(cache.lookup({1, 8})) << "another instance of the same id";
  cache.insert({999, 7}, {});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.lookup({1, 7}));
  EXPECT_TRUE(cache.lookup({999, 7}));
}

TEST(ProcessScan, FindsTheGameAndNarrowsToVerifiedPaths) {
  testing::TemporaryDirectory files;
  FakeGame game(files.path() / "a", "scanned.exe");
  ASSERT_GT(game.pid, 0);
  auto runtime = std::move(base::Runtime::build(2).value());
  BlockingSpawner blocking = [&](std::function<void()> job) {
    return runtime->spawn_blocking(std::move(job));
  };
  const std::vector<api_types::ProcessMatcher> matchers{{"scanned.exe", {}, {}, {}, {}, {}}};
  // On the runtime's own context, which outlives its blocking pool: the pool's thread wakes the
  // scan last, and that wake posts to the scan's context.
  auto scan_for = [&](const std::vector<api_types::ProcessMatcher>& wanted,
                      std::optional<std::vector<std::string>> paths) {
    std::optional<base::Result<std::vector<v1_data_plane::ScannedProcess>>> out;
    auto body = [&]() -> asio::awaitable<void> {
      out.emplace(co_await scan_game_processes(blocking, wanted, std::move(paths)));
    };
    asio::co_spawn(asio::make_strand(runtime->io()), body, asio::use_future).get();
    return std::move(*out);
  };
  auto scan = [&](std::optional<std::vector<std::string>> paths) {
    return scan_for(matchers, std::move(paths));
  };
  // The child may still be the test program for a moment after the fork.
  std::vector<v1_data_plane::ScannedProcess> found;
  for (int attempt = 0; attempt < 100 && found.empty(); ++attempt) {
    auto all = scan(std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error().message;
    found = all.value();
    if (found.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(game.pid));
  EXPECT_EQ(found[0].executable, "scanned.exe");
  EXPECT_EQ(found[0].path, game.image.string());
  EXPECT_GT(found[0].created, 0u);
  EXPECT_TRUE(found[0].parent_executable);

  auto elsewhere = scan(std::vector<std::string>{(files.path() / "b" / "scanned.exe").string()});
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(elsewhere->empty());
  auto verified = scan(std::vector<std::string>{game.image.string()});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->size(), 1u);

  auto selected = select_game_process(matchers, found);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->pid, static_cast<std::uint32_t>(game.pid));
  EXPECT_EQ(selected->created, found[0].created);
  // A recorded creation time that no longer matches is not selected.
  auto stale = found;
  stale[0].created += 1;
  EXPECT_FALSE(select_game_process(matchers, stale));

  const std::vector<api_types::ProcessMatcher> nobody{{"nobody-runs-this.exe", {}, {}, {}, {}, {}}};
  auto none = scan_for(nobody, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  runtime->shut_down(std::chrono::seconds(1));
}


// The wait for the game's process: each wake-up starts at one of its three branches at random and
// goes on cyclically, so of two ready branches the one after the idle branch is reached from two
// starts of three (about 67% of wake-ups) and the other from one (about 33%); neither is starved.
// A branch ready alone is always taken.
TEST(V1RouteTask, TheProcessWaitTakesEachOfTwoReadyBranchesFromItsShareOfStarts) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool stop;
    bool health_due;
    bool scan_due;
    // The share of wake-ups each branch (stop, health, scan) must take, in per cent.
    std::array<int, 3> least;
    std::array<int, 3> most;
  };
  const Case cases[] = {
      {"health and scan due", false, true, true, {0, 52, 18}, {0, 82, 48}},
      {"stop with a scan due", true, false, true, {18, 0, 52}, {48, 0, 82}},
      {"stop with a health check due", true, true, false, {52, 18, 0}, {82, 48, 0}},
      {"scan due alone", false, false, true, {0, 0, 100}, {0, 0, 100}},
  };
  constexpr int kWakeUps = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StopFlag::Sender owner(false);
    if (c.stop) owner.send(true);
    const auto stop = owner.subscribe();
    const auto now = Clock::now();
    const auto due = [now](bool is_due) { return is_due ? now - 1s : now + 1h; };
    base::RandomOrder order;
    std::array<int, 3> taken{};
    for (int i = 0; i < kWakeUps; ++i) {
      const auto wake = quorvan::testing::run_coroutine(
          wait_v1_route_events(stop, due(c.health_due), due(c.scan_due), order));
      taken.at(static_cast<std::size_t>(wake)) += 1;
    }
    for (std::size_t branch = 0; branch < taken.size(); ++branch) {
      SCOPED_TRACE(branch);
      EXPECT_GE(taken[branch] * 100, c.least[branch] * kWakeUps);
      EXPECT_LE(taken[branch] * 100, c.most[branch] * kWakeUps);
    }
  }
}

// With the health check and the scan an hour off, the wait sleeps until the stop is raised, and
// the stop alone ends it.
TEST(V1RouteTask, TheProcessWaitEndsWhenTheStopIsRaised) {
  base::StopFlag::Sender owner(false);
  const auto stop = owner.subscribe();
  const auto later = std::chrono::steady_clock::now() + 1h;
  base::RandomOrder order;
  boost::asio::io_context io;
  std::optional<V1RouteWake> wake;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        wake = co_await wait_v1_route_events(stop, later, later, order);
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.poll();
  EXPECT_FALSE(wake.has_value());
  owner.send(true);
  io.poll();
  EXPECT_EQ(wake, std::optional<V1RouteWake>(V1RouteWake::stop));
}

}  // namespace
}  // namespace quorvan::v1_client_service
