// Which branch a multi-way wait takes when several are ready at the same wake-up. Waits that
// guard work look at their stop first, so a pending stop wins over an elapsed pause; a scope's
// native retirement that has already ended wins over its elapsed retry deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <future>
#include <thread>

#include "v1_client_service/host_completion_observer.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/host_restart_policy.hpp"
#include "v1_client_service/native_retirement_step.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

// Each wait races a stop flag against a pause; the answer is whether it reported the stop.
using StopOrPause = std::function<asio::awaitable<bool>(Broadcast<bool>::Receiver, Clock::duration)>;

asio::awaitable<bool> dispatcher_pause(Broadcast<bool>::Receiver stop, Clock::duration pause) {
  co_return co_await wait_for_stop_or_timeout(stop, pause) == StopOrTimeout::stopped;
}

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

// The retirement ends and the retry deadline passes before the waiting scope task runs again:
// the ended retirement is taken, whether it ended before the wait first looked or while it slept.
TEST(WaitOrders, AnEndedRetirementWinsOverItsElapsedRetryDeadline) {
  using Kind = NativeRetirementOutcome::Kind;
  for (const bool ends_at_once : {true, false}) {
    SCOPED_TRACE(ends_at_once ? "ended at once" : "ended while the wait slept");
    auto scope = std::make_shared<Gen2Scope>(4);
    asio::io_context io;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread worker;
    v1_gen2_tcp::BlockingSpawner blocking = [&](std::function<void()> job) {
      if (ends_at_once) {
        job();
      } else {
        worker = std::thread([job = std::move(job), released] {
          released.wait();
          job();
        });
      }
      return true;
    };
    NativeRetireStep retire = [] { return base::Result<void, RetirementFailure>{}; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    std::optional<std::optional<NativeRetirementOutcome>> outcome;
    asio::co_spawn(asio::make_strand(io),
                   wait_native_retirement(scope, retire, {}, blocking,
                                          ends_at_once ? deadline - std::chrono::seconds(1)
                                                       : deadline),
                   [&](std::exception_ptr, std::optional<NativeRetirementOutcome> value) {
                     outcome = value;
                   });
    io.poll();
    if (!ends_at_once) {
      EXPECT_FALSE(outcome.has_value());
      release.set_value();
      worker.join();
      std::this_thread::sleep_until(deadline + std::chrono::milliseconds(20));
    }
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->kind, Kind::Retired);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
