#include "host_restart_policy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <vector>

#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPid = std::to_string(::getpid());

RunFailure plain() {
  return RunFailure{ServiceError::message("run failed"), {}, {}};
}
RunFailure previous_owner() {
  return RunFailure{
      ServiceError::message("scope admission").with_context(PreviousOwnerRetiring{}), {}, {}};
}
RunFailure select_in_use() {
  auto f = plain();
  f.record = GameSetupFailure{
      10, std::nullopt, std::nullopt, kSelectCommitDriverStep, kStatusFwpInUse, std::nullopt};
  return f;
}
RunFailure file_record(std::optional<std::uint32_t> nt, std::optional<std::uint32_t> win32) {
  auto f = plain();
  f.record = GameSetupFailure{1, win32, nt, std::nullopt, std::nullopt, std::nullopt};
  return f;
}

TEST(RestartPolicy, PreviousOwnerWaitsGrowToThirtySecondsAndReportOnce) {
  RestartState state;
  const auto now = Clock::now();
  std::vector<long> delays;
  for (int i = 0; i < 6; ++i) {
    auto d = decide_restart(state, previous_owner(), "alpha", now);
    ASSERT_EQ(d.action, RestartAction::wait_then_retry);
    delays.push_back(std::chrono::duration_cast<seconds>(d.delay).count());
    EXPECT_EQ(d.event.has_value(), i == 0) << i;
    if (d.event) {
      EXPECT_EQ(*d.event,
                "Gen2 game setup waiting game=alpha reason=previous_owner_retiring pid=" + kPid);
    }
  }
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 30, 30}));
  EXPECT_TRUE(state.previous_owner_waiting);
}

TEST(RestartPolicy, ThreeSelectCommitRetriesThenTheFailureEndsTheTask) {
  RestartState state;
  const auto now = Clock::now();
  for (long delay : {2, 4, 8}) {
    auto d = decide_restart(state, select_in_use(), "alpha", now);
    ASSERT_EQ(d.action, RestartAction::wait_then_retry);
    EXPECT_EQ(d.delay, seconds(delay));
    EXPECT_EQ(*d.event,
              "Gen2 game setup waiting game=alpha reason=select_commit_in_use_retry "
              "retry_s=" +
                  std::to_string(delay) + " pid=" + kPid);
  }
  EXPECT_EQ(decide_restart(state, select_in_use(), "alpha", now).action, RestartAction::end);
  // Another driver status, or another step, is no commit retry at all.
  RestartState fresh;
  auto other = select_in_use();
  other.record->driver_status = 0xC0000001;
  EXPECT_EQ(decide_restart(fresh, other, "alpha", now).action, RestartAction::end);
}

TEST(RestartPolicy, ScopeStopsBackOffOrHoldByTheirEndKind) {
  struct Case {
    std::uint8_t kind;
    RestartAction action;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {5, RestartAction::back_off, "grant_expired"},
      {6, RestartAction::hold, "grant_refresh"},
      {7, RestartAction::back_off, "status_refused"},
      {11, RestartAction::hold, "publication_failed"},
      {12, RestartAction::hold, "tcp_dispatcher"},
      {13, RestartAction::back_off, "udp_dispatcher"},
      {14, RestartAction::back_off, "udp_breaker"},
      {15, RestartAction::hold, "tcp_breaker"},
      {8, RestartAction::end, ""},
  };
  for (const auto& c : cases) {
    RestartState state;
    state.failure_attempts = 2;
    state.ready.quiet_attempts = 3;
    state.ready.last_ready = Clock::now();
    auto f = plain();
    f.stop_end_kind = c.kind;
    auto d = decide_restart(state, f, "alpha", Clock::now());
    EXPECT_EQ(d.action, c.action) << int(c.kind);
    EXPECT_EQ(d.reason, c.reason) << int(c.kind);
    if (c.action == RestartAction::end) continue;
    EXPECT_EQ(state.failure_attempts, 0u);
    EXPECT_EQ(state.ready.quiet_attempts, 0u);
    EXPECT_FALSE(state.ready.last_ready.has_value());
    if (c.action == RestartAction::back_off) {
      EXPECT_EQ(d.delay, milliseconds(2000));
      EXPECT_EQ(*d.event, "Gen2 game setup waiting game=alpha reason=" + std::string(c.reason) +
                              "_retry retry_s=2 pid=" + kPid);
    } else {
      EXPECT_FALSE(d.event.has_value());
    }
  }
  // Back-offs chosen 10 s apart double up to 30 s; one chosen 70 s later is 2 s again.
  RestartState state;
  auto f = plain();
  f.stop_end_kind = 5;
  auto at = Clock::now();
  std::vector<long> delays;
  for (int i = 0; i < 6; ++i, at += seconds(10)) {
    delays.push_back(decide_restart(state, f, "alpha", at).delay.count());
  }
  EXPECT_EQ(delays, (std::vector<long>{2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(decide_restart(state, f, "alpha", at + seconds(60)).delay, milliseconds(2000));
}

TEST(RestartPolicy, GameFileChangesCountQuietAttemptsAndForgetAnOldReady) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    RunFailure failure;
    std::uint32_t quiet_before;
    bool change;
  };
  const std::vector<Case> cases = {
      {"fence broken", RunFailure{ServiceError::of(FenceBroken{}), {}, {}}, 0, true},
      {"known kind after a quiet attempt", previous_owner(), 1, true},
      {"known kind on a fresh task", previous_owner(), 0, false},
      {"absent NTSTATUS", file_record(0xC0000034, std::nullopt), 0, true},
      {"other NTSTATUS wins over an absent Win32 code", file_record(0xC0000022, 2), 0, false},
      {"absent Win32 code", file_record(std::nullopt, 1167), 0, true},
      {"other Win32 code", file_record(std::nullopt, 5), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_game_file_change(c.failure, c.quiet_before), c.change) << c.name;
  }

  RestartState state;
  state.failure_attempts = 2;
  state.previous_owner_waiting = true;
  auto d = decide_restart(state, file_record(0xC0000034, std::nullopt), "alpha", now);
  EXPECT_EQ(d.action, RestartAction::files_changed);
  EXPECT_EQ(state.ready.quiet_attempts, 1u);
  EXPECT_EQ(state.failure_attempts, 0u);
  EXPECT_FALSE(state.previous_owner_waiting);
  EXPECT_EQ(*d.event,
            "Gen2 game setup waiting game=alpha reason=game_files_changing "
            "step=file_validation native=none ntstatus=0xc0000034 attempt=1 pid=" +
                kPid);
  // Ready 299 s ago: the count goes on; 300 s ago: it starts again.
  state.ready.last_ready = now - seconds(299);
  decide_restart(state, file_record(0xC0000034, std::nullopt), "alpha", now);
  EXPECT_EQ(state.ready.quiet_attempts, 2u);
  EXPECT_FALSE(state.ready.last_ready.has_value());
  state.ready.last_ready = now - seconds(300);
  decide_restart(state, file_record(0xC0000034, std::nullopt), "alpha", now);
  EXPECT_EQ(state.ready.quiet_attempts, 1u);
}

TEST(RestartPolicy, AProofIsUsableFromOneHundredAndOneMillisecondsAhead) {
  const auto now = Clock::now();
  EXPECT_FALSE(proof_usable(std::nullopt, now));
  EXPECT_FALSE(proof_usable(now + milliseconds(100), now));
  EXPECT_FALSE(proof_usable(now + std::chrono::microseconds(100999), now));
  EXPECT_TRUE(proof_usable(now + milliseconds(101), now));
  EXPECT_TRUE(proof_usable(now + milliseconds(102), now));
}

asio::awaitable<void> wait_into(StopFlag::Receiver stop, Clock::duration duration,
                                std::optional<StopOrTimeout>* end) {
  auto result = co_await wait_for_stop_or_timeout(stop, duration);
  *end = result;
}

TEST(StopOrTimeout, OnlyARaisedFlagOrItsOwnersEndStopsTheWait) {
  asio::io_context io;
  auto settle = [&] {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      io.poll();
    }
  };
  StopFlag::Sender stop(false);
  std::optional<StopOrTimeout> end;
  asio::co_spawn(asio::make_strand(io), wait_into(stop.subscribe(), std::chrono::hours(1), &end),
                 [](std::exception_ptr) {});
  settle();
  EXPECT_FALSE(end.has_value());
  stop.send(false);
  settle();
  EXPECT_FALSE(end.has_value());
  stop.send(true);
  settle();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, StopOrTimeout::stopped);

  auto owner = std::make_unique<StopFlag::Sender>(false);
  std::optional<StopOrTimeout> gone;
  asio::co_spawn(asio::make_strand(io), wait_into(owner->subscribe(), std::chrono::hours(1), &gone),
                 [](std::exception_ptr) {});
  settle();
  owner.reset();
  settle();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, StopOrTimeout::stopped);

  // A zero wait times out at once.
  StopFlag::Sender quiet(false);
  std::optional<StopOrTimeout> timed;
  asio::co_spawn(asio::make_strand(io),
                 wait_into(quiet.subscribe(), Clock::duration::zero(), &timed),
                 [](std::exception_ptr) {});
  settle();
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(*timed, StopOrTimeout::timed_out);
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

// A hold whose probe answers from a script; every pass's probe runs inline unless told to wait.
struct Hold {
  asio::io_context io;
  std::vector<base::Result<bool>> answers;
  std::size_t asked = 0;
  std::vector<std::function<void()>> parked;
  bool park = false;
  std::vector<std::string> events;
  std::shared_ptr<Broadcast<std::string>::Sender> state =
      std::make_shared<Broadcast<std::string>::Sender>(std::string{});
  std::optional<HoldEnd> end;
  std::vector<std::string> states_seen;

  HoldInputs inputs() {
    HoldInputs in;
    in.game = "alpha";
    in.reason = "grant_refresh";
    in.state = state;
    in.game_running = [this]() -> base::Result<bool> {
      auto answer = answers.at(std::min(asked, answers.size() - 1));
      ++asked;
      return answer;
    };
    in.spawn_blocking = [this](std::function<void()> job) {
      if (park) {
        parked.push_back(std::move(job));
      } else {
        job();
      }
      return true;
    };
    in.publish_event = [this](std::string text) { events.push_back(std::move(text)); };
    in.pause = Clock::duration::zero();
    return in;
  }
  void settle() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      io.poll();
    }
  }
};

asio::awaitable<void> hold_into(Hold* hold, StopFlag::Receiver stop) {
  auto end = co_await hold_while_game_runs(hold->inputs(), stop);
  hold->end = end;
}

const std::string kHeld =
    "Gen2 game setup held game=alpha reason=playing_direct_until_next_launch "
    "origin=grant_refresh pid=" +
    kPid;

TEST(GameHold, ARunningGameIsHeldOnceAndTheNextAttemptFollowsItsExit) {
  Hold hold;
  hold.answers = {true, base::fail("probe failed"), true, false};
  StopFlag::Sender stop(false);
  asio::co_spawn(asio::make_strand(hold.io), hold_into(&hold, stop.subscribe()),
                 [](std::exception_ptr) {});
  hold.settle();
  ASSERT_TRUE(hold.end.has_value());
  EXPECT_EQ(*hold.end, HoldEnd::next_attempt);
  EXPECT_EQ(hold.asked, 4u);  // a failed probe counts as running once published
  EXPECT_EQ(hold.events, (std::vector<std::string>{kHeld}));
  EXPECT_EQ(hold.state->borrow(), "");
}

TEST(GameHold, AGameNotRunningEndsTheTaskUnlessTheHoldWasAlreadyPublished) {
  struct Case {
    base::Result<bool> first;
    bool published;
    HoldEnd end;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {false, false, HoldEnd::end_with_failure, 0},
      {base::fail("probe failed"), false, HoldEnd::end_with_failure, 0},
      {false, true, HoldEnd::next_attempt, 1}};
  for (const auto& c : cases) {
    Hold hold;
    hold.answers = {c.first};
    if (c.published) hold.state->send("grant_refresh");
    StopFlag::Sender stop(false);
    asio::co_spawn(asio::make_strand(hold.io), hold_into(&hold, stop.subscribe()),
                   [](std::exception_ptr) {});
    hold.settle();
    ASSERT_TRUE(hold.end.has_value());
    EXPECT_EQ(*hold.end, c.end);
    EXPECT_EQ(hold.events.size(), c.events);
    if (c.events == 1) {
      EXPECT_EQ(hold.events[0], kHeld);
    }
    EXPECT_EQ(hold.state->borrow(), "");
  }
}

TEST(GameHold, AStopDuringAProbeEndsTheHoldAndClearsTheReason) {
  Hold hold;
  hold.answers = {true};
  hold.state->send("grant_refresh");
  hold.park = true;
  StopFlag::Sender stop(false);
  asio::co_spawn(asio::make_strand(hold.io), hold_into(&hold, stop.subscribe()),
                 [](std::exception_ptr) {});
  hold.settle();
  ASSERT_EQ(hold.parked.size(), 1u);
  EXPECT_FALSE(hold.end.has_value());
  stop.send(true);
  hold.settle();
  ASSERT_TRUE(hold.end.has_value());
  EXPECT_EQ(*hold.end, HoldEnd::stopped);
  EXPECT_EQ(hold.state->borrow(), "");
  hold.parked.front()();  // the abandoned probe finishes alone
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

asio::awaitable<void> proof_into(StopFlag::Receiver stop,
                                 std::shared_ptr<LockedAccountSession> owner,
                                 std::optional<ProofWaitEnd>* end) {
  auto result = co_await wait_for_usable_proof(stop, *owner);
  *end = result;
}

void set_proof(LockedAccountSession& owner, Clock::time_point deadline) {
  owner.session.set_proof_deadline(deadline);
}

TEST(UsableProofWait, EndsWhenTheProofTurnsUsableTheOwnerStopsOrTheTaskStops) {
  enum class Event { renewed, owner_stopped, task_stopped, stop_gone };
  struct Case {
    Event event;
    ProofWaitEnd end;
  };
  for (const Case& c :
       {Case{Event::renewed, ProofWaitEnd::usable}, Case{Event::owner_stopped, ProofWaitEnd::ended},
        Case{Event::task_stopped, ProofWaitEnd::ended},
        Case{Event::stop_gone, ProofWaitEnd::ended}}) {
    asio::io_context io;
    auto settle = [&] {
      for (int i = 0; i < 100; ++i) io.poll();
    };
    auto owner = std::make_shared<LockedAccountSession>();
    // 100 ms ahead is not usable.
    set_proof(*owner, Clock::now() + std::chrono::milliseconds(100));
    auto stop = std::make_unique<StopFlag::Sender>(false);
    std::optional<ProofWaitEnd> end;
    asio::co_spawn(asio::make_strand(io), proof_into(stop->subscribe(), owner, &end),
                   [](std::exception_ptr) {});
    settle();
    ASSERT_FALSE(end.has_value());
    switch (c.event) {
      case Event::renewed:
        set_proof(*owner, Clock::now() + std::chrono::hours(1));
        break;
      case Event::owner_stopped: {
        std::lock_guard lock(owner->lock);
        stop_account_session(owner->session);
        break;
      }
      case Event::task_stopped:
        stop->send(true);
        break;
      case Event::stop_gone:
        stop.reset();
        break;
    }
    settle();
    ASSERT_TRUE(end.has_value()) << int(c.event);
    EXPECT_EQ(*end, c.end) << int(c.event);
  }
}

TEST(UsableProofWait, AProofAlreadyUsableEndsItAtOnce) {
  asio::io_context io;
  auto owner = std::make_shared<LockedAccountSession>();
  set_proof(*owner, Clock::now() + std::chrono::hours(1));
  StopFlag::Sender stop(false);
  std::optional<ProofWaitEnd> end;
  asio::co_spawn(asio::make_strand(io), proof_into(stop.subscribe(), owner, &end),
                 [](std::exception_ptr) {});
  io.poll();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, ProofWaitEnd::usable);
}

}  // namespace
}  // namespace quorvan::v1_client_service
