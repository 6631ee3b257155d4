// Which branch a scope task's stop race takes when its stops and its work are ready at the same
// wake-up: the UDP worker's device lookup and its exit's readiness (the scope's stop, then the
// account's, then the work) and a TCP endpoint's permit request (the scope's stop, then the
// backend's answer).
#include "v1_client_service/scope_stop_race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work that is ready at its first step, and work that would take an hour.
template <class T>
asio::awaitable<base::Result<T>> ready_work(base::Result<T> value) {
  co_return value;
}
// Work whose result comes after the race has waited once, `as_it_comes` running just before.
template <class T>
asio::awaitable<base::Result<T>> answering_work(base::Result<T> value,
                                                std::function<void()> as_it_comes) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  as_it_comes();
  co_return value;
}
template <class T>
asio::awaitable<base::Result<T>> hour_long_work() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return base::fail(std::string("the hour passed"));
}

// A stop race entered on a strand of its own I/O context; `between` runs once the race has
// waited (after its stop checks at entry), before it is woken again.
template <class T>
base::Result<T> run_race(asio::awaitable<base::Result<T>> race,
                         const std::function<void()>& between) {
  asio::io_context io;
  std::optional<base::Result<T>> out;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(race)); },
      [](std::exception_ptr) {});
  io.poll();
  if (!out) between();
  io.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : base::fail(std::string("race did not end"));
}

// The two races of the UDP worker over one shape: each with its own work and stop texts.
struct UdpRace {
  const char* name;
  std::string_view scope_text;
  std::string_view account_text;
  // The race over `scope` and `account` with work that is ready at once (or takes an hour, or
  // with `as_it_comes` given, whose result comes after one wait); the text of its failure, or
  // "work" when the work's result came back.
  std::function<std::string(Gen2Scope&, base::StopFlag::Receiver, bool ready,
                            const std::function<void()>& between,
                            std::function<void()> as_it_comes)>
      run;
};

template <class T>
std::string udp_race_end(base::Result<T> result) {
  if (result.ok()) return "work";
  return result.error().message;
}

const UdpRace kUdpRaces[] = {
    {"device lookup", kUdpScopeCancelledLookup, kUdpAccountCancelledLookup,
     [](Gen2Scope& scope, base::StopFlag::Receiver account, bool ready,
        const std::function<void()>& between, std::function<void()> as_it_comes) {
       auto work = as_it_comes ? answering_work<std::string>(std::string("device-1"),
                                                             std::move(as_it_comes))
                   : ready     ? ready_work<std::string>(std::string("device-1"))
                               : hour_long_work<std::string>();
       return udp_race_end(
           run_race(race_stops(std::move(work), scope, std::move(account), kUdpScopeCancelledLookup,
                               kUdpAccountCancelledLookup),
                    between));
     }},
    {"exit readiness", kUdpExitActivationCancelled, kUdpAccountActivationCancelled,
     [](Gen2Scope& scope, base::StopFlag::Receiver account, bool ready,
        const std::function<void()>& between, std::function<void()> as_it_comes) {
       auto work = as_it_comes ? answering_work<void>(base::Status{}, std::move(as_it_comes))
                   : ready     ? ready_work<void>(base::Status{})
                               : hour_long_work<void>();
       return udp_race_end(
           run_race(race_stops(std::move(work), scope, std::move(account),
                               kUdpExitActivationCancelled, kUdpAccountActivationCancelled),
                    between));
     }},
};

TEST(ScopeStopRace, TheScopesStopThenTheAccountsThenTheWork) {
  enum class Winner : std::uint8_t { scope, account, work };
  struct Case {
    const char* name;
    bool scope_stopped;    // before the race is entered
    bool account_stopped;  // before the race is entered
    bool work_ready;
    Winner winner;
  };
  const Case cases[] = {
      {"both stops and the work ready", true, true, true, Winner::scope},
      {"the account's stop and the work ready", false, true, true, Winner::account},
      {"the scope's stop and the work ready", true, false, true, Winner::scope},
      {"only the work ready", false, false, true, Winner::work},
  };
  for (const auto& race : kUdpRaces) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << race.name << ": " << c.name);
      Gen2Scope scope(1);
      base::StopFlag::Sender account(false);
      if (c.scope_stopped) request_scope_stop(scope);
      if (c.account_stopped) account.send(true);
      const auto end = race.run(scope, account.subscribe(), c.work_ready, [] {}, {});
      const std::string expected = c.winner == Winner::scope     ? std::string(race.scope_text)
                                   : c.winner == Winner::account ? std::string(race.account_text)
                                                                 : std::string("work");
      EXPECT_EQ(end, expected);
    }
  }
}

// Both stops come while the race waits, before it is woken: the scope's is taken; the account's
// alone, or the loss of its owner, is the account's.
TEST(ScopeStopRace, StopsThatComeWhileItWaitsKeepTheirOrder) {
  enum class Change : std::uint8_t { both, account, account_owner_gone };
  struct Case {
    const char* name;
    Change change;
    bool scope_wins;
  };
  const Case cases[] = {
      {"both stops", Change::both, true},
      {"the account's stop", Change::account, false},
      {"the account flag's owner gone", Change::account_owner_gone, false},
  };
  for (const auto& race : kUdpRaces) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << race.name << ": " << c.name);
      Gen2Scope scope(1);
      auto account = std::make_unique<base::StopFlag::Sender>(false);
      const auto end = race.run(scope, account->subscribe(), false,
                                [&] {
                                  if (c.change == Change::account_owner_gone) {
                                    account.reset();
                                    return;
                                  }
                                  account->send(true);
                                  if (c.change == Change::both) request_scope_stop(scope);
                                },
                                {});
      EXPECT_EQ(end, std::string(c.scope_wins ? race.scope_text : race.account_text));
    }
  }
}

// A stop that comes with the work's result, at the same wake-up, wins over the result: the
// scope's over the account's, as at entry.
TEST(ScopeStopRace, AStopThatComesWithTheResultWinsOverIt) {
  enum class Change : std::uint8_t { none, scope, account, both, account_owner_gone };
  struct Case {
    const char* name;
    Change change;
    const char* winner;  // "scope", "account" or "work"
  };
  const Case cases[] = {
      {"nothing else", Change::none, "work"},
      {"the scope's stop", Change::scope, "scope"},
      {"the account's stop", Change::account, "account"},
      {"both stops", Change::both, "scope"},
      {"the account flag's owner gone", Change::account_owner_gone, "account"},
  };
  for (const auto& race : kUdpRaces) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << race.name << ": " << c.name);
      Gen2Scope scope(1);
      auto account = std::make_unique<base::StopFlag::Sender>(false);
      const auto end = race.run(
          scope, account->subscribe(), true, [] {},
          [&] {
            if (c.change == Change::scope || c.change == Change::both) request_scope_stop(scope);
            if (c.change == Change::account || c.change == Change::both) account->send(true);
            if (c.change == Change::account_owner_gone) account.reset();
          });
      const std::string winner = c.winner;
      const std::string expected = winner == "scope"     ? std::string(race.scope_text)
                                   : winner == "account" ? std::string(race.account_text)
                                                         : winner;
      EXPECT_EQ(end, expected);
    }
  }
}

// A permit answer: granted, ready at once or after the race has waited once; in the second
// form `as_it_comes` runs just before it is handed back.
asio::awaitable<EndpointPermitReply> permit_answer(bool waits, std::function<void()> as_it_comes) {
  if (waits) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (as_it_comes) as_it_comes();
  co_return std::vector<std::uint8_t>{1, 2, 3};
}
asio::awaitable<EndpointPermitReply> hour_long_permit() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return base::fail(v1_gen2_tcp::PermitRefusal{"the hour passed", 0});
}

TEST(ScopeStopRace, TheScopesStopWinsOverAReadyPermit) {
  enum class End : std::uint8_t { stopped, timed_out, permit };
  struct Case {
    const char* name;
    bool stopped_before;  // the scope stopped before the wait
    bool stops_as_the_answer_comes;
    bool answered;  // false: the backend does not answer within the bound
    bool bound_passed;
    End end;
  };
  const Case cases[] = {
      {"stopped, with the answer ready", true, false, true, false, End::stopped},
      {"stopped as the answer comes", false, true, true, false, End::stopped},
      {"stopped, with the bound passed", true, false, false, true, End::stopped},
      {"answered", false, false, true, false, End::permit},
      {"no answer within the bound", false, false, false, true, End::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = std::make_shared<Gen2Scope>(1);
    if (c.stopped_before) request_scope_stop(*scope);
    std::function<void()> as_it_comes;
    if (c.stops_as_the_answer_comes) as_it_comes = [scope] { request_scope_stop(*scope); };
    auto request =
        c.answered ? permit_answer(c.stops_as_the_answer_comes, as_it_comes) : hour_long_permit();
    const auto bound = c.bound_passed ? std::chrono::steady_clock::now() - 1s
                                      : std::chrono::steady_clock::now() + 1h;
    asio::io_context io;
    std::optional<EndpointPermitWait> waited;
    asio::co_spawn(
        asio::make_strand(io), wait_endpoint_permit(scope, std::move(request), bound),
        [&](std::exception_ptr, EndpointPermitWait value) { waited = std::move(value); });
    io.run();
    ASSERT_TRUE(waited.has_value());
    switch (c.end) {
      case End::stopped:
        EXPECT_TRUE(std::holds_alternative<EndpointPermitStopped>(*waited));
        break;
      case End::timed_out:
        EXPECT_TRUE(std::holds_alternative<EndpointPermitTimedOut>(*waited));
        break;
      case End::permit: {
        auto* reply = std::get_if<EndpointPermitReply>(&*waited);
        ASSERT_NE(reply, nullptr);
        ASSERT_TRUE(reply->ok());
        EXPECT_EQ(reply->value(), (std::vector<std::uint8_t>{1, 2, 3}));
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
