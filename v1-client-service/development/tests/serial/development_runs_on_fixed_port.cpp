// The development runs on their fixed address 127.0.0.1:47661; one test at a time holds it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "api_types/demo_loopback.hpp"
#include "api_types/pipe/game_selection.hpp"
#include "api_types/pipe/routing_config.hpp"
#include "api_types/status/service_command.hpp"
#include "api_types/status/service_status.hpp"
#include "base/json/record.hpp"
#include "testing/rigs/demo_game_run.hpp"
#include "testing/rigs/driver_host_process.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_client_service/local_command_api.hpp"
#include "v1_client_service/v1_dev_driver.hpp"
#include "v1_client_service/v1_development_runs.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_start_lease.hpp"

extern char** environ;

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using api_types::V1ServiceCommand;
using api_types::V1ServiceStatus;
using namespace std::chrono_literals;

const std::string kToken(40, 't');

EnvironmentLookup token_environment(std::string token) {
  return [token](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ZILO_IPC_TOKEN") return token;
    return std::nullopt;
  };
}

// The fixed ports lie inside Linux's ephemeral range, so an earlier outgoing connection's
// TIME_WAIT can hold one for up to a minute (scripts/test reserves them where it may); each run
// waits for them to come free before it starts.
bool still_held(const tcp::endpoint& endpoint) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  return error == asio::error::address_in_use;
}

class FixedPortsFree : public ::testing::Environment {
 public:
  void SetUp() override {
    const tcp::endpoint held[] = {
        {asio::ip::address_v4::loopback(), kLocalCommandPort},
        {asio::ip::address_v4::loopback(), kV1RedirectPort},
        {asio::ip::address_v6::loopback(), kV1RedirectPort}};
    const auto deadline = std::chrono::steady_clock::now() + 75s;
    for (const auto& endpoint : held) {
      while (still_held(endpoint) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
      }
      if (still_held(endpoint)) ADD_FAILURE() << endpoint << " is still in use after 75 s";
    }
  }
};

[[maybe_unused]] auto* const kFixedPortsFree =
    ::testing::AddGlobalTestEnvironment(new FixedPortsFree);

struct CommandAnswer {
  unsigned status = 0;
  std::string body;
};

// One command to the development API, as a test client in the service's folder sends it.
CommandAnswer post_command(std::string_view token, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort));
  http::request<http::string_body> request{http::verb::post, "/v1/command", 11};
  request.set(http::field::content_type, "application/json");
  request.set(kTokenHeader, token);
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {static_cast<unsigned>(response.result_int()), response.body()};
}

unsigned send_status(std::string_view token) {
  return post_command(token, R"({"command":"status"})").status;
}


TEST(DevelopmentRuns, ServiceRunServesUntilItsStopMessage) {
  auto runtime = base::Runtime::build(2);
  ASSERT_TRUE(runtime.ok());
  auto shutdown = std::make_shared<V1StopMessage>();
  std::promise<void> bound;
  V1RunContext context;
  context.environment = token_environment(kToken);
  context.listening = [&bound] { bound.set_value(); };
  auto result = std::async(std::launch::async, [&] {
    return run_v1_dev_service(*runtime.value(), shutdown, context);
  });
  bound.get_future().wait();
  EXPECT_EQ(send_status(kToken), 200u);
  EXPECT_EQ(send_status(kToken + "x"), 401u);
  shutdown->send();
  auto outcome = result.get();
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  runtime.value()->shut_down(std::chrono::seconds(1));
  // The listener is gone with the run.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code refused;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort), refused);
  EXPECT_TRUE(refused);
}

TEST(DevelopmentRuns, ConsoleRunEndsOnInterrupt) {
  auto runtime = base::Runtime::build(2);
  ASSERT_TRUE(runtime.ok());
  std::promise<void> bound;
  V1RunContext context;
  context.environment = token_environment(kToken);
  context.listening = [&bound] { bound.set_value(); };
  auto result = std::async(std::launch::async,
                           [&] { return run_v1_console_service(*runtime.value(), context); });
  bound.get_future().wait();
  EXPECT_EQ(send_status(kToken), 200u);
  ASSERT_EQ(::raise(SIGINT), 0);
  auto outcome = result.get();
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  runtime.value()->shut_down(std::chrono::seconds(1));
}

TEST(DevelopmentRuns, LoadingFailuresEndTheRunBeforeServing) {
  auto runtime = base::Runtime::build(2);
  ASSERT_TRUE(runtime.ok());
  bool listened = false;
  V1RunContext context;
  context.listening = [&listened] { listened = true; };

  context.environment = token_environment(std::string(31, 't'));
  auto short_token = run_v1_dev_service(*runtime.value(), std::make_shared<V1StopMessage>(),
                                        context);
  ASSERT_FALSE(short_token.ok());
  EXPECT_EQ(short_token.error().display(), kIpcTokenTooShort);

  context.environment = token_environment("");
  auto empty_token = run_v1_dev_service(*runtime.value(), std::make_shared<V1StopMessage>(),
                                        context);
  ASSERT_FALSE(empty_token.ok());
  EXPECT_EQ(empty_token.error().display(), kIpcTokenTooShort);

  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort));
  context.environment = token_environment(kToken);
  auto in_use = run_v1_dev_service(*runtime.value(), std::make_shared<V1StopMessage>(), context);
  ASSERT_FALSE(in_use.ok());
  EXPECT_NE(in_use.error().display().find("os error"), std::string::npos)
      << in_use.error().display();
  EXPECT_FALSE(listened);
  runtime.value()->shut_down(std::chrono::seconds(1));
}

// What curl says of one command to the development API at `host`: the HTTP status ("000" when
// nothing answered) and the body. `options` are curl's own, its retries for one.
std::string run_curl(const std::string& options, const std::string& host, const std::string& token,
                     const std::string& body) {
  std::string command =
      "env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY curl -sS --noproxy '*' " + options;
  command += " --max-time 30 -w ' status=%{http_code}' -H 'Content-Type: application/json'";
  command += " -H '" + std::string(kTokenHeader) + ": " + token + "' --data '" + body + "'";
  command += " http://" + host + ":" + std::to_string(kLocalCommandPort) + "/v1/command";
  command += " 2>/dev/null";
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// As run_curl on 127.0.0.1, retrying while the program has not bound its listener yet.
std::string curl_command(const std::string& token, const std::string& body) {
  return run_curl("--retry-connrefused --retry 20 --retry-delay 1", "127.0.0.1", token, body);
}

// This machine's address on the way to a documentation address, which is never loopback; none
// on a machine without such a route.
std::optional<std::string> non_loopback_address() {
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  boost::system::error_code failed;
  probe.open(asio::ip::udp::v4(), failed);
  if (!failed) probe.connect({asio::ip::make_address_v4("198.51.100.1"), 9}, failed);
  if (failed) return std::nullopt;
  const auto local = probe.local_endpoint(failed).address();
  if (failed || local.is_loopback() || local.is_unspecified()) return std::nullopt;
  return local.to_string();
}

// The route service program's console run, driven with curl as any client would: a status with
// the token is answered, a wrong token is refused 401, and a stop from a program outside the
// service's folder (curl's) is refused 403 by the caller rule, and a caller off loopback finds
// no listener at all (the API listens on 127.0.0.1 alone); an interrupt ends the run cleanly.
TEST(DevelopmentRuns, TheProgramsConsoleRunAnswersCurlAndRefusesWhatItsRulesRefuse) {
  test::TemporaryMachine machine;
  std::string program = QUORVAN_ROUTE_SERVICE;
  std::string console = "--console";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("ZILO_IPC_TOKEN=" + kToken);
  std::vector<char*> argv{program.data(), console.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  const std::string answered = curl_command(kToken, R"({"command":"status"})");
  EXPECT_TRUE(answered.starts_with(R"({"state":"idle",)")) << answered;
  EXPECT_TRUE(answered.ends_with(" status=200")) << answered;
  EXPECT_EQ(curl_command(kToken + "x", R"({"command":"status"})"), " status=401");
  EXPECT_EQ(curl_command(kToken, R"({"command":"stop"})"), " status=403");
  if (const auto own = non_loopback_address()) {
    EXPECT_EQ(run_curl("", *own, kToken, R"({"command":"status"})"), " status=000") << *own;
  } else {
    std::cerr << "no non-loopback address here: the off-loopback caller is not tried\n";
  }

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A command's body: its name and its payload record.
template <class Payload>
std::string command_body(std::string_view name, const Payload& payload) {
  std::string body = R"({"command":")" + std::string(name) + R"(","payload":)";
  base::json::append_json(body, payload);
  return body + "}";
}

// Whether a program's command API takes connections within 30 s of its start.
bool api_listening() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code refused;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort), refused);
    if (!refused) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The status once `done` holds, waiting on its revisions over the API however long a loaded
// machine makes the run take; the last one read once the API no longer answers (an empty status
// when none could be read).
template <class Done>
V1ServiceStatus await_status(Done done) {
  V1ServiceStatus status;
  do {
    V1ServiceCommand::WaitStatus wait;
    wait.after = status.revision;
    wait.timeout_ms = 1000;
    const auto answer = post_command(kToken, command_body("wait_status", wait));
    auto read = api_types::read_v1_service_status_json(answer.body);
    if (answer.status != 200 || !read.ok()) return status;
    status = std::move(read).value();
  } while (!done(status));
  return status;
}

// The routing configuration a client sends for the test relay's one exit ("relay-1" in region
// "eu", the region of the offer's logical route "eu-west").
api_types::V1RoutingConfig relay_routing() {
  api_types::V1RoutingConfig routing;
  routing.route_set_id = "console-routes";
  routing.default_exit_region_id = "eu";
  routing.candidates = {
      api_types::V1ExitCandidate{"eu", "eu-west", 20, {"relay-1"}, "relay-1", {}}};
  return routing;
}

// The development mode end to end with the program itself: QuorvanGen2RouteService --console
// with the loopback test ingress switched on (the test relay in this process, its roots named),
// the driver host serving the development driver and taking loopback as public as on the road
// (the driver alone decides which destinations reach the route, so the console run needs no
// setting of its own for them), and the road's demo game under the preload library. This
// program (it sits in the service's folder) drives the run as a client would: the games watch
// finds the waiting game; a start with a routing configuration routes it, an update of that
// configuration is taken while it runs, and the game, let play once the route reports its driver
// armed, has its TCP bytes and all its datagrams come back through the relay, the echo
// destination naming this process as their sender, never the game. A stop ends the route, an
// interrupt the run.
TEST(DevelopmentRuns, TheProgramsConsoleRunRoutesAPreloadedGameThroughTheTestRelay) {
  if (auto allowed = api_types::allow_demo_loopback_routes(); !allowed) {
    GTEST_SKIP() << allowed.error().message;
  }
  test::TemporaryMachine machine;
  testing::TemporaryDirectory files;
  testing::TestRelay relay;
  files.put("roots.pem", relay.ca_pem());

  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  test::DriverHostProcess host;
  ASSERT_TRUE(host.start(machine.root(), QUORVAN_DRIVER_HOST,
                         {"--route-sid", "S-1-5-80-1-2-3-4-5", "--recovery-sid",
                          "S-1-5-80-6-7-8-9-10", "--demo-loopback-routes",
                          "--development-device"}));
  // A name of its own: the scan sees every process of the machine.
  const std::string executable = "consolegame.exe";
  testing::DemoGameRun game(files.path() / "game" / executable, QUORVAN_DEMO_GAME,
                            QUORVAN_DIVERT_LIBRARY, QUORVAN_ECHO_DESTINATION);
  ASSERT_TRUE(game.waiting());
  const auto game_pid = static_cast<std::uint32_t>(game.game_pid());
  testing::SpawnedProgram service(
      {QUORVAN_ROUTE_SERVICE, "--console"},
      {"ZILO_IPC_TOKEN=" + kToken, "QUORVAN_V1_ALLOW_TEST_INGRESS=1",
       "QUORVAN_V1_TEST_ROOT_PEM=" + (files.path() / "roots.pem").string(),
       "LOCALAPPDATA=" + (files.path() / "local").string()});
  ASSERT_TRUE(api_listening());
  const std::vector<api_types::ProcessMatcher> matchers{{executable, {}, {}, {}, {}, {}}};

  auto counter = read_intent_counter();
  ASSERT_TRUE(counter.ok());
  V1ServiceCommand::WatchGames watch;
  watch.revision = counter.value();
  watch.games = {api_types::V1WatchedGame{"console-game", matchers, {}, false}};
  watch.lease_ms = 60000;
  const auto watched = post_command(kToken, command_body("watch_games", watch));
  ASSERT_EQ(watched.status, 200u) << watched.body;
  const auto seen = await_status([game_pid](const V1ServiceStatus& s) {
    return s.watch && std::any_of(s.watch->running.begin(), s.watch->running.end(),
                                  [game_pid](const auto& g) { return g.pid == game_pid; });
  });
  ASSERT_TRUE(seen.watch);
  ASSERT_EQ(seen.watch->running.size(), 1u);
  EXPECT_EQ(seen.watch->running.front().slug, "console-game");
  EXPECT_EQ(seen.watch->running.front().pid, game_pid);

  counter = read_intent_counter();
  ASSERT_TRUE(counter.ok());
  V1ServiceCommand::ReserveStartIntent reserve;
  reserve.intent.generation = counter.value();
  reserve.intent.attempt = 1;
  const auto reserved = post_command(kToken, command_body("reserve_start_intent", reserve));
  ASSERT_EQ(reserved.status, 200u) << reserved.body;
  auto lease = api_types::read_v1_service_status_json(reserved.body);
  ASSERT_TRUE(lease.ok() && lease->start_lease) << reserved.body;

  auto claims = testing::test_route_claims();
  V1ServiceCommand::Start start;
  start.manual = true;
  start.game.slug = claims.game_slug;
  start.game.display_name = "Console Game";
  start.game.process_matchers = matchers;
  claims.executable_basenames = {executable};
  claims.matchers_sha256 = v1_data_plane::digest_process_matchers(matchers);
  start.primary = relay.offer(claims);
  start.routing = relay_routing();
  start.lease = lease->start_lease;
  const auto started = post_command(kToken, command_body("start", start));
  ASSERT_EQ(started.status, 200u) << started.body;

  const auto armed = await_status(
      [](const V1ServiceStatus& s) { return s.stage == "driver_armed" || s.state == "error"; });
  ASSERT_EQ(armed.stage, "driver_armed") << armed.state << " " << armed.error.value_or("");
  EXPECT_EQ(armed.process_id, game_pid);

  // The running route takes a new preference for its own route set and refuses a configuration
  // of another.
  V1ServiceCommand::UpdateRouting update;
  update.routing = relay_routing();
  update.routing.preferences.preferred_exit_region_id = "eu";
  update.optimize = true;
  const auto updated = post_command(kToken, command_body("update_routing", update));
  EXPECT_EQ(updated.status, 200u) << updated.body;
  update.routing.route_set_id = "other-routes";
  EXPECT_EQ(post_command(kToken, command_body("update_routing", update)).status, 400u);
  const auto asked = post_command(kToken, R"({"command":"status"})");
  ASSERT_EQ(asked.status, 200u);
  auto current = api_types::read_v1_service_status_json(asked.body);
  ASSERT_TRUE(current.ok()) << asked.body;
  EXPECT_EQ(current->stage, "driver_armed") << asked.body;
  EXPECT_EQ(current->process_id, game_pid) << asked.body;

  const auto play = game.play(::getpid());
  EXPECT_EQ(play.shortfalls(), std::vector<std::string>{});
  EXPECT_GE(relay.counters().flows_opened, 1u);

  // Once the game has gone the route's run for it has ended, having counted what it carried and
  // refused nothing.
  const auto ran = await_status([](const V1ServiceStatus& s) {
    return s.state == "error" ||
           (s.diagnostics && s.diagnostics->last_route_end == "process_exited");
  });
  ASSERT_TRUE(ran.diagnostics) << ran.state << " " << ran.error.value_or("");
  EXPECT_EQ(ran.diagnostics->last_route_end, "process_exited");
  EXPECT_EQ(ran.diagnostics->tcp_flows_opened, 1u);
  EXPECT_EQ(ran.diagnostics->tcp_flows_rejected, 0u);
  EXPECT_EQ(ran.diagnostics->udp_datagrams_sent, 8u);
  EXPECT_EQ(ran.diagnostics->udp_datagrams_dropped, 0u);
  EXPECT_EQ(ran.diagnostics->udp_returns_injected, 8u);

  const auto stop = post_command(kToken, R"({"command":"stop"})");
  EXPECT_EQ(stop.status, 200u) << stop.body;
  const auto stopped = await_status([](const V1ServiceStatus& s) { return s.state == "idle"; });
  EXPECT_EQ(stopped.state, "idle");
  ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
  std::vector<std::string> output;
  EXPECT_EQ(service.finish(output), 0);
}

}  // namespace
}  // namespace quorvan::v1_client_service
