// Which branch a multi-way wait takes when several are ready at the same wake-up. Waits that
// guard work look at their stop first, so a pending stop wins over an elapsed pause, a usable
// proof or a game probe that has answered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_completion_observer.hpp"
#include "host_restart_policy.hpp"
#include "testing/run_coroutine.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/host_flag_waits.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

// Each wait races a stop flag against a pause; the answer is whether it reported the stop.
using StopOrPause = std::function<asio::awaitable<bool>(Broadcast<bool>::Receiver, Clock::duration)>;

asio::awaitable<bool> dispatcher_pause(Broadcast<bool>::Receiver stop, Clock::duration pause) {
  co_return co_await wait_for_stop_or_timeout(stop, pause) == StopOrTimeout::stopped;
}

// Whichever of the pause and the change ends it, it answers the flag's value.
asio::awaitable<bool> observer_pause(Broadcast<bool>::Receiver stop, Clock::duration pause) {
  co_return co_await wait_or_stop(pause, stop);
}

asio::awaitable<bool> bounded_scope_end(Broadcast<bool>::Receiver status, Clock::duration pause) {
  co_return co_await wait_scope_status_change_until(std::move(status), Clock::now() + pause);
}

TEST(WaitOrders, AStopReadyWithAnElapsedPauseWinsInEveryStopFirstWait) {
  struct Wait {
    const char* name;
    StopOrPause wait;
  };
  const Wait waits[] = {
      {"automatic dispatcher's retry and hold pause", &dispatcher_pause},
      {"completion observer's, quiet wait's and grant check's pause", &observer_pause},
      {"bounded wait for a scope's end", &bounded_scope_end},
  };
  struct Case {
    const char* name;
    std::optional<bool> flag;  // none: the flag's owner is gone
    bool stopped;
  };
  const Case cases[] = {
      {"stop raised", true, true},
      {"owner gone", std::nullopt, true},
      {"stop not raised", false, false},
  };
  for (const auto& w : waits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << w.name << ": " << c.name);
      auto owner = std::make_unique<Broadcast<bool>::Sender>(false);
      auto receiver = owner->subscribe();
      if (c.flag) {
        owner->send(*c.flag);
      } else {
        owner.reset();
      }
      EXPECT_EQ(quorvan::testing::run_coroutine(w.wait(std::move(receiver), Clock::duration::zero())), c.stopped);
    }
  }
}

asio::awaitable<ProofWaitEnd> proof_wait(StopFlag::Receiver stop, LockedAccountSession* owner) {
  co_return co_await wait_for_usable_proof(stop, *owner);
}

// After a back-off the automatic dispatcher waits for its stop, then the owner's end, then a
// usable proof: with the proof usable from the start, a stop or an end seen at the same time
// still ends the wait.
TEST(WaitOrders, AStopOrTheOwnersEndWinsOverAProofAlreadyUsable) {
  enum class Also { nothing, stop_raised, stop_gone, owner_stopped };
  struct Case {
    const char* name;
    Also also;
    ProofWaitEnd end;
  };
  const Case cases[] = {
      {"the proof alone", Also::nothing, ProofWaitEnd::usable},
      {"the stop raised", Also::stop_raised, ProofWaitEnd::ended},
      {"the stop's owner gone", Also::stop_gone, ProofWaitEnd::ended},
      {"the account session stopped", Also::owner_stopped, ProofWaitEnd::ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockedAccountSession owner;
    owner.session.proof_watch.send(ProofWatchState{Clock::now() + std::chrono::hours(1)});
    auto stop = std::make_unique<StopFlag::Sender>(false);
    auto receiver = stop->subscribe();
    switch (c.also) {
      case Also::nothing:
        break;
      case Also::stop_raised:
        stop->send(true);
        break;
      case Also::stop_gone:
        stop.reset();
        break;
      case Also::owner_stopped:
        stop_account_session(owner.session);
        break;
    }
    EXPECT_EQ(quorvan::testing::run_coroutine(proof_wait(std::move(receiver), &owner)), c.end);
  }
}

asio::awaitable<HoldEnd> hold_wait(HoldInputs in, StopFlag::Receiver stop) {
  co_return co_await hold_while_game_runs(std::move(in), stop);
}

// A hold waits on its game probe under its stop, the stop first: a probe that answers "running"
// as the stop comes is dropped, so the hold ends stopped without ever publishing itself.
TEST(WaitOrders, AStopThatComesAsTheGameProbeAnswersWinsOverTheAnswer) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the stop's owner gone" : "the stop raised");
    auto stop = std::make_unique<StopFlag::Sender>(false);
    auto receiver = stop->subscribe();
    std::vector<std::string> events;
    auto state = std::make_shared<Broadcast<std::string>::Sender>(std::string{});
    int probes = 0;
    HoldInputs in;
    in.game = "alpha";
    in.reason = "grant_refresh";
    in.state = state;
    in.game_running = [&]() -> base::Result<bool> {
      ++probes;
      if (gone) {
        stop.reset();
      } else {
        stop->send(true);
      }
      return true;
    };
    in.spawn_blocking = [](std::function<void()> job) {
      job();  // the answer is there before the hold first looks
      return true;
    };
    in.publish_event = [&](std::string text) { events.push_back(std::move(text)); };
    in.pause = Clock::duration::zero();
    EXPECT_EQ(quorvan::testing::run_coroutine(hold_wait(std::move(in), std::move(receiver))),
              HoldEnd::stopped);
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state->borrow(), "");
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
