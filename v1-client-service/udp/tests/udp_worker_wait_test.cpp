// The UDP capture worker's wait between passes: the scope's stop, then the account's, win over
// queued work and over the idle sleep; queued work only yields, and the idle sleep ends when
// the worker's waker is notified.
#include "udp_worker_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Worker {
  std::optional<base::Broadcast<std::uint64_t>::Sender> scope{std::in_place, 0};
  base::Broadcast<std::uint64_t>::Receiver scope_stop = scope->subscribe();
  base::StopFlag::Sender account{false};
  base::StopFlag::Receiver account_stop = account.subscribe();
  std::shared_ptr<base::Waker> waker = std::make_shared<base::Waker>();

  Worker() {
    scope_stop.add_waker(waker);
    account_stop.add_waker(waker);
  }
};

TEST(UdpWorkerWait, StopsComeFirstThenQueuedWorkOrTheIdleSleep) {
  using Step = std::function<void(Worker&)>;
  const Step nothing = [](Worker&) {};
  const Step scope_stops = [](Worker& w) { w.scope->send(1); };
  const Step account_stops = [](Worker& w) { w.account.send(true); };
  struct Case {
    const char* name;
    Step before;  // done before the wait begins
    std::optional<base::Clock::duration> idle;
    // Done once the wait sleeps; none: the wait must end without sleeping.
    std::optional<Step> while_sleeping;
    UdpWorkerWake expected;
  };
  const Case cases[] = {
      {"both stops with work queued",
       [](Worker& w) {
         w.scope->send(1);
         w.account.send(true);
       },
       std::nullopt, std::nullopt, UdpWorkerWake::scope_stop},
      {"the account's stop with work queued", account_stops, std::nullopt, std::nullopt,
       UdpWorkerWake::account_stop},
      {"the scope's owner gone with the account stopped",
       [](Worker& w) {
         w.account.send(true);
         w.scope.reset();
       },
       1h, std::nullopt, UdpWorkerWake::scope_stop},
      {"the account's stop when idle", account_stops, 1h, std::nullopt,
       UdpWorkerWake::account_stop},
      {"work queued only yields", nothing, std::nullopt, std::nullopt, UdpWorkerWake::next_pass},
      {"a notification ends the idle sleep", nothing, 1h, [](Worker& w) { w.waker->notify(); },
       UdpWorkerWake::next_pass},
      {"the scope's stop during the idle sleep", nothing, 1h, scope_stops,
       UdpWorkerWake::scope_stop},
      {"the account's stop during the idle sleep", nothing, 1h, account_stops,
       UdpWorkerWake::account_stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w;
    asio::io_context io;
    c.before(w);
    std::optional<UdpWorkerWake> woken;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          woken = co_await wait_udp_worker_events(w.scope_stop, w.account_stop, w.waker, c.idle);
        },
        asio::detached);
    if (c.while_sleeping) {
      io.poll();
      ASSERT_FALSE(woken.has_value());
      (*c.while_sleeping)(w);
    }
    io.run_for(10s);
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(*woken, c.expected);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
