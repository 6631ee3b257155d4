// A host actor over a scripted routing: supersession of stop-routing selections, the
// acknowledgement fields of what it ran, the end when it has nothing left, and retirement.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "host_route_plans.hpp"
#include "host_router_start.hpp"
#include "host_services.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/host_actor.hpp"
#include "v1_client_service/scope_registry_double.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/stop_origin.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

const Bytes16 kEpoch{5};

at::V1Gen2ClientCommand stop_selection(std::uint64_t revision) {
  return {at::V1Gen2Selection{revision, {}}};
}
at::V1Gen2ClientCommand game_selection(std::uint64_t revision) {
  return {at::V1Gen2Selection{revision, {at::V1Gen2SelectedGame{"g", std::nullopt, {}, {"p"}}}}};
}

TEST(Supersession, OnlyLaterGreaterStopRoutingSelections) {
  struct Case {
    const char* what;
    std::vector<at::V1Gen2ClientCommand> batch;
    std::vector<std::optional<std::size_t>> expected;
  };
  const Case cases[] = {
      {"5, 7, 6",
       {stop_selection(5), stop_selection(7), stop_selection(6)},
       {1, std::nullopt, std::nullopt}},
      {"5, 7, 7",
       {stop_selection(5), stop_selection(7), stop_selection(7)},
       {1, std::nullopt, std::nullopt}},
      {"5, 6, 9, 9 picks the first greatest",
       {stop_selection(5), stop_selection(6), stop_selection(9), stop_selection(9)},
       {2, 2, std::nullopt, std::nullopt}},
      {"a selection with games neither supersedes nor is superseded",
       {game_selection(2), stop_selection(3), game_selection(9)},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"credentials between",
       {stop_selection(1), {at::V1Gen2CredentialsRequest{false, "", "b"}}, stop_selection(2)},
       {2, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const at::V1Gen2ClientCommand*> batch;
    for (const auto& command : c.batch) batch.push_back(&command);
    EXPECT_EQ(compute_superseded_by(batch), c.expected);
  }
}

// A command that waits for an hour unless it is cancelled first.
boost::asio::awaitable<base::Result<HostAcknowledgement, ServiceError>> hour_long_command() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return plain_acknowledgement(0, std::nullopt, {}, std::nullopt);
}

// Runs commands by a script; keeps one routing account while `accounts` is set.
struct ScriptedRouting : AccountRouting {
  // While set, each command waits for an hour.
  std::shared_ptr<std::atomic<bool>> slow = std::make_shared<std::atomic<bool>>(false);
  boost::asio::awaitable<base::Result<HostAcknowledgement, ServiceError>> run_command_async(
      const PrincipalRequest& request) override {
    if (!slow->load()) return AccountRouting::run_command_async(request);
    ++*runs;
    return hour_long_command();
  }
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> accounts = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> routers_busy = std::make_shared<std::atomic<bool>>(false);
  base::Result<HostAcknowledgement, ServiceError> run_command(
      const PrincipalRequest& request) override {
    ++*runs;
    if (std::holds_alternative<at::V1Gen2CredentialsRequest>(request.request.request.value)) {
      return base::fail(ServiceError::of(NoSession{}));
    }
    auto ack = plain_acknowledgement(0, std::nullopt, {}, std::nullopt);
    ack.wire.unavailable_games = {"kept"};
    return ack;
  }
  std::size_t routing_account_count() const override { return accounts->load() ? 1 : 0; }
  std::size_t start_account_session_checks() override { return 0; }
  void request_account_sessions_stop() override {}
  // The accounts the next retirement takes out, handed over once.
  struct Retiring {
    std::mutex mutex;
    std::vector<std::shared_ptr<Gen2AccountBackend>> accounts;
  };
  std::shared_ptr<Retiring> retiring = std::make_shared<Retiring>();
  std::vector<std::shared_ptr<Gen2AccountBackend>> retire_stopped_account_sessions() override {
    std::lock_guard lock(retiring->mutex);
    return std::exchange(retiring->accounts, {});
  }
  // While set, the status names the selection's games: the controller's part of it came in time.
  std::shared_ptr<std::atomic<bool>> joined = std::make_shared<std::atomic<bool>>(false);
  AccountRoutingStatus routing_status() const override {
    AccountRoutingStatus status;
    if (joined->load()) status.applications.emplace();
    return status;
  }
  std::shared_ptr<Gen2AccountBackend> owner = std::make_shared<Gen2AccountBackend>();
  std::shared_ptr<Gen2AccountBackend> status_owner() const override { return owner; }
  void stop_local_account_sessions() override {}
  bool game_routers_idle() const override { return !routers_busy->load(); }
  void maintain() override {}
  // Handed over once, after the next command.
  std::shared_ptr<std::optional<RouterPlanUpdate>> plans =
      std::make_shared<std::optional<RouterPlanUpdate>>();
  std::unique_ptr<RouterPlanUpdate> take_router_plans() override {
    if (!*plans) return nullptr;
    auto update = std::make_unique<RouterPlanUpdate>(std::move(**plans));
    plans->reset();
    return update;
  }
  // Handed over once, after the next command.
  std::shared_ptr<std::optional<RouterRetirement>> retirement =
      std::make_shared<std::optional<RouterRetirement>>();
  std::unique_ptr<RouterRetirement> take_router_retirement() override {
    if (!*retirement) return nullptr;
    auto taken = std::make_unique<RouterRetirement>(std::move(**retirement));
    retirement->reset();
    return taken;
  }
  // What the configuration maintenance asked: the games of each request handed to a retirement
  // of every router (what it merges), and of each request planned.
  struct Replanning {
    std::mutex mutex;
    std::vector<std::vector<std::string>> retired_with;
    std::vector<std::vector<std::string>> planned;
  };
  std::shared_ptr<Replanning> replanning = std::make_shared<Replanning>();
  static std::vector<std::string> games_of(const PendingPlanRequest& request) {
    std::vector<std::string> games;
    if (request.mode == PlanRequestMode::none) return games;
    for (const auto& owner : request.owners) {
      for (const auto& game : owner.games) games.push_back(game.game);
    }
    return games;
  }
  PendingPlanRequest retire_all_game_routers(GameRouterSet& set, SharedConfiguration configuration,
                                             PendingPlanRequest previous) override {
    {
      std::lock_guard lock(replanning->mutex);
      replanning->retired_with.push_back(games_of(previous));
    }
    return AccountRouting::retire_all_game_routers(set, std::move(configuration),
                                                   std::move(previous));
  }
  boost::asio::awaitable<PendingPlanRequest> plan_account_routes(PendingPlanRequest request,
                                                                 GameRouterSet&) override {
    {
      std::lock_guard lock(replanning->mutex);
      replanning->planned.push_back(games_of(request));
    }
    return planned_away(slow_plan->load());
  }
  // While set, each plan waits for an hour.
  std::shared_ptr<std::atomic<bool>> slow_plan = std::make_shared<std::atomic<bool>>(false);
  static boost::asio::awaitable<PendingPlanRequest> planned_away(bool slowly) {
    if (slowly) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return PendingPlanRequest{};
  }
};

struct Client {
  PrincipalRequest request;
  ReplyReceiver reply;
};
Client client(std::uint64_t id, at::V1Gen2ClientCommand command) {
  auto [sender, receiver] = OneShot<HostAcknowledgement>::make();
  return {
      PrincipalRequest{{}, {id, kEpoch, std::move(command)}, std::move(sender), Clock::now() + 5s},
      std::move(receiver)};
}
std::optional<at::V1Gen2Acknowledgement> answer(ReplyReceiver& receiver) {
  std::optional<HostAcknowledgement> ack;
  if (receiver.wait_until(Clock::now() + 3s, ack) != ReplyReceiver::Outcome::value) {
    return std::nullopt;
  }
  return ack->wire;
}

// The actor runs as a coroutine on a strand of an I/O context with one worker thread.
class Actor : public ::testing::Test {
 protected:
  Actor() : worker_([this] { io_.run(); }) {}
  ~Actor() override {
    guard_.reset();
    worker_.join();
  }
  void start(std::shared_ptr<const HostRouterShares> routers = nullptr) {
    auto entry = entry_;
    auto [sender, receiver] = CommandQueue::make(kCommandQueueCapacity, entry->waker);
    sender_.emplace(std::move(sender));
    auto usable = [flag = usable_](const SharedConfiguration& snapshot) {
      return snapshot && flag->load();
    };
    run(HostActorInputs{stop_.subscribe(),
                        {},
                        std::move(receiver),
                        entry,
                        std::make_unique<ScriptedRouting>(script_),
                        kEpoch,
                        [] { return false; },
                        std::move(routers),
                        configuration_.subscribe(),
                        usable});
  }
  void run(HostActorInputs in) {
    auto [sender, receiver] = OneShot<ActorOutcome>::make();
    end_.emplace(std::move(receiver));
    boost::asio::co_spawn(
        boost::asio::make_strand(io_), run_host_actor(std::move(in)),
        [sender = std::make_shared<OneShot<ActorOutcome>::Sender>(std::move(sender))](
            std::exception_ptr, ActorOutcome result) { sender->send(std::move(result)); });
  }
  void TearDown() override {
    stop_.send(true);
    (void)wait_ended();
  }
  // Whether the running actor took the request and answered it within 3 s.
  bool answered(Client c) {
    return sender_->try_send(c.request) == SendOutcome::accepted && answer(c.reply).has_value();
  }
  // Whether the actor ended within 3 s; its result is then in `result_`.
  bool wait_ended() {
    if (ended_) return true;
    std::optional<ActorOutcome> outcome;
    if (!end_ || end_->wait_until(Clock::now() + 3s, outcome) !=
                     OneShot<ActorOutcome>::Receiver::Outcome::value) {
      return false;
    }
    result_ = std::move(*outcome);
    ended_ = true;
    return true;
  }

  using ActorOutcome = std::optional<std::vector<PrincipalRequest>>;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::thread worker_;
  ScriptedRouting script_;
  std::shared_ptr<PrincipalEntry> entry_ = std::make_shared<PrincipalEntry>();
  StopFlag::Sender stop_{false};
  Broadcast<SharedConfiguration>::Sender configuration_{
      std::make_shared<const ConfigurationSnapshot>(ConfigurationSnapshot{1})};
  std::shared_ptr<std::atomic<bool>> usable_ = std::make_shared<std::atomic<bool>>(true);
  std::optional<CommandQueue::Sender> sender_;
  std::optional<OneShot<ActorOutcome>::Receiver> end_;
  bool ended_ = false;
  ActorOutcome result_;
};

TEST_F(Actor, AcknowledgesWhatItRanAndDefersSupersededStops) {
  *script_.accounts = true;
  // Queued before the actor runs, so that they form one batch.
  std::vector<Client> clients;
  clients.push_back(client(1, stop_selection(5)));
  clients.push_back(client(2, stop_selection(7)));
  clients.push_back(client(3, stop_selection(6)));
  clients.push_back(client(4, {at::V1Gen2CredentialsRequest{false, "", "b"}}));
  auto [sender, receiver] = CommandQueue::make(kCommandQueueCapacity, entry_->waker);
  for (auto& c : clients) ASSERT_EQ(sender.try_send(c.request), SendOutcome::accepted);
  run(HostActorInputs{stop_.subscribe(),
                      {},
                      std::move(receiver),
                      entry_,
                      std::make_unique<ScriptedRouting>(script_),
                      kEpoch,
                      [] { return false; }});

  struct Expect {
    std::optional<std::uint64_t> revision;
    std::optional<at::V1Gen2Refusal> refusal;
    std::size_t unavailable;
  };
  const Expect expected[] = {
      {5, std::nullopt, 0},  // deferred: the second's state, no data
      {7, std::nullopt, 1},
      {6, std::nullopt, 1},
      {std::nullopt, at::V1Gen2Refusal::no_session, 0},
  };
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    auto ack = answer(clients[i].reply);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->request_id, i + 1);
    EXPECT_EQ(ack->selection_revision, expected[i].revision);
    EXPECT_EQ(ack->refusal, expected[i].refusal);
    EXPECT_EQ(ack->service_epoch, kEpoch);
    EXPECT_EQ(ack->unavailable_games.size(), expected[i].unavailable);
  }
  EXPECT_EQ(script_.runs->load(), 3);
}

TEST_F(Actor, EndsWhenNothingIsLeftAndHandsBackNothingQueuedLater) {
  start();
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->empty());
  // Its queue is closed: a late request is not taken.
  auto late = client(9, stop_selection(1));
  EXPECT_EQ(sender_->try_send(late.request), SendOutcome::closed);
  // A final empty status replaces whatever was published.
  auto status = entry_->status.borrow();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->activity);
}

TEST_F(Actor, RetirementWhileRoutersRunIsRefused) {
  *script_.accounts = true;
  *script_.routers_busy = true;
  start();
  auto watch = entry_->retire.subscribe();
  entry_->retire.send(true);
  // The actor answers the request by putting the value back to false.
  const auto until = Clock::now() + 3s;
  while (watch.borrow_and_update() && watch.wait_changed_until(until)) {
  }
  EXPECT_FALSE(entry_->retire.borrow());
  std::optional<ActorOutcome> early;
  EXPECT_EQ(end_->try_take(early), OneShot<ActorOutcome>::Receiver::Outcome::timed_out);
  // Once the routers are idle, a retirement ends the actor.
  *script_.routers_busy = false;
  entry_->retire.send(true);
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(result_.has_value());
}

// A router set with one router of "alpha", started by a selection's plans, on `registry` (the
// actor's own while it runs: the test reads it once the actor has ended). Its stops of a retired
// router's scopes end at once.
std::shared_ptr<HostRouterShares> alpha_router(
    ScriptedRouting& script,
    std::shared_ptr<ScopeRegistryDouble> registry = std::make_shared<ScopeRegistryDouble>()) {
  auto shares = std::make_shared<HostRouterShares>();
  registry->entry_stops_end = true;
  shares->controller = std::move(registry);
  shares->spawn_blocking = [](std::function<void()> job) {
    job();
    return true;
  };
  DispatchRecord record;
  record.game_name = "alpha";
  record.executables = {"C:\\Games\\a.exe"};
  GamePlanEntry entry;
  entry.game = "alpha";
  entry.identity = "alpha-identity";
  entry.applications = {ApplicationKey{3}};
  entry.start = std::make_shared<const DispatchRecord>(std::move(record));
  *script.plans = RouterPlanUpdate{script.owner, {entry}};
  return shares;
}

// The plans a command left start the principal's game router, which holds one of the host's
// game-task permits; the actor's stop retires it and waits out its drain, so the permit and the
// application hold are back when the actor has ended.
TEST_F(Actor, StartsTheRoutersOfACommandsPlansAndRetiresThemWhenItStops) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  auto registry = std::make_shared<ScopeRegistryDouble>();
  auto shares = alpha_router(script_, registry);
  auto refreshed = std::make_shared<Waker>();
  shares->game_task_permits->add_waker(refreshed);
  start(shares);
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  // The refresh gives back the permits it took and did not use.
  refreshed->wait_until(Clock::now() + 3s);
  EXPECT_EQ(shares->game_task_permits->available(), kGameTaskPermits - 1);
  stop_.send(true);
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(shares->game_task_permits->available(), kGameTaskPermits);
  EXPECT_TRUE(shares->application_holds->counts.empty());
  // The retirement asked the owner's scopes of the router's application to stop, then the drain
  // stopped them and waited for them; nothing else was asked of the scopes.
  using Call = ScopeRegistryDouble::Call;
  std::vector<Call> stops;
  for (const auto& call : registry->calls) {
    if (call.what != "prune_scope_wait_queue") stops.push_back(call);
  }
  const std::set<ControllerKey> alpha = {ApplicationKey{3}};
  EXPECT_EQ(stops, (std::vector<Call>{{"stop_session_scopes_for_keys", nullptr, alpha},
                                      {"stop_entry_scopes", nullptr, alpha}}));
}

// Waits up to 3 s for `done` to hold.
template <class Done>
bool eventually(Done done) {
  const auto until = Clock::now() + 3s;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A router whose task ended on a setup failure is reaped into the account's setup outcomes; the
// status reports them only beside the controller's part of it, and never once that part did not
// come in time.
TEST_F(Actor, TheStatusReportsTheSetupFailuresOnlyWhenItsJoinCameInTime) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  auto shares = alpha_router(script_);
  shares->start_task = [](GameRouterStart start) {
    {
      GameSetupFailure failure;
      failure.step = 9;
      failure.ntstatus = 0xC0000022u;
      failure.stop = GameSetupStop{5, 1, std::nullopt, 87u, {}};
      start.failure->failure = failure;
    }
    // Ended at once: the next maintenance reaps it.
    auto finished = std::make_shared<base::Broadcast<bool>::Sender>(true);
    return ControllerTask{finished->subscribe(), [finished] {}};
  };
  start(shares);
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  auto published = [&](bool joined) {
    *script_.joined = joined;
    auto watch = entry_->status.subscribe();
    watch.borrow_and_update();
    entry_->status_wanted.raise();
    EXPECT_TRUE(watch.wait_changed_until(Clock::now() + 3s));
    return watch.borrow_and_update();
  };
  // The reaping runs on the actor's next tick.
  ASSERT_TRUE(eventually([&] { return !published(true)->setup_failures.empty(); }));
  auto status = published(true);
  ASSERT_EQ(status->setup_failures.size(), 1u);
  const auto& failure = status->setup_failures[0];
  EXPECT_EQ(failure.slug, "alpha");
  EXPECT_EQ(failure.step, 9u);
  EXPECT_EQ(failure.ntstatus, std::optional<std::uint32_t>(0xC0000022u));
  EXPECT_EQ(failure.attempts, 1u);
  ASSERT_TRUE(failure.stop_origin);
  EXPECT_EQ(failure.stop_origin->kind, "grant_expired");
  EXPECT_EQ(failure.stop_origin->op, "refresh");
  EXPECT_EQ(failure.stop_origin->win32, std::optional<std::uint32_t>(87u));
  EXPECT_TRUE(published(false)->setup_failures.empty());
}

// A router a command let go (a Direct of its game) is stopped and retired before the command is
// answered, though its task still runs; its end is then no setup failure of the game.
TEST_F(Actor, ARouterACommandLetsGoIsRetiredBeforeTheCommandIsAnswered) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  auto shares = alpha_router(script_);
  struct Started {
    std::mutex mutex;
    std::optional<base::Broadcast<bool>::Receiver> stop;
    std::shared_ptr<base::Broadcast<bool>::Sender> finished;
  };
  auto started = std::make_shared<Started>();
  // The task ends only when the test ends it, on the Direct's stop of its scopes.
  shares->start_task = [started](GameRouterStart start) {
    std::lock_guard lock(started->mutex);
    started->stop = start.stop;
    started->finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
    {
      GameSetupFailure failure;
      failure.step = static_cast<std::uint8_t>(Gen2FailureStep::scope_stopped);
      failure.stop = GameSetupStop{
          static_cast<std::uint8_t>(StopOriginKind::direct), 0, std::nullopt, std::nullopt, {}};
      start.failure->failure = failure;
    }
    return ControllerTask{started->finished->subscribe(), [] {}};
  };
  auto router_stopped = [&] {
    std::lock_guard lock(started->mutex);
    return started->stop && started->stop->borrow();
  };
  start(shares);
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(started->mutex);
    return started->stop.has_value();
  }));
  EXPECT_FALSE(router_stopped());

  *script_.retirement = RouterRetirement{script_.owner, {}};
  ASSERT_TRUE(answered(client(2, {at::V1Gen2Direct{{3}, 1, 1, 1}})));
  EXPECT_TRUE(router_stopped());
  {
    std::lock_guard lock(started->mutex);
    started->finished->send(true);
  }
  // Its permit comes back once the drain saw its task end; no setup failure is recorded.
  ASSERT_TRUE(
      eventually([&] { return shares->game_task_permits->available() == kGameTaskPermits; }));
  *script_.joined = true;
  auto watch = entry_->status.subscribe();
  watch.borrow_and_update();
  entry_->status_wanted.raise();
  ASSERT_TRUE(watch.wait_changed_until(Clock::now() + 3s));
  EXPECT_TRUE(watch.borrow_and_update()->setup_failures.empty());
}

// A session that ended leaves with its routers: the retirement of another account's session
// leaves the router running; the logoff that retires its own stops it at once, and its task's
// end is then no setup failure of the game.
TEST_F(Actor, ARetiredSessionsRoutersAreStoppedWithIt) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  auto shares = alpha_router(script_);
  struct Started {
    std::mutex mutex;
    std::optional<base::Broadcast<bool>::Receiver> stop;
    std::shared_ptr<base::Broadcast<bool>::Sender> finished;
  };
  auto started = std::make_shared<Started>();
  // The task runs until the test ends it, reporting a failure should it be reaped.
  shares->start_task = [started](GameRouterStart start) {
    std::lock_guard lock(started->mutex);
    started->stop = start.stop;
    started->finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
    {
      GameSetupFailure failure;
      failure.step = 9;
      start.failure->failure = failure;
    }
    return ControllerTask{started->finished->subscribe(), [] {}};
  };
  auto router_stopped = [&] {
    std::lock_guard lock(started->mutex);
    return started->stop && started->stop->borrow();
  };
  auto retire = [&](std::shared_ptr<Gen2AccountBackend> account) {
    {
      std::lock_guard lock(script_.retiring->mutex);
      script_.retiring->accounts.push_back(std::move(account));
    }
    // The logoff is answered with a status once the retirement ran.
    auto watch = entry_->status.subscribe();
    watch.borrow_and_update();
    entry_->logged_off.raise();
    EXPECT_TRUE(watch.wait_changed_until(Clock::now() + 3s));
  };
  start(shares);
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(started->mutex);
    return started->stop.has_value();
  }));

  retire(std::make_shared<Gen2AccountBackend>());
  EXPECT_FALSE(router_stopped());
  retire(script_.owner);
  EXPECT_TRUE(router_stopped());
  {
    std::lock_guard lock(started->mutex);
    started->finished->send(true);
  }
  ASSERT_TRUE(
      eventually([&] { return shares->game_task_permits->available() == kGameTaskPermits; }));
  *script_.joined = true;
  auto watch = entry_->status.subscribe();
  watch.borrow_and_update();
  entry_->status_wanted.raise();
  ASSERT_TRUE(watch.wait_changed_until(Clock::now() + 3s));
  EXPECT_TRUE(watch.borrow_and_update()->setup_failures.empty());
}

// A session the host's sweep retired for another principal's actor is stopped by then: its
// routers here stop at this actor's next tick, though its own retirement named no account.
TEST_F(Actor, ARoutersSessionStoppedElsewhereStopsItAtTheNextTick) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  script_.owner->session = std::make_shared<LockedAccountSession>();
  auto shares = alpha_router(script_);
  struct Started {
    std::mutex mutex;
    std::optional<base::Broadcast<bool>::Receiver> stop;
    std::shared_ptr<base::Broadcast<bool>::Sender> finished;
  };
  auto started = std::make_shared<Started>();
  shares->start_task = [started](GameRouterStart start) {
    std::lock_guard lock(started->mutex);
    started->stop = start.stop;
    started->finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
    return ControllerTask{started->finished->subscribe(), [] {}};
  };
  auto router_stopped = [&] {
    std::lock_guard lock(started->mutex);
    return started->stop && started->stop->borrow();
  };
  start(shares);
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(started->mutex);
    return started->stop.has_value();
  }));
  EXPECT_FALSE(router_stopped());
  {
    std::lock_guard lock(script_.owner->session->lock);
    script_.owner->session->session.stopped = true;
  }
  EXPECT_TRUE(eventually(router_stopped));
  std::lock_guard lock(started->mutex);
  started->finished->send(true);
}

// A newer configuration retires every router at the next tick; while it is unusable every tick
// retires again, merging the games still waiting, and nothing is planned; once usable the games
// the routers carried are planned again.
TEST_F(Actor, AConfigurationChangeRetiresTheRoutersAndReplansThemOnceUsable) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  auto shares = alpha_router(script_);
  start(shares);
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  ASSERT_TRUE(
      eventually([&] { return shares->game_task_permits->available() == kGameTaskPermits - 1; }));
  {
    std::lock_guard lock(script_.replanning->mutex);
    EXPECT_TRUE(script_.replanning->retired_with.empty());
  }

  usable_->store(false);
  configuration_.send(std::make_shared<const ConfigurationSnapshot>(ConfigurationSnapshot{2}));
  auto& replanning = *script_.replanning;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(replanning.mutex);
    return replanning.retired_with.size() >= 3;
  }));
  {
    std::lock_guard lock(replanning.mutex);
    // The first retirement finds no request waiting; later ones merge the one it left.
    EXPECT_TRUE(replanning.retired_with[0].empty());
    EXPECT_EQ(replanning.retired_with[2], std::vector<std::string>{"alpha"});
    EXPECT_TRUE(replanning.planned.empty());
  }
  // The retired router gives its permit back.
  EXPECT_TRUE(
      eventually([&] { return shares->game_task_permits->available() == kGameTaskPermits; }));

  usable_->store(true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(replanning.mutex);
    return !replanning.planned.empty();
  }));
  std::lock_guard lock(replanning.mutex);
  EXPECT_EQ(replanning.planned.front(), std::vector<std::string>{"alpha"});
}

// A successful selection leaves no request pending: it planned everything itself.
TEST_F(Actor, ASuccessfulCommandEmptiesThePendingPlanRequest) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  auto shares = alpha_router(script_);
  start(shares);
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  usable_->store(false);
  configuration_.send(std::make_shared<const ConfigurationSnapshot>(ConfigurationSnapshot{2}));
  auto& replanning = *script_.replanning;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(replanning.mutex);
    return replanning.retired_with.size() >= 2;
  }));
  ASSERT_TRUE(answered(client(2, stop_selection(2))));
  std::size_t after_command = 0;
  {
    std::lock_guard lock(replanning.mutex);
    after_command = replanning.retired_with.size();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(replanning.mutex);
    return replanning.retired_with.size() >= after_command + 2;
  }));
  std::lock_guard lock(replanning.mutex);
  // The retirement right after the command may still see the request; the one after it cannot.
  EXPECT_TRUE(replanning.retired_with.back().empty());
}

TEST_F(Actor, AStopWhilePlansAreMadeEndsTheActor) {
  test::TemporaryMachine machine;
  *script_.accounts = true;
  *script_.slow_plan = true;
  auto shares = alpha_router(script_);
  start(shares);
  // Answered once the actor runs, so that it sees the change below.
  ASSERT_TRUE(answered(client(1, game_selection(1))));
  configuration_.send(std::make_shared<const ConfigurationSnapshot>(ConfigurationSnapshot{2}));
  auto& replanning = *script_.replanning;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(replanning.mutex);
    return !replanning.planned.empty();
  }));
  stop_.send(true);
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(result_.has_value());
}

TEST_F(Actor, AStopWhileACommandRunsRefusesItAndEndsTheActor) {
  *script_.accounts = true;
  *script_.slow = true;
  start();
  auto c = client(9, stop_selection(3));
  ASSERT_EQ(sender_->try_send(c.request), SendOutcome::accepted);
  const auto until = Clock::now() + 3s;
  while (script_.runs->load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(script_.runs->load(), 1);
  ::testing::internal::CaptureStderr();
  stop_.send(true);
  auto ack = answer(c.reply);
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->request_id, 9u);
  EXPECT_EQ(ack->state, at::V1Gen2AcknowledgementState::refused);
  EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::request_refused);
  // The answer names only the refusal's class; the service log says why.
  EXPECT_NE(
      log.find("Gen2 request refused request_id=9 command=selection reason=service stopping\n"),
      std::string::npos)
      << log;
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(result_.has_value());
}

// The stop flag raised and a request queued are both there when the actor first looks: the stop
// flag is looked at first, so the request is not run and the actor ends without handing it back
// (queued the same way without a stop, it is run and answered: the first test above).
TEST_F(Actor, AStopRaisedWithARequestQueuedWinsOverTheRequest) {
  *script_.accounts = true;
  auto c = client(9, stop_selection(3));
  auto [sender, receiver] = CommandQueue::make(kCommandQueueCapacity, entry_->waker);
  ASSERT_EQ(sender.try_send(c.request), SendOutcome::accepted);
  stop_.send(true);
  run(HostActorInputs{stop_.subscribe(),
                      {},
                      std::move(receiver),
                      entry_,
                      std::make_unique<ScriptedRouting>(script_),
                      kEpoch,
                      [] { return false; }});
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(result_.has_value());
  EXPECT_EQ(script_.runs->load(), 0);
  EXPECT_FALSE(answer(c.reply).has_value());
}

TEST_F(Actor, StopEndsItWithoutHandingBack) {
  *script_.accounts = true;
  start();
  stop_.send(true);
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(result_.has_value());
}

}  // namespace
}  // namespace quorvan::v1_client_service
