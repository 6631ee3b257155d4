/*
 * Drives the worker coroutine on the test's own thread against a fake pipe port and a clock that
 * jumps instead of waiting, so back-offs of many seconds run at once and can be compared exactly.
 * A test sets switches and hooks on the port, then runs the worker; the hooks change the command
 * channel from inside port calls, and the port records the clock's time of each request. The
 * worker's updates come back through the slot. A run returns only when the coroutine ends, so each
 * scenario needs something to close the channel, a hook or the clock's idle callback. Later tests
 * replace the hand-sent commands with the real routing controller.
 */
#include "client_gui/tasks/gen2_worker.hpp"

#include "client_core/routing/connection_intent_order.hpp"
#include "client_core/routing/gen2_controller.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "client_gui/gen2_routing_view.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

using namespace std::chrono_literals;
namespace cc = client_core;
using TimePoint = Gen2Clock::time_point;

// Paused time: a wait that no command ends moves the clock to its end at once; a wait for a
// command that nothing will send lets the test act (by default it closes the channel).
class PausedClock final : public Gen2WorkerClock {
 public:
  TimePoint now() override { return now_; }
  // A pending wake is consumed and leaves the time as it is, so a command sent from a hook costs
  // no paused time. Otherwise the wait returns without suspending: a finite one after moving the
  // clock, an endless one after the idle callback, which has to change something the worker will
  // notice.
  boost::asio::awaitable<void> wait(std::shared_ptr<base::Waker> waker, TimePoint until) override {
    if (waker->take()) co_return;
    if (until == TimePoint::max()) {
      if (on_idle) on_idle();
      co_return;
    }
    // The maximum keeps time from running backwards when the deadline has already passed.
    now_ = std::max(now_, until);
  }
  // Lets a fake call use up time itself, as a stalled cleanup does with its whole limit.
  void advance(Gen2Clock::duration d) { now_ += d; }

  // Starting at 1000 h puts a default TimePoint far in the past instead of at the present.
  TimePoint now_ = TimePoint{} + 1000h;
  std::function<void()> on_idle;
};

// Only the first byte carries the number and the rest stay zero, so different numbers give
// different epochs.
api_types::Bytes16 epoch_of(std::uint8_t n) {
  api_types::Bytes16 e{};
  e[0] = n;
  return e;
}

// The route service as the worker sees it: one live instance whose replies are current.
class FakePort final : public Gen2WorkerPort {
 public:
  // The clock is held by reference and must outlive the port.
  explicit FakePort(PausedClock& clock) : clock_(clock) {}

  boost::asio::awaitable<Outcome<Gen2CredentialPair>> credential_step(bool, bool,
                                                                      Gen2Clock::duration) override {
    // Counted before the hook runs, so a hook that tests for 2 acts during the second step, not
    // after it.
    ++credential_steps;
    if (on_credential_step) on_credential_step();
    co_return Gen2CredentialPair{"refresh", "assertion"};
  }
  // The time is recorded first, then the hook runs, then one outcome is chosen: unsubmitted wins
  // over a broken pipe, and both win over a refusal. A hook that closes the channel at size 7
  // therefore acts within the seventh exchange, which still gets its answer.
  boost::asio::awaitable<Outcome<Reply>> exchange_credentials(Gen2CredentialPair) override {
    exchanges.push_back(clock_.now());
    if (on_exchange) on_exchange();
    if (exchange_unsubmitted) {
      Gen2StepFailure failure{{std::string("pipe absent")}};
      failure.unsubmitted = true;
      co_return base::fail(failure);
    }
    if (exchange_fails) co_return base::fail(Gen2StepFailure{{std::string("pipe broken")}});
    co_return reply(exchange_refusal);
  }
  boost::asio::awaitable<Outcome<Reply>> send_selection(
      std::uint64_t, std::vector<api_types::V1Gen2SelectedGame> games, api_types::Bytes16,
      std::optional<Gen2Clock::duration> limit) override {
    // Selections with games are always logged and accepted. Empty ones are cleanups: with
    // cleanup_is_test off they land in the same log as a 0, so a route and its stop read {1, 0};
    // with it on they are timed and answered by the cleanup switches.
    if (!games.empty() || !cleanup_is_test) {
      selections.push_back(games.size());
      co_return reply();
    }
    cleanups.push_back(clock_.now());
    // Kept exactly as passed, so tests can tell a bounded attempt from the final stop's, which has
    // no limit.
    cleanup_limits.push_back(limit);
    // Runs before the outcome is chosen, so a nudge sent here is already in the channel when a
    // hanging attempt starts to wait.
    if (on_cleanup) on_cleanup();
    if (cleanup_answers) co_return reply();
    // Hanging and stalling both require a limit. The final stop's attempt has none and fails at
    // once, which lets the run end even in these scenarios.
    if (cleanup_hangs && limit) {
      // An attempt the service never answers: only the worker's own race ends it.
      co_await clock_.watch(std::make_shared<base::Waker>());
    }
    // Never answered within its limit.
    if (cleanup_stalls && limit) clock_.advance(*limit);
    co_return base::fail(Gen2StepFailure{{std::string("cleanup not acknowledged in time")}, true});
  }
  boost::asio::awaitable<Outcome<Reply>> request_status(api_types::Bytes16, std::uint64_t) override {
    statuses.push_back(clock_.now());
    if (on_status) on_status();
    if (status_fails) co_return base::fail(Gen2StepFailure{{std::string("pipe broken")}});
    co_return reply(status_refusal);
  }
  // Incremented before it is returned, so the first order is 1 and each one is greater than the
  // last.
  base::Result<std::uint64_t> next_connection_intent_order() override { return ++order_; }
  // Being current takes both the live process and an accepted state. The epoch lookup below checks
  // the process alone, so a refused reply is not current but still yields the epoch a cleanup can
  // be addressed to.
  bool is_current(const Reply& r) override {
    return r.proof.process_id == live_pid &&
           r.acknowledgement.state == api_types::V1Gen2AcknowledgementState::accepted_data;
  }
  std::optional<api_types::Bytes16> live_service_epoch(const Reply& r) override {
    if (r.proof.process_id != live_pid) return std::nullopt;
    return r.acknowledgement.service_epoch;
  }
  cc::ServiceStateCode route_service_state() override { return service_state; }

  // Each reply carries the same epoch and the process id live at that moment. Changing live_pid
  // later makes earlier replies neither current nor live.
  Reply reply(std::optional<api_types::V1Gen2Refusal> refusal = std::nullopt) {
    Reply r;
    if (refusal) {
      r.acknowledgement.state = api_types::V1Gen2AcknowledgementState::refused;
      r.acknowledgement.refusal = refusal;
    }
    r.acknowledgement.service_epoch = epoch_of(7);
    r.proof.process_id = live_pid;
    return r;
  }

  std::uint32_t live_pid = 42;
  std::optional<api_types::V1Gen2Refusal> exchange_refusal;
  std::optional<api_types::V1Gen2Refusal> status_refusal;
  bool exchange_unsubmitted = false;
  cc::ServiceStateCode service_state = cc::ServiceStateCode::running;
  bool exchange_fails = false;
  bool status_fails = false;
  // Chooses which log receives empty selections; the other cleanup switches have no effect while
  // it is false.
  bool cleanup_is_test = true;
  bool cleanup_answers = true;
  bool cleanup_stalls = false;
  bool cleanup_hangs = false;
  int credential_steps = 0;
  std::vector<TimePoint> exchanges, statuses, cleanups;
  std::vector<std::optional<Gen2Clock::duration>> cleanup_limits;
  std::vector<std::size_t> selections;
  std::function<void()> on_credential_step, on_exchange, on_status, on_cleanup;

 private:
  PausedClock& clock_;
  std::uint64_t order_ = 0;
};

// Member order matters here: the port refers to the clock, and the slot's callback uses the update
// list and hook, so those are declared first. Each update is taken out of the slot inside the
// callback, so successive updates are all recorded in order. Hooks run on the same thread as the
// worker, which is why no lock is needed.
class Gen2Worker : public ::testing::Test {
 protected:
  Gen2Worker()
      : port(clock), slot([this] {
          seen.push_back(*slot.take());
          if (on_update) on_update(seen.back().first);
        }) {
    // By default a worker that waits for a command nobody will send has its channel closed, which
    // ends the run instead of repeating the idle wait.
    clock.on_idle = [this] { commands.close(); };
    Gen2WorkerCommand wanted;
    wanted.routing_wanted = true;
    wanted.start_request = 1;
    wanted.selection_generation = 1;
    wanted.games.push_back({"zilo", std::nullopt, {}, {"c:\\g\\zilo.exe"}});
    commands.send(wanted);
  }
  // Blocks until the worker has ended. An exception from the coroutine is rethrown out of
  // io.run(), so it fails the test instead of being lost.
  void run() {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, gen2_worker_task(port, clock, commands, slot),
                          [](std::exception_ptr e) {
                            if (e) std::rethrow_exception(e);
                          });
    io.run();
  }
  template <class U>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const auto& s) {
      return std::holds_alternative<U>(s.first);
    }));
  }
  void stop_routing() {
    // Edits a copy of the latest command, so the games and counters stay as they were and only the
    // wish to route changes.
    auto command = commands.read().command;
    command.routing_wanted = false;
    commands.send(command);
  }

  PausedClock clock;
  FakePort port;
  Gen2CommandChannel commands;
  std::vector<std::pair<Gen2WorkerUpdate, std::uint64_t>> seen;
  std::function<void(const Gen2WorkerUpdate&)> on_update;
  Gen2UpdateSlot slot;
};

TEST_F(Gen2Worker, StartsAppliesTheSelectionPollsAndCleansUpWhenTheViewLetsGo) {
  port.cleanup_is_test = false;
  port.on_status = [&] {
    if (port.statuses.size() == 8) commands.close();
  };
  run();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<gen2_update::Starting>(seen[0].first));
  EXPECT_TRUE(std::holds_alternative<gen2_update::Starting>(seen[1].first));
  EXPECT_TRUE(std::holds_alternative<gen2_update::SelectionApplied>(seen[2].first));
  EXPECT_TRUE(std::holds_alternative<gen2_update::StatusReply>(seen[3].first));
  // The number delivered with the update must be 1, the value the fixture's command carries.
  EXPECT_EQ(seen[2].second, 1u);
  // Four status requests a second while healthy.
  EXPECT_EQ(port.statuses.back() - port.statuses.front(), 7 * 250ms);
  // The final stop: one empty selection after the route's own.
  EXPECT_EQ(port.selections, (std::vector<std::size_t>{1, 0}));
}

TEST_F(Gen2Worker, FailedCredentialExchangesAreRetriedWithADoublingBackOff) {
  port.exchange_fails = true;
  port.on_exchange = [&] {
    if (port.exchanges.size() == 7) commands.close();
  };
  run();
  ASSERT_EQ(port.exchanges.size(), 7u);
  std::vector<Gen2Clock::duration> gaps;
  for (std::size_t i = 1; i < port.exchanges.size(); ++i) {
    gaps.push_back(port.exchanges[i] - port.exchanges[i - 1]);
  }
  // Doubling from 2 s gives 4, 8 and 16; the next would be 32 and is capped to 30, where it stays.
  // Seven exchanges give these six gaps.
  EXPECT_EQ(gaps, (std::vector<Gen2Clock::duration>{2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_GE(count<gen2_update::RetryScheduled>(), 6u);
}

TEST(Gen2RetrySchedule, DoublesUpToTheCapWithoutOverflowing) {
  const Gen2Clock::time_point now{};
  // Twice 16 s is 32 s, so the cap applies. The deadline uses the delay passed in, while
  // next_delay is the one for the following attempt.
  EXPECT_EQ(next_retry_schedule(now, 16s, 30s).next_delay, 30s);
  EXPECT_EQ(next_retry_schedule(now, 30s, 30s).next_delay, 30s);
  EXPECT_EQ(next_retry_schedule(now, 2s, 30s).deadline, now + 2s);
  // Doubling a value this close to the maximum would overflow the duration, so the result must
  // reach the cap without that multiplication wrapping.
  EXPECT_EQ(next_retry_schedule(now, Gen2Clock::duration::max() - 1s, 30s).next_delay, 30s);
}

TEST_F(Gen2Worker, FailingStatusRequestsAreDelayedUntil45SecondsThenLost) {
  port.status_fails = true;
  std::vector<std::pair<Gen2Clock::duration, bool>> marks;  // since the first failure, lost
  port.on_status = [&] {
    // Runs on past 45 s so that the update at the boundary is still recorded before the channel
    // closes.
    if (clock.now() - port.statuses.front() > 46s) commands.close();
  };
  on_update = [&](const Gen2WorkerUpdate& update) {
    const bool lost = std::holds_alternative<gen2_update::StatusLost>(update);
    if (lost || std::holds_alternative<gen2_update::StatusDelayed>(update)) {
      marks.emplace_back(clock.now() - port.statuses.front(), lost);
    }
  };
  run();
  ASSERT_FALSE(marks.empty());
  bool saw_44 = false;
  bool saw_45 = false;
  for (const auto& [since, lost] : marks) {
    // The first status request already fails, so time since that request is time since the first
    // failure. Every mark before 45 s must be a delay and every one from 45 s on a loss.
    EXPECT_EQ(lost, since >= 45s) << std::chrono::duration<double>(since).count();
    saw_44 = saw_44 || (since >= 44s && !lost);
    // Requires a mark at exactly 45 s; together with the one in the last second before it, this
    // pins the boundary from both sides.
    saw_45 = saw_45 || since == 45s;
  }
  EXPECT_TRUE(saw_44 && saw_45);
}

TEST_F(Gen2Worker, AStopKeepsToItsTenAttemptsWithinItsWindow) {
  port.cleanup_answers = false;
  port.on_status = [&] {
    // Stopping at the second status request means a route is in place, so there is something to
    // clean up.
    if (port.statuses.size() == 2) stop_routing();
  };
  // After giving up, the leftover cleanup comes back with new credentials: end there.
  port.on_credential_step = [&] {
    if (port.credential_steps == 2) commands.close();
  };
  run();
  // Ten bounded attempts, then (the channel closed) the final stop's one without a limit.
  ASSERT_EQ(port.cleanups.size(), 11u);
  EXPECT_LT(port.cleanups[9] - port.cleanups.front(), 20s);
  EXPECT_EQ(port.cleanup_limits.front(), std::optional<Gen2Clock::duration>(20s));
  // The limit is what remains of the 20 s window: the tenth attempt starts 9 s after the first and
  // so gets 20 - 9 = 11 s.
  EXPECT_EQ(port.cleanup_limits[9], std::optional<Gen2Clock::duration>(11s));
  EXPECT_EQ(port.cleanup_limits.back(), std::nullopt);
  EXPECT_GE(count<gen2_update::Stopping>(), 10u);
}

TEST_F(Gen2Worker, ACleanupThatIsNeverAnsweredEndsTheStopAtTheWindow) {
  port.cleanup_answers = false;
  // The first attempt advances the clock by its full 20 s limit, which uses up the window. No
  // second bounded attempt follows; the other recorded cleanup is the final stop's.
  port.cleanup_stalls = true;
  port.on_status = [&] {
    if (port.statuses.size() == 2) stop_routing();
  };
  port.on_credential_step = [&] {
    if (port.credential_steps == 2) commands.close();
  };
  run();
  ASSERT_EQ(port.cleanups.size(), 2u);
  EXPECT_EQ(port.cleanup_limits.front(), std::optional<Gen2Clock::duration>(20s));
  EXPECT_EQ(port.cleanup_limits.back(), std::nullopt);
  EXPECT_EQ(port.credential_steps, 2);
}

TEST_F(Gen2Worker, ANudgeEndsAHangingCleanupAndTheStopGivesUpAtOnce) {
  port.cleanup_answers = false;
  port.cleanup_hangs = true;
  port.on_status = [&] {
    if (port.statuses.size() == 2) stop_routing();
  };
  // The nudge is sent while the attempt is starting. Nothing else would end that attempt, as the
  // fake's wait has no waker anyone signals.
  port.on_cleanup = [&] {
    auto command = commands.read().command;
    ++command.nudge;
    commands.send(command);
  };
  port.on_credential_step = [&] {
    if (port.credential_steps == 2) commands.close();
  };
  const auto start = clock.now();
  run();
  ASSERT_EQ(port.cleanups.size(), 2u);  // the nudged attempt, then the final stop
  EXPECT_EQ(port.cleanup_limits.back(), std::nullopt);
  EXPECT_EQ(port.credential_steps, 2);  // given up: the leftover cleanup came back
  // Far below the 20 s window, which shows that the nudge ended the stop and not the limit.
  EXPECT_LT(clock.now() - start, 2s);
}

TEST_F(Gen2Worker, AnAcknowledgedCleanupShowsStopped) {
  port.on_status = [&] {
    if (port.statuses.size() == 2) stop_routing();
  };
  run();
  // The acknowledged cleanup leaves nothing to release, so closing the idle channel adds no second
  // one.
  EXPECT_EQ(port.cleanups.size(), 1u);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<gen2_update::Stopped>(seen.back().first));
}

TEST_F(Gen2Worker, AnUnsubmittedStartIsExplainedByTheServiceStateAndNotRetried) {
  port.exchange_unsubmitted = true;
  port.service_state = cc::ServiceStateCode::not_installed;
  run();
  // After the failure the worker waits for a new command, the idle callback closes the channel,
  // and the count stays at one.
  EXPECT_EQ(port.exchanges.size(), 1u);
  ASSERT_FALSE(seen.empty());
  const auto* failed = std::get_if<gen2_update::Failed>(&seen.back().first);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->failure,
            (WorkerFailure{"Quorvan isn't fully installed. Run Quorvan setup again to repair it.",
                           true, 2}));
  EXPECT_EQ(count<gen2_update::RetryScheduled>(), 0u);
}

TEST_F(Gen2Worker, AStartRefusedForTheClockIsCleanedUpThenShownRefused) {
  // Of the fake's switches only the exchange refusal is set, so the cleanup is answered and the
  // refusal must still be the last thing shown.
  port.exchange_refusal = api_types::V1Gen2Refusal::clock_out_of_range;
  run();
  EXPECT_EQ(port.cleanups.size(), 1u);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<gen2_update::Refused>(seen.back().first));
}

// A status refused for a missing session drops the route and starts again after 0, 2, 4, 8, 16
// and 30 s.
TEST_F(Gen2Worker, RoutesLostToMissingSessionsAreRestartedWithTheirOwnBackOff) {
  port.status_refusal = api_types::V1Gen2Refusal::no_session;
  port.on_exchange = [&] {
    if (port.exchanges.size() == 7) commands.close();
  };
  run();
  ASSERT_EQ(port.exchanges.size(), 7u);
  std::vector<Gen2Clock::duration> gaps;
  for (std::size_t i = 1; i < port.exchanges.size(); ++i) {
    gaps.push_back(port.exchanges[i] - port.exchanges[i - 1]);
  }
  // The exchanges themselves succeed here; it is the status that is refused. The first gap is 0 s
  // because neither the first status request nor the first restart waits, and 16 s doubled is
  // capped at 30.
  EXPECT_EQ(gaps, (std::vector<Gen2Clock::duration>{0s, 2s, 4s, 8s, 16s, 30s}));
}

TEST(Gen2PipeWorkerPort, NumbersEachSelectionPastEveryOrderTakenBeforeOnTheMachine) {
  test::TemporaryMachine machine;
  // Only the numbering is exercised, so a default target is enough and no request goes out.
  auto port = pipe_worker_port(Gen2PipeTarget{}, nullptr);
  auto first = port->next_connection_intent_order();
  ASSERT_TRUE(first) << first.error().message;
  // Another taker of the machine's order, such as the window's connect, comes in between.
  auto between = cc::next_connection_intent_order();
  ASSERT_TRUE(between) << between.error().message;
  auto second = port->next_connection_intent_order();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_GT(*first, 0u);
  // Strictly greater on both sides: the port must take each number from the shared order, as a
  // counter of its own would miss the one taken in between.
  EXPECT_GT(static_cast<std::uint64_t>(*between), *first);
  EXPECT_GT(*second, static_cast<std::uint64_t>(*between));
}

TEST(Gen2WorkerFailures, BlockersGiveTheirTextsAndAttention) {
  using K = cc::Gen2RoutingBlocker::Kind;
  auto not_installed =
      worker_failure_of({K::RouteService, cc::ServiceStateCode::not_installed}, true);
  EXPECT_EQ(not_installed, (WorkerFailure{"Quorvan isn't fully installed. Run Quorvan setup "
                                          "again to repair it.",
                                          true, 2}));
  EXPECT_EQ(worker_failure_of({K::InUseOnAnotherPc}, false).attention, 1);
  EXPECT_EQ(worker_failure_of({K::Unreachable}, false).attention, 0);
  // A failure layer for an expired saved login has to be recognised as the end of the sign-in, not
  // as a pipe or service fault.
  EXPECT_EQ(classify_gen2_failure({cc::FailureLayer{cc::SavedLoginExpired{}}})->kind,
            K::SignInEnded);
}

// The routing view's controller and the worker together: the controller's selection is sent, the
// answer acknowledged, and the controller's stop cleaned up and confirmed.
class WorkerHost final : public cc::Gen2ControllerHost {
 public:
  std::shared_ptr<cc::Gen2CommandChannel> channel;
  std::shared_ptr<cc::Gen2UpdateSlot> slot;
  std::function<void()> repaint;
  // Starts no thread: it keeps the channel and slot and reports success, so that the test can run
  // the worker itself once its hooks are in place.
  bool start_worker(std::shared_ptr<cc::Gen2CommandChannel> commands,
                    std::shared_ptr<cc::Gen2UpdateSlot> outcomes) override {
    channel = std::move(commands);
    slot = std::move(outcomes);
    return true;
  }
  void start_service_watcher(std::shared_ptr<std::mutex>, std::shared_ptr<cc::ServiceWatch>,
                             std::shared_ptr<std::atomic<std::uint8_t>>) override {}
  void start_stop_follow_up() override {}
  // The job has finished by the time this returns, so the controller's blocking work stays on the
  // test's thread.
  void run_blocking(std::function<void()> job) override { job(); }
  void repaint_after(cc::Gen2Duration) override {}
  // The member is looked up at each call, not when the handle is made. Tests can therefore set it
  // after the controller has taken its handle; until then a call does nothing. The host must
  // outlive the handle.
  std::function<void()> repaint_handle() override {
    return [this] {
      if (repaint) repaint();
    };
  }
};

// A controller whose selection is one game, Alpha, driven once so that its worker is started.
cc::Gen2Controller controller_routing_alpha(WorkerHost& host,
                                            const std::optional<std::string>& account,
                                            TimePoint now) {
  auto c = cc::new_gen2_controller({}, {});
  // Treats every session as current, so the controller never drops a route here because its
  // service instance changed.
  c.session_current = [](const cc::Gen2ServiceSession&) { return true; };
  cc::AutoRoutingSettings settings;
  // File name and publisher match the catalogue entry's matcher below; the selection of one game
  // depends on that match.
  settings.games["alpha"].locations = {
      {"c:\\games\\alpha.exe", "Pub", cc::LocationSource::publisher, 1}};
  api_types::GameCatalogEntry alpha;
  alpha.slug = "alpha";
  alpha.display_name = "Alpha";
  api_types::ProcessMatcher matcher;
  matcher.executable = "alpha.exe";
  matcher.publisher = "Pub";
  alpha.process_matchers = {matcher};
  const std::vector<api_types::GameCatalogEntry> catalogue{alpha};
  cc::apply_worker_outcome(c, account, now);
  // The selection is reconciled before the controller is driven, so the worker is started with a
  // game already chosen.
  cc::reconcile_selection(c, settings, catalogue, now);
  cc::drive_controller(c, {true, false, true, false, false}, host, now);
  return c;
}

// The worker over the host's channel until the channel closes.
void run_worker(FakePort& port, PausedClock& clock, WorkerHost& host) {
  // The host's channel and slot must already be set, which happens when the controller is first
  // driven; both are dereferenced without a check, hence the assertion in each caller.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, gen2_worker_task(port, clock, *host.channel, *host.slot),
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
  io.run();
}

TEST(Gen2RoutingController, RoutesItsSelectionThroughTheWorkerAndConfirmsTheStop) {
  PausedClock clock;
  FakePort port(clock);
  port.cleanup_is_test = false;
  WorkerHost host;
  const std::optional<std::string> account = "player@example.test";
  auto c = controller_routing_alpha(host, account, clock.now());
  ASSERT_TRUE(host.channel);

  std::vector<cc::ControllerPhase> phases;
  host.repaint = [&] {
    cc::apply_worker_outcome(c, account, clock.now());
    // Repeated phases are recorded once, so the list holds the transitions and not the number of
    // repaints.
    if (phases.empty() || phases.back() != c.phase) phases.push_back(c.phase);
    // Routed: the player pauses, and the controller stops.
    if (c.phase == cc::ControllerPhase::Acknowledged) {
      // Differs from the first drive only in the second flag, the pause.
      cc::drive_controller(c, {true, true, true, false, false}, host, clock.now());
    }
  };
  // Once the stop is confirmed the worker has nothing left to wait for, and closing the channel
  // ends the run.
  clock.on_idle = [&] { host.channel->close(); };
  run_worker(port, clock, host);
  // The selection of one game, then the stop's empty one.
  EXPECT_EQ(port.selections, (std::vector<std::size_t>{1, 0}));
  ASSERT_GE(phases.size(), 3u);
  EXPECT_NE(std::find(phases.begin(), phases.end(), cc::ControllerPhase::Acknowledged),
            phases.end());
  EXPECT_EQ(phases.back(), cc::ControllerPhase::Stopped);
  EXPECT_TRUE(c.stop_confirmed);
  EXPECT_FALSE(c.routing_active);
}

TEST(Gen2RoutingController, TheCloseGivesTheWorkerItsStopDeadline) {
  PausedClock clock;
  FakePort port(clock);
  port.cleanup_is_test = false;
  WorkerHost host;
  const std::optional<std::string> account = "player@example.test";
  auto c = controller_routing_alpha(host, account, clock.now());
  ASSERT_TRUE(host.channel);

  // Routed, the window closes; the route service never answers the stop.
  std::optional<TimePoint> deadline;
  std::size_t attempts_before_release = 0;
  host.repaint = [&] {
    if (!deadline) {
      cc::apply_worker_outcome(c, account, clock.now());
      if (c.phase != cc::ControllerPhase::Acknowledged) return;
      // Switched only once routed. From here empty selections are logged as cleanups, and each
      // bounded one uses up its whole limit.
      port.cleanup_is_test = true;
      port.cleanup_answers = false;
      port.cleanup_stalls = true;
      deadline = clock.now() + kCloseStopDeadline;
      close_gen2_routing(c, account, *deadline);
      // A second close request keeps the first deadline.
      close_gen2_routing(c, account, *deadline + 5s);
    } else if (clock.now() >= *deadline + 3s && !host.channel->read().closed) {
      attempts_before_release = port.cleanups.size();
      host.channel->close();
    }
  };
  // If the worker goes idle before that release, the count stays 0 and the assertion below on at
  // least one attempt fails.
  clock.on_idle = [&] { host.channel->close(); };
  run_worker(port, clock, host);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(c.close_deadline, deadline);
  EXPECT_FALSE(c.routing_active);
  // The stop was tried only within the close's 13 s, never in the 20 s of an ordinary stop.
  ASSERT_GE(attempts_before_release, 1u);
  EXPECT_EQ(port.cleanup_limits.front(), std::optional<Gen2Clock::duration>(13s));
  for (std::size_t i = 0; i < attempts_before_release; ++i) {
    EXPECT_LE(port.cleanups[i], *deadline);
    ASSERT_TRUE(port.cleanup_limits[i]);
    // Start plus limit is the latest an attempt can end. The first has 13 s from the moment of
    // closing and so may end exactly on the deadline, but not after it.
    EXPECT_LE(port.cleanups[i] + *port.cleanup_limits[i], *deadline);
  }
}

}  // namespace
}  // namespace quorvan::client_gui
