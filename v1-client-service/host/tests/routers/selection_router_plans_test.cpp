// A signed-in account's selection, resolved against the configuration in force and planned by
// the fixture backend, handed by the principal's actor to its game routers: the router starts
// from the selected game with the selection's destination plans, and a later empty selection
// retires it. Also the service's selection source on its own and the plan entry identity.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <thread>

#include "gen2_request_task.hpp"
#include "host_router_start.hpp"
#include "support/gen2_backend.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "udp_dispatch.hpp"
#include "v1_client_service/host_actor.hpp"
#include "v1_client_service/scope_port_double.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;

constexpr const char* kAccount = "acct_00112233445566778899aabbccddeeff";
constexpr const char* kDevice = "0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d";
const Bytes16 kEpoch{7};

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string hex_id(int n, std::size_t bytes) {
  std::string text(2 * bytes, '0');
  text[text.size() - 1] = static_cast<char>('0' + n);
  return text;
}

at::gen2_config::Target target(std::string slug, std::string exit, int n, std::string ingress) {
  at::gen2_config::Target t;
  t.slug = std::move(slug);
  t.exit_relay_id = std::move(exit);
  t.physical_exit = hex_id(n, 16);
  t.source = at::IpAddress::ipv4({10, 0, 0, 2});
  t.source_binding = hex_id(n, 32);
  t.ingress = *at::parse_socket_address(ingress);
  t.relay_name = "relay.example.net";
  t.compartment = 1;
  return t;
}

// The configuration in force: game-a with two IPv4 exits, game-b with one; signed catalogue,
// approvals and the installation's transport present.
std::shared_ptr<v1_data_plane::ConfigurationView> configuration_view() {
  auto view = std::make_shared<v1_data_plane::ConfigurationView>();
  auto verified = std::make_shared<v1_data_plane::VerifiedConfiguration>();
  for (const char* slug : {"game-a", "game-b"}) {
    at::GameCatalogEntry entry;
    entry.id = std::string("id-") + slug;
    entry.slug = slug;
    entry.process_matchers = {at::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}};
    verified->configuration.catalogue.games.push_back(entry);
    v1_data_plane::GameApprovalEntry approval;
    approval.authority_digest = {9, static_cast<std::uint8_t>(slug[5])};
    approval.issued_sequence = 11;
    view->approvals[slug] = approval;
  }
  view->configuration = verified;
  view->sequence = 3;
  view->current_sequence = std::make_shared<std::atomic<std::uint64_t>>(3);
  view->expiry = std::chrono::steady_clock::now() + 1h;
  view->transport = std::make_shared<const v1_data_plane::TransportClientContext>();
  view->targets = {target("game-a", "exit-a", 1, "192.0.2.10:443"),
                   target("game-a", "exit-b", 2, "192.0.2.11:443"),
                   target("game-b", "exit-c", 3, "192.0.2.12:443"),
                   target("game-b", "exit-d", 4, "[2001:db8::12]:443")};
  // game-b's IPv4 exit carries its datagrams too.
  view->targets[2].udp = at::gen2_config::Profile{"lr1", "exit-c", "3f1e2d4c-5b6a-4789-8abc-def012345678"};
  return view;
}

CallerIdentity caller() {
  CallerIdentity c;
  c.sid = std::vector<std::uint8_t>(28, 1);
  c.match_descriptor = std::vector<std::uint8_t>(64, 2);
  c.logon_id = 77;
  return c;
}

at::V1Gen2SelectedGame selected(std::string slug) {
  return {std::move(slug), std::nullopt, {}, {"c:\\games\\game.exe"}};
}

// What the router set asked to start, and the stop each router was started with.
struct StartLog {
  std::mutex mutex;
  std::condition_variable started;
  std::vector<GameRouterStart> starts;
  std::vector<std::shared_ptr<Broadcast<bool>::Sender>> ends;
};

class SelectionRouters : public ::testing::Test {
 protected:
  // `refresh`: the spacing of the account session's route plan refreshes.
  explicit SelectionRouters(std::chrono::milliseconds refresh = kAccountRouteRefreshInterval)
      : account_backend(backend), worker([this] { io.run(); }) {
    at::PhysicalRelayProbeCatalogResponse catalog;
    catalog.relays.push_back({"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                              relay.udp_port(), 5, 500});
    account_backend.set_catalog(catalog);
    account_backend.set_account(kAccount, kDevice, 1);
    account_backend.set_plan_exits({{"exit-a", {"192.0.2.10"}}, {"exit-c", {"192.0.2.12"}},
                                   {"exit-d", {"2001:db8::12"}}});
    auto issued = std::make_shared<at::Issued>();
    issued->schema = 1;
    issued->binding.account = kAccount;
    issued->binding.device = kDevice;
    issued->binding.generation = 1;
    issued->not_before = unix_now() - 60;
    issued->expires_at = unix_now() + 3600;
    account_backend.set_issued(base::json::write_json(*issued));
    configuration->replace(configuration_view());

    Gen2HostInputs inputs;
    inputs.backend = testing_support::client_of(backend);
    SharedIssued shared = issued;
    inputs.issued_identity = [shared] { return std::optional(shared); };
    inputs.ticket_clock = [] {
      v1_data_plane::TicketClockEstimate estimate;
      estimate.reference = v1_data_plane::ClockReference::control_plane;
      estimate.earliest = estimate.latest = unix_now() * 1000;
      return estimate;
    };
    inputs.selection_source = service_selection_source(configuration);
    inputs.route_refresh_interval = refresh;
    host = std::make_shared<Gen2Host>(std::move(inputs));

    shares->controller = scope_wing_port()->open_registry({}, kControllerShutdownBudget);
    shares->spawn_blocking = inline_jobs;
    shares->start_task = [log = log](GameRouterStart start) {
      // A router task that runs until the fixture ends it (an ended one is reaped and retired);
      // the drain then stops its scopes.
      auto finished = std::make_shared<Broadcast<bool>::Sender>(false);
      ControllerTask task{finished->subscribe(), [] {}};
      std::lock_guard lock(log->mutex);
      log->starts.push_back(std::move(start));
      log->ends.push_back(std::move(finished));
      log->started.notify_all();
      return task;
    };
    auto [sender, receiver] = CommandQueue::make(kCommandQueueCapacity, entry->waker);
    commands.emplace(std::move(sender));
    HostActorInputs in{stop.subscribe(),
                       account_route_key(caller()),
                       std::move(receiver),
                       entry,
                       gen2_account_routing(host, account_route_key(caller()), inline_jobs),
                       kEpoch,
                       [] { return false; },
                       shares};
    auto [end_sender, end_receiver] = OneShot<bool>::make();
    ended.emplace(std::move(end_receiver));
    boost::asio::co_spawn(boost::asio::make_strand(io), run_host_actor(std::move(in)),
                          [sender = std::make_shared<OneShot<bool>::Sender>(std::move(end_sender))](
                              std::exception_ptr, std::optional<std::vector<PrincipalRequest>>) {
                            sender->send(true);
                          });
  }
  ~SelectionRouters() override {
    {
      std::lock_guard lock(log->mutex);
      for (auto& end : log->ends) end->send(true);
    }
    stop.send(true);
    std::optional<bool> done;
    (void)ended->wait_until(Clock::now() + 10s, done);
    guard.reset();
    worker.join();
  }

  static bool inline_jobs(std::function<void()> job) {
    job();
    return true;
  }

  // The acknowledgement of one command; none when it was not answered in time.
  std::optional<at::V1Gen2Acknowledgement> send(at::V1Gen2ClientCommand command) {
    auto [sender, receiver] = OneShot<HostAcknowledgement>::make();
    PrincipalRequest request{caller(),
                             {++request_id, kEpoch, std::move(command)},
                             std::move(sender),
                             Clock::now() + 30s};
    if (commands->try_send(request) != SendOutcome::accepted) return std::nullopt;
    std::optional<HostAcknowledgement> ack;
    if (receiver.wait_until(Clock::now() + 20s, ack) != ReplyReceiver::Outcome::value) {
      return std::nullopt;
    }
    return ack->wire;
  }
  bool accepted(at::V1Gen2ClientCommand command) {
    auto ack = send(std::move(command));
    return ack && ack->state == at::V1Gen2AcknowledgementState::accepted_data;
  }
  // The routers are refreshed after the acknowledgement is sent: waits up to 3 s for `count`.
  std::size_t starts(std::size_t count = 0) {
    std::unique_lock lock(log->mutex);
    log->started.wait_until(lock, Clock::now() + 3s, [&] { return log->starts.size() >= count; });
    return log->starts.size();
  }
  GameRouterStart first_start() {
    std::lock_guard lock(log->mutex);
    return log->starts.front();
  }

  quorvan::testing::TestRelay relay;
  FixtureBackend backend;
  FixtureAccountBackend account_backend;
  std::shared_ptr<ServiceConfigurationCell> configuration =
      std::make_shared<ServiceConfigurationCell>();
  std::shared_ptr<Gen2Host> host;
  std::shared_ptr<HostRouterShares> shares = std::make_shared<HostRouterShares>();
  std::shared_ptr<StartLog> log = std::make_shared<StartLog>();
  std::shared_ptr<PrincipalEntry> entry = std::make_shared<PrincipalEntry>();
  StopFlag::Sender stop{false};
  std::optional<CommandQueue::Sender> commands;
  std::optional<OneShot<bool>::Receiver> ended;
  std::uint64_t request_id = 0;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::thread worker;
};

TEST_F(SelectionRouters, ASelectionStartsItsGamesRouterWithTheSelectionsPlans) {
  ASSERT_TRUE(accepted({at::V1Gen2CredentialsRequest{
      false, quorvan::testing::account_assertion(kAccount, "signature"), "bearer-1"}}));
  ASSERT_TRUE(accepted({at::V1Gen2Selection{4, {selected("game-a")}}}));
  EXPECT_EQ(account_backend.requests(FixtureAccountBackend::kInitialRoutePlan), 1u);
  ASSERT_EQ(starts(1), 1u);
  {
    const auto start = first_start();
    ASSERT_TRUE(start.start);
    const DispatchRecord& record = *start.start;
    EXPECT_EQ(record.game_name, "game-a");
    EXPECT_EQ(record.game_id, "id-game-a");
    EXPECT_EQ(record.executables, (std::vector<std::string>{"c:\\games\\game.exe"}));
    // The plan the backend gave: exit-a chosen, both approved exits known to the router.
    ASSERT_EQ(record.destination_plans.size(), 1u);
    const auto& plan = *record.destination_plans.front();
    EXPECT_EQ(plan.slug, "game-a");
    ASSERT_EQ(plan.inputs.tcp_inputs.exits.size(), 1u);
    EXPECT_EQ(plan.inputs.tcp_inputs.exits.front().exit_id, "exit-a");
    EXPECT_TRUE(plan.targets.contains("exit-a"));
    EXPECT_TRUE(plan.targets.contains("exit-b"));
    EXPECT_EQ(plan.targets.at("exit-a").relay_server_name, "relay.example.net");
    // Its scope is published with the approval's authority and the configuration's deadline, the
    // chosen exit as the primary target and every planned exit as a driver target.
    ASSERT_TRUE(record.publication);
    const ScopePublicationPlan& publication = *record.publication;
    EXPECT_EQ(publication.address_family, 0u);
    EXPECT_EQ(publication.family_scope_count, 1u);
    EXPECT_EQ(publication.authority, (ConfigurationAuthority{{9, 'a'}, 11}));
    EXPECT_EQ(publication.run_deadline, configuration->current()->expiry);
    EXPECT_EQ(publication.compartment, 1u);
    // The scope wing opened the plan's selection authority, live while the record holds it.
    ASSERT_TRUE(publication.selection_authority.live);
    EXPECT_TRUE(publication.selection_authority.live->load());
    const auto exit_a = plan.targets.at("exit-a");
    EXPECT_EQ(publication.target.target_key, exit_a.physical_exit_id);
    EXPECT_EQ(publication.target.target_address, exit_a.source_address.octets);
    EXPECT_EQ(publication.target.target_binding, exit_a.source_binding);
    EXPECT_EQ(publication.target.ingress_address,
              at::parse_socket_address("192.0.2.10:443")->ip.octets);
    EXPECT_EQ(publication.target.ingress_port, 443);
    ASSERT_EQ(publication.targets.size(), 2u);
    EXPECT_EQ(publication.targets[0].key, exit_a.physical_exit_id);
    EXPECT_EQ(publication.targets[1].key, plan.targets.at("exit-b").physical_exit_id);
    EXPECT_EQ(publication.targets[1].ingress_port, 443);
    for (const auto& native : publication.targets) {
      EXPECT_EQ(native.family, 4u);
      EXPECT_EQ(native.compartment, 1u);
    }
    EXPECT_TRUE(record.companions.empty());
    // exit-a has no UDP route: the record starts a listener only.
    EXPECT_FALSE(record.udp_plan);
    // The router belongs to the account session the credentials opened.
    ASSERT_TRUE(start.owner);
    EXPECT_FALSE(start.stop.borrow());
  }
  // An empty selection retires the router: its stop turns true.
  ASSERT_TRUE(accepted({at::V1Gen2Selection{5, {}}}));
  auto stopped = first_start().stop;
  const auto until = Clock::now() + 3s;
  while (!stopped.borrow() && stopped.wait_changed_until(until)) {
  }
  EXPECT_TRUE(stopped.borrow());
  EXPECT_EQ(starts(), 1u);
}

// The account session's route refresh every 100 ms; each plan request the backend answers is
// counted, so a test can wait for the refreshes.
class RefreshedSelectionRouters : public SelectionRouters {
 protected:
  RefreshedSelectionRouters() : SelectionRouters(100ms) {
    account_backend.set_asked_plan_edit(
        [this](const at::Gen2InitialRouteRequest&, at::Gen2InitialRouteResponse&) {
          std::lock_guard lock(answered_mutex);
          ++answered;
          answered_changed.notify_all();
        });
  }
  // Waits up to 10 s for `count` plan requests answered in all.
  bool plans_answered(std::size_t count) {
    std::unique_lock lock(answered_mutex);
    return answered_changed.wait_until(lock, Clock::now() + 10s, [&] { return answered >= count; });
  }

  std::mutex answered_mutex;
  std::condition_variable answered_changed;
  std::size_t answered = 0;
};

// The game selected again keeps its router, and the router goes on choosing exits from its own
// plan: the route refresh must keep that plan current, not the one made for the selection and
// left unused, or 45 s after the first selection every new connection of the game is refused
// ("destination plan stale; new endpoint refused").
TEST_F(RefreshedSelectionRouters, AKeptRoutersOwnPlanIsTheOneTheRouteRefreshUpdates) {
  ASSERT_TRUE(accepted({at::V1Gen2CredentialsRequest{
      false, quorvan::testing::account_assertion(kAccount, "signature"), "bearer-1"}}));
  ASSERT_TRUE(accepted({at::V1Gen2Selection{4, {selected("game-a")}}}));
  ASSERT_EQ(starts(1), 1u);
  const auto plan = first_start().start->destination_plans.front();
  ASSERT_TRUE(accepted({at::V1Gen2Selection{5, {selected("game-a")}}}));
  const auto received = [&] {
    std::shared_lock lock(plan->inputs_lock);
    return plan->inputs.received_at;
  };
  // Refreshes one after the other: the second after the selection gathered its plans once the
  // first had ended, after the selection; the fourth is asked once the third has been applied.
  const std::size_t asked = account_backend.requests(FixtureAccountBackend::kInitialRoutePlan);
  ASSERT_TRUE(plans_answered(asked + 2));
  const auto before = received();
  ASSERT_TRUE(plans_answered(asked + 4));
  EXPECT_EQ(starts(), 1u);  // the same router throughout
  EXPECT_GT(received(), before);
}

// A dual-family game: each family's plan holds its own family's exits only (the driver refuses a
// target of another family than the listener's).
TEST_F(SelectionRouters, EachFamilyOfAGameIsPublishedWithItsOwnPlan) {
  ASSERT_TRUE(accepted({at::V1Gen2CredentialsRequest{
      false, quorvan::testing::account_assertion(kAccount, "signature"), "bearer-1"}}));
  auto ack = send({at::V1Gen2Selection{4, {selected("game-b")}}});
  ASSERT_TRUE(ack);
  ASSERT_FALSE(ack->refusal) << [&] {
    std::string text;
    at::write_v1_gen2_acknowledgement_json(*ack, text);
    return text;
  }();
  ASSERT_EQ(starts(1), 1u);
  const auto start = first_start();
  ASSERT_TRUE(start.start);
  const DispatchRecord& record = *start.start;
  ASSERT_EQ(record.destination_plans.size(), 2u);
  EXPECT_EQ(record.destination_plans.front()->targets.size(), 1u);
  ASSERT_TRUE(record.publication);
  EXPECT_EQ(record.publication->address_family, 0u);
  EXPECT_EQ(record.publication->family_scope_count, 2u);
  // The IPv6 family is a companion started after the game's record, with the same authority.
  ASSERT_EQ(record.companions.size(), 1u);
  const DispatchRecord& companion = record.companions.front();
  EXPECT_EQ(companion.executables, record.executables);
  ASSERT_TRUE(companion.publication);
  const ScopePublicationPlan& v6 = *companion.publication;
  EXPECT_EQ(v6.address_family, 1u);
  EXPECT_EQ(v6.family_scope_count, 2u);
  EXPECT_EQ(v6.authority, record.publication->authority);
  ASSERT_EQ(v6.targets.size(), 1u);
  EXPECT_EQ(v6.targets.front().family, 6u);
  EXPECT_EQ(v6.target.ingress_address, at::parse_socket_address("[2001:db8::12]:443")->ip.octets);
  ASSERT_EQ(companion.destination_plans.size(), 1u);
  EXPECT_TRUE(companion.destination_plans.front()->targets.contains("exit-d"));
  // Only the IPv4 exit has a UDP route, so only its record starts a UDP worker, on that route.
  ASSERT_TRUE(record.udp_plan);
  EXPECT_EQ(record.udp_plan->route.profile.route_id, "lr1");
  EXPECT_EQ(record.udp_plan->native_exit_name, "exit-c");
  EXPECT_EQ(record.udp_plan->game.game_slug, "game-b");
  EXPECT_EQ(record.udp_plan->approved_targets, (std::vector<std::string>{"192.0.2.12"}));
  EXPECT_FALSE(companion.udp_plan);
}

TEST_F(SelectionRouters, AFailedPlanStartsNoRouter) {
  ASSERT_TRUE(accepted({at::V1Gen2CredentialsRequest{
      false, quorvan::testing::account_assertion(kAccount, "signature"), "bearer-1"}}));
  account_backend.set_plan_edit([](at::Gen2InitialRouteResponse& reply) { reply.plans.clear(); });
  EXPECT_FALSE(accepted({at::V1Gen2Selection{4, {selected("game-a")}}}));
  // A retired configuration is refused before the backend is asked.
  account_backend.set_plan_edit({});
  configuration->current()->current_sequence->store(4);
  EXPECT_FALSE(accepted({at::V1Gen2Selection{5, {selected("game-a")}}}));
  EXPECT_EQ(account_backend.requests(FixtureAccountBackend::kInitialRoutePlan), 1u);
  // The actor refreshes its routers before it takes the next command.
  ASSERT_TRUE(accepted({at::V1Gen2Selection{6, {}}}));
  EXPECT_EQ(starts(), 0u);
}

TEST(ServiceSelectionSource, ResolvesAgainstTheConfigurationInForce) {
  auto cell = std::make_shared<ServiceConfigurationCell>();
  auto source = service_selection_source(cell);
  // Nothing in force yet.
  EXPECT_EQ(source->check_configuration_current().error().message, "configuration retired/expired");
  auto view = configuration_view();
  cell->replace(view);
  EXPECT_TRUE(source->check_configuration_current().ok());
  EXPECT_EQ(source->listed_games(), (std::vector<std::string>{"game-a", "game-b"}));
  auto targets = source->resolve_selection_targets({selected("game-a")});
  ASSERT_TRUE(targets.ok()) << targets.error().message;
  ASSERT_EQ(targets->size(), 1u);
  auto& record = targets->front();
  EXPECT_EQ(record.family, 4u);
  EXPECT_EQ(record.eligible_exits(), (std::vector<std::string>{"exit-a", "exit-b"}));
  EXPECT_EQ(record.identity.size(), 64u);
  EXPECT_EQ(record.usable_until, view->expiry);

  // The plan is checked against the exit the choice bound, with the configuration's own texts.
  at::Gen2InitialRouteChoice choice{"game-a", "exit-b", "lr1", "192.0.2.11", 20};
  ASSERT_TRUE(bind_initial_route_choice(record, choice).ok());
  at::Gen2DestinationPlan plan{"game-a", {choice}, {}, {}};
  auto routed = source->route_plan(record, plan, unix_now() * 1000);
  ASSERT_TRUE(routed.ok()) << routed.error().message;
  EXPECT_EQ((*routed)->inputs.tcp_inputs.exits.front().exit_id, "exit-b");
  // An approved exit in another compartment than the chosen one is refused; a retired
  // configuration resolves nothing.
  auto crossed = *view;
  crossed.targets[1].compartment = 2;
  cell->replace(std::make_shared<const v1_data_plane::ConfigurationView>(crossed));
  EXPECT_EQ(source->route_plan(record, plan, unix_now() * 1000).error().message,
            "destination targets cross native compartment");
  view->current_sequence->store(9);
  EXPECT_EQ(source->resolve_selection_targets({selected("game-a")}).error().message,
            "configuration retired/expired");
}

// A bound IPv4 target whose plan lists exit-a (chosen) and exit-b.
DestinationTarget publishable_target() {
  DestinationTarget target;
  target.slug = "game-a";
  target.family = 4;
  auto binding = std::make_shared<GameRouteBinding>();
  binding->approval.authority_digest = {5};
  binding->approval.issued_sequence = 6;
  target.binding = binding;
  target.initial_choice = at::Gen2InitialRouteChoice{"game-a", "exit-a", "lr1", "192.0.2.10", 20};
  auto plan = std::make_shared<v1_data_plane::routing::DestinationPlan>();
  for (int n : {1, 2}) {
    v1_data_plane::routing::DestinationTarget planned;
    planned.exit_relay_id = n == 1 ? "exit-a" : "exit-b";
    planned.ingress = *at::parse_socket_address(n == 1 ? "192.0.2.10:443" : "192.0.2.11:443");
    planned.physical_exit_id = {static_cast<std::uint8_t>(n)};
    planned.source_address = at::IpAddress::ipv4({10, 0, 0, 2});
    planned.source_binding = {static_cast<std::uint8_t>(n)};
    planned.compartment = 1;
    plan->targets[planned.exit_relay_id] = planned;
  }
  target.route_plan = plan;
  target.usable_until = Clock::now() + 1h;
  return target;
}

TEST(ScopePublicationPlanOfTarget, RefusesWhatCannotBePublished) {
  // The plan holds the selection authority its port opened for it.
  ScopePortDouble port;
  port.authority.live = std::make_shared<SelectionAuthorityFlag>(true);
  auto sound = scope_publication_plan(publishable_target(), 2, port);
  ASSERT_TRUE(sound.ok()) << sound.error().message;
  EXPECT_EQ((*sound)->family_scope_count, 2u);
  EXPECT_EQ((*sound)->authority, (ConfigurationAuthority{{5}, 6}));
  EXPECT_EQ((*sound)->targets.size(), 2u);
  EXPECT_EQ(port.authorities_opened, 1u);
  EXPECT_EQ((*sound)->selection_authority.live, port.authority.live);

  using Edit = std::function<void(DestinationTarget&)>;
  auto planned = [](DestinationTarget& t, const char* exit) -> auto& {
    return t.route_plan->targets.at(exit);
  };
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](DestinationTarget& t) { t.binding.reset(); }, "target binding absent"},
      {[](DestinationTarget& t) { t.route_plan.reset(); }, "target binding absent"},
      {[](DestinationTarget& t) { t.initial_choice.reset(); }, "native default absent from plan"},
      {[](DestinationTarget& t) { t.initial_choice->exit_relay_id = "exit-z"; },
       "native default absent from plan"},
      {[](DestinationTarget& t) { t.family = 6; }, "target family/compartment mismatch"},
      {[&](DestinationTarget& t) {
         planned(t, "exit-b").ingress = *at::parse_socket_address("[2001:db8::1]:443");
       },
       "target family/compartment mismatch"},
      {[&](DestinationTarget& t) { planned(t, "exit-b").compartment = 2; },
       "target family/compartment mismatch"},
      {[&](DestinationTarget& t) {
         auto& b = planned(t, "exit-b");
         b.ingress = planned(t, "exit-a").ingress;
         b.physical_exit_id = planned(t, "exit-a").physical_exit_id;
         b.source_binding = planned(t, "exit-a").source_binding;
       },
       "duplicate publication target"},
      {[&](DestinationTarget& t) {
         for (int n = 0; n < 16; ++n) {
           auto extra = planned(t, "exit-b");
           extra.exit_relay_id = "exit-x" + std::to_string(n);
           extra.physical_exit_id[1] = static_cast<std::uint8_t>(n + 1);
           t.route_plan->targets[extra.exit_relay_id] = extra;
         }
       },
       "publication target count"},
  };
  for (const auto& [edit, text] : cases) {
    auto target = publishable_target();
    edit(target);
    auto refused = scope_publication_plan(target, 1, port);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().message, text);
  }
}

TEST(GamePlanIdentity, FollowsWhatTheRouterCarries) {
  const std::vector<at::ProcessMatcher> matchers = {{"game.exe", {}, {}, {}, {}, {}}};
  const std::array<std::uint8_t, 32> digest{1};
  const auto base =
      game_plan_identity(matchers, std::nullopt, {}, {"c:\\a.exe", "c:\\b.exe"}, digest, 5);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second list is sorted first: its order does not count.
  EXPECT_EQ(game_plan_identity(matchers, std::nullopt, {}, {"c:\\b.exe", "c:\\a.exe"}, digest, 5),
            base);
  const std::string changed[] = {
      game_plan_identity({}, std::nullopt, {}, {"c:\\a.exe", "c:\\b.exe"}, digest, 5),
      game_plan_identity(matchers, "paris", {}, {"c:\\a.exe", "c:\\b.exe"}, digest, 5),
      game_plan_identity(matchers, std::nullopt, {"r1"}, {"c:\\a.exe", "c:\\b.exe"}, digest, 5),
      game_plan_identity(matchers, std::nullopt, {}, {"c:\\a.exe"}, digest, 5),
      game_plan_identity(matchers, std::nullopt, {}, {"c:\\a.exe", "c:\\b.exe"}, {2}, 5),
      game_plan_identity(matchers, std::nullopt, {}, {"c:\\a.exe", "c:\\b.exe"}, digest, 6),
  };
  for (const auto& other : changed) EXPECT_NE(other, base);
}

}  // namespace
}  // namespace quorvan::v1_client_service
