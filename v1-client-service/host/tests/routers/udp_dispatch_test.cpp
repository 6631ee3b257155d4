// A selected game's UDP plan taken from its bound target, and the scope's UDP worker started from
// a start record by the router's steps: over the driver's native UDP exchange (the scripted
// device answers its capture reads) and the account's backend session (the fixture backend
// answers the registered-device lookup).
#include "udp_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "driver/native_codes.hpp"
#include "game_binding.hpp"
#include "host_router_start.hpp"
#include "platform/model/device_channel.hpp"
#include "selection_targets.hpp"
#include "support/gen2_backend.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/ids.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/wire/udp_capture_records.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/udp_destination_binder.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
namespace routing = v1_data_plane::routing;
using namespace std::chrono_literals;
using testing::id16;

// Goes into the chosen exit's UDP profile and is expected back unchanged in the dispatch plan.
constexpr char kDevice[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The tag becomes the physical exit id through id16, which is how the tests recognise an exit: tag
// 90 is later compared as id16(90). No UDP route is set here, so an exit has one only if the
// caller adds it.
routing::DestinationTarget exit_of(const std::string& name, std::uint8_t tag,
                                   std::array<std::uint8_t, 4> ingress) {
  routing::DestinationTarget exit;
  exit.exit_relay_id = name;
  exit.physical_exit_id = id16(tag);
  exit.ingress = at::SocketAddress::ipv4(ingress, 443);
  return exit;
}

// The game bound with two exits, the chosen one carrying a UDP route over a fixed relay path.
DestinationTarget bound_target() {
  // Three things have to be present for a dispatch plan: the binding, the route plan and an
  // initial choice that names one of the plan's exits. The refusal cases remove or change them one
  // at a time.
  DestinationTarget target;
  target.slug = "test-game";
  auto binding = std::make_shared<GameRouteBinding>();
  binding->catalogue_entry.process_matchers = {at::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}};
  binding->approval.destinations.value = at::Destinations::DynamicPublicIpv4{};
  target.binding = binding;
  auto plan = std::make_shared<routing::DestinationPlan>();
  auto chosen = exit_of("exit-b", 90, {93, 184, 216, 20});
  chosen.udp_profile = at::gen2_config::Profile{"lr1", "exit-b", kDevice};
  // Two entries, a hop before the exit, so the resulting route is not a single-hop one.
  chosen.manual_relay_path = std::vector<std::string>{"hop-1", "exit-b"};
  plan->targets.emplace("exit-a", exit_of("exit-a", 91, {93, 184, 216, 30}));
  plan->targets.emplace("exit-b", std::move(chosen));
  // Shares exit-b's ingress address on purpose: three exits then give two approved addresses,
  // which shows that duplicates are dropped.
  plan->targets.emplace("exit-c", exit_of("exit-c", 92, {93, 184, 216, 20}));
  target.route_plan = plan;
  at::Gen2InitialRouteChoice choice;
  choice.exit_relay_id = "exit-b";
  target.initial_choice = choice;
  return target;
}

TEST(UdpDispatch, TheRecordsUdpPlanIsItsChosenExitsRoute) {
  auto planned = udp_dispatch_plan(bound_target());
  ASSERT_TRUE(planned.ok()) << planned.error().message;
  // The result has two layers. The outer one carries a refusal; the inner one may be empty without
  // any error, when the chosen exit has no UDP route.
  ASSERT_TRUE(*planned);
  const auto& plan = **planned;
  EXPECT_EQ(plan.route.profile.route_id, "lr1");
  EXPECT_EQ(plan.route.profile.device_id, kDevice);
  EXPECT_EQ(plan.route.manual_path, (std::vector<std::string>{"hop-1", "exit-b"}));
  EXPECT_FALSE(plan.route.single_hop);
  EXPECT_EQ(plan.native_exit, id16(90));
  EXPECT_EQ(plan.native_exit_name, "exit-b");
  EXPECT_EQ(plan.game.game_slug, "test-game");
  ASSERT_EQ(plan.game.matchers.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<at::Destinations::DynamicPublicIpv4>(plan.approved.value));
  // Every exit's ingress once, sorted: the relays the ticket's probes may measure.
  EXPECT_EQ(plan.approved_targets, (std::vector<std::string>{"93.184.216.20", "93.184.216.30"}));

  struct Case {
    const char* name;
    std::function<void(DestinationTarget&)> edit;
    // Null expects success with an empty plan; a text expects that refusal.
    const char* refusal;  // none: no plan, a listener only
  };
  const Case cases[] = {
      {"a chosen exit without a UDP route",
       [](DestinationTarget& t) { t.initial_choice->exit_relay_id = "exit-a"; }, nullptr},
      {"nothing bound", [](DestinationTarget& t) { t.binding.reset(); }, "target binding absent"},
      {"nothing planned", [](DestinationTarget& t) { t.route_plan.reset(); },
       "target binding absent"},
      {"no choice", [](DestinationTarget& t) { t.initial_choice.reset(); },
       "native default absent from plan"},
      {"a choice outside the plan",
       [](DestinationTarget& t) { t.initial_choice->exit_relay_id = "exit-z"; },
       "native default absent from plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is built anew because the edit changes it in place.
    auto target = bound_target();
    c.edit(target);
    auto edited = udp_dispatch_plan(target);
    if (c.refusal) {
      ASSERT_FALSE(edited.ok());
      EXPECT_EQ(edited.error().message, c.refusal);
    } else {
      ASSERT_TRUE(edited.ok()) << edited.error().message;
      EXPECT_FALSE(*edited);
    }
  }
}

// Gives "none" for a scope without a stored failure, so a missing refusal shows up as a plain text
// mismatch.
std::string stored_failure(Gen2Scope& scope) {
  auto failure = take_scope_failure(scope);
  return failure ? failure->display() : "none";
}

TEST(UdpDispatch, TheRoutersUdpStepStopsAScopeItCannotServe) {
  DispatchRecord record;
  record.udp_plan = *udp_dispatch_plan(bound_target());
  // A road that publishes, through a publisher of the wing's own registry that the step never
  // reaches: it refuses the scope first.
  asio::io_context io;
  auto road = std::make_shared<HostScopeRoad>();
  // The registry and publisher are real, but the scopes below are made directly and never go
  // through them. This takes the second case past the missing-road refusal to the check for a
  // published scope.
  road->registry = scope_wing_port()->open_registry({}, kControllerShutdownBudget);
  road->publisher = road->registry->open_publisher(nullptr, io.get_executor(), {}, nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<const HostScopeRoad> road;
    const char* failure;
  };
  const Case cases[] = {
      {"no road", nullptr, "UDP dispatcher not available in this build"},
      {"a scope the road did not publish", road, "scope not published for a UDP worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = host_dispatcher_steps({}, {}, c.road);
    auto scope = std::make_shared<Gen2Scope>(5);
    // The scope is examined straight after this call and nothing runs io, so the refusal has to be
    // recorded before the step returns.
    steps.spawn_udp(record, scope, nullptr);
    EXPECT_TRUE(scope_stopping(*scope));
    EXPECT_EQ(stored_failure(*scope), c.failure);
  }
}

// The scope's driver answers its capture reads with nothing waiting, as many as the test takes.
struct UdpDispatchRoad : ::testing::Test {
  // A constructor cannot use the fatal assertions, so a failed start just returns and leaves
  // road->device null. Tests that start a worker or build its inputs therefore assert road->device
  // first.
  UdpDispatchRoad() {
    std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
    // Enough scripted answers for a worker that keeps polling while a test waits; each one reports
    // that no capture is waiting.
    for (int i = 0; i < 20000; ++i) {
      steps.push_back(testing::status_answer(driver::native_code(driver::function::kUdpRead),
                                             platform::ntstatus::kNoMoreEntries));
    }
    auto started = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!started) return;
    device = std::move(started).value();
    auto native = v1_gen2_control::open_gen2_device();
    if (!native) return;
    (*native)->registration = v1_gen2_control::NativeRegistration{policy.driver, policy.service, 4};
    road->device = *native;
    // Any attempt to reach a relay fails at once. The device never delivers a datagram, so these
    // tests need no path.
    road->connect = [](at::V1TransportOffer)
        -> asio::awaitable<base::Result<std::shared_ptr<v1_data_plane::PathTransport>>> {
      co_return base::fail("no relay in this test");
    };
    // Counts the blocking steps done: the worker's capture reads run there.
    road->blocking = [this](std::function<void()> job) {
      asio::post(pool, [this, job = std::move(job)] {
        // The job runs before it is counted, so a count of 3 means three finished jobs. Counting
        // and sending share one lock because two pool threads run jobs, and without it the counts
        // could be sent out of order.
        job();
        std::lock_guard lock(jobs_mutex);
        jobs.send(++jobs_done);
      });
      return true;
    };
    auto opened = std::make_shared<v1_gen2_control::OpenedNativeScope>();
    opened->policy = policy;
    // The grant, the configuration deadline and the session proof all last minutes or longer, far
    // beyond the 20 s waits, so none of them ends a worker during a test.
    opened->grant_deadline = std::chrono::steady_clock::now() + 10min;
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    owner->session = testing_support::live_session(5min);
    owner->backend = testing_support::client_of(backend);
    published = {scope, owner, opened, {}};
    record.udp_plan = *udp_dispatch_plan(bound_target());
  }
  ~UdpDispatchRoad() override {
    // Dropping the guard lets io.run() return once no work is left, which is why a test that
    // starts a worker also drains it. Both joins come before the members are destroyed, as pool
    // jobs still use jobs_mutex and jobs.
    guard.reset();
    thread.join();
    pool.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the task has finished on the strand. It must not be called
    // from the io thread, which would then wait for itself.
    return asio::co_spawn(strand, std::move(task), asio::use_future).get();
  }
  std::size_t capture_reads() const {
    std::size_t reads = 0;
    for (const auto& input : device->inputs()) {
      // The length is tested first, so that a shorter input is not read past its end. Other
      // requests to the device carry a different start and are not counted.
      if (input.size() >= 4 && std::string(input.begin(), input.begin() + 4) == "EUR1") ++reads;
    }
    return reads;
  }

  test::TemporaryMachine root;
  driver::Epw1 policy = testing::udp_scope_policy();
  std::unique_ptr<testing::FakeDevice> device;
  quorvan::testing::FixtureBackend backend;
  // Works on the backend above, so it has to be declared after it.
  quorvan::testing::FixtureAccountBackend account{backend};
  std::shared_ptr<ScopeUdpRoad> road = std::make_shared<ScopeUdpRoad>();
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(3);
  std::shared_ptr<Gen2AccountBackend> owner = std::make_shared<Gen2AccountBackend>();
  PublishedUdpScope published;
  DispatchRecord record;
  // Guards jobs_done and the order of the sends on jobs.
  std::mutex jobs_mutex;
  std::uint64_t jobs_done = 0;
  base::Broadcast<std::uint64_t>::Sender jobs{0};
  asio::thread_pool pool{2};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  // Declared last: the thread runs io as soon as it is built, so io, its guard and the strand must
  // exist by then. Without the guard, run() could return before any work was posted.
  std::thread thread{[this] { io.run(); }};
};

TEST_F(UdpDispatchRoad, TheWorkerLooksUpTheDeviceReadsTheDriverAndEndsWithItsScope) {
  ASSERT_TRUE(road->device);
  ASSERT_TRUE(start_scope_udp_worker(road, record, published, strand).ok());
  // The worker reads the scope's native snapshot, then looks the device up before its first
  // capture read.
  auto done = jobs.subscribe();
  const auto until = std::chrono::steady_clock::now() + 20s;
  // borrow_and_update reads the current count, so jobs finished before the subscription are
  // included, and marks it seen, so the wait wakes for a newer one. A timeout ends the loop and
  // leaves the failure to the checks below.
  while (done.borrow_and_update() < 3 && done.wait_changed_until(until)) {
  }
  EXPECT_EQ(account.requests(testing::FixtureAccountBackend::kRegisteredDevice), 1u);
  // Of the three finished jobs the first is the snapshot, which leaves two capture reads. More may
  // have run since, hence the lower bound.
  EXPECT_GE(capture_reads(), 2u);

  request_scope_stop(*scope);
  const auto ends = run(drain_scope_workers(*scope, *scope->workers)).errors;
  ASSERT_EQ(ends.size(), 1u);
  // The stop may reach the worker while it idles, between two cycles or during a capture read, and
  // the end text differs accordingly. Each of these is an orderly end.
  EXPECT_TRUE(ends[0].empty() || ends[0] == kUdpScopeStopped ||
              ends[0] == kUdpScopeEndedDuringCapture)
      << ends[0];
  EXPECT_EQ(scope->events.count("udp_worker_end"), 1u);
  // A drained scope takes no second worker.
  auto again = start_scope_udp_worker(road, record, published, strand);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, kUdpScopeNotReady);
}

TEST_F(UdpDispatchRoad, TheAccountSessionsStopEndsTheWorker) {
  ASSERT_TRUE(road->device);
  ASSERT_TRUE(start_scope_udp_worker(road, record, published, strand).ok());
  auto done = jobs.subscribe();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (done.borrow_and_update() < 3 && done.wait_changed_until(until)) {
  }
  ASSERT_GE(capture_reads(), 1u);

  // Nobody stops the scope: the account's stop alone ends its worker.
  {
    // The worker uses the same session on the io thread, so it is changed under its lock. The
    // inner block releases the lock before the test starts waiting.
    std::lock_guard lock(owner->session->lock);
    stop_account_session(owner->session->session);
  }
  auto posted = scope->events.subscribe();
  until = std::chrono::steady_clock::now() + 20s;
  // The count is tested before each wait, so an end posted before the subscription is noticed as
  // well.
  while (scope->events.count("udp_worker_end") == 0 && posted.wait_changed_until(until)) {
    posted.borrow_and_update();
  }
  EXPECT_EQ(scope->events.count("udp_worker_end"), 1u);
  // The worker stops the scope only after it posted its end: once it has finished, the scope is
  // stopping.
  const auto ends = run(drain_scope_workers(*scope, *scope->workers)).errors;
  // Draining waits for the worker to finish, so the scope's state below is no longer racing with
  // it.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(scope_stopping(*scope));
}

TEST_F(UdpDispatchRoad, AWorkerGivenItsRoutersLinkChoosesItsExitsThroughIt) {
  ASSERT_TRUE(road->device);
  auto link = game_router_link(bound_target().route_plan);
  const auto linked = scope_udp_worker_inputs(*road, *record.udp_plan, published, strand, link);
  // Its captures are the router's, its selection is the link's and the plan's default exit is
  // the record's chosen one.
  EXPECT_EQ(linked.capture_scope->route_identity(), link->route_identity);
  EXPECT_TRUE(linked.select_route);
  EXPECT_EQ(linked.endpoint_marks, link->endpoint_marks);
  // The default exit is read through the link's lane, as a step of the router's own state, not
  // directly from the test thread.
  link->lane.call([&] { EXPECT_EQ(link->default_exit_tag, id16(90)); });
  // Without a link, or with one made without a plan, the route's own exit serves.
  for (const auto& other : {std::shared_ptr<GameRouterLink>(), game_router_link(nullptr)}) {
    const auto own = scope_udp_worker_inputs(*road, *record.udp_plan, published, strand, other);
    EXPECT_FALSE(own.select_route);
    // Without a usable link the captures carry an identity of their own, so they cannot be taken
    // for the router's.
    EXPECT_NE(own.capture_scope->route_identity(), link->route_identity);
  }
}

TEST_F(UdpDispatchRoad, AWorkerNeedsTheRecordsPlanAndTheRoadsUdpHandles) {
  DispatchRecord without_plan;
  // The road and the published scope are complete here, so the empty record is the sole reason for
  // the refusal; the next call turns this round with a full record and no road.
  auto refused = start_scope_udp_worker(road, without_plan, published, strand);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "start record carries no UDP plan");
  refused = start_scope_udp_worker(nullptr, record, published, strand);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "UDP dispatcher not available in this build");
  // Neither refusal reached the backend: both inputs are checked before the device lookup.
  EXPECT_EQ(account.requests(testing::FixtureAccountBackend::kRegisteredDevice), 0u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
