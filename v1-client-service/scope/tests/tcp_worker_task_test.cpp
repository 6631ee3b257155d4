/*
 * Drives report_tcp_worker_end, tcp_worker_stream_opened and tcp_worker_task against a real
 * Gen2Scope and TcpWorkerBreaker, without opening a socket. The helpers build the inputs: a scope
 * whose configuration is current, slots that look admitted, and a failed result. The tests then
 * compare the scope's posted events, in order and with their codes, and the breaker's counters.
 * The scope and the breaker carry state from one report to the next, so the order of the calls
 * within a test is part of what it checks.
 */
#include "tcp_worker_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <string>
#include <vector>

#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

// The deadline an hour ahead keeps the configuration current while a test runs; resetting it is
// how one case below makes a failure not count.
std::shared_ptr<Gen2Scope> live_scope() {
  auto scope = std::make_shared<Gen2Scope>(3);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  return scope;
}

// Only the first byte is set, the rest stay zero: enough to stand as a bound endpoint, since these
// tests never send the record anywhere.
std::array<std::uint8_t, 448> record() {
  std::array<std::uint8_t, 448> r{};
  r[0] = 'E';
  return r;
}

TcpWorkerResult failed(std::string text = "relay open failed") {
  return base::fail(ServiceError::message(std::move(text)));
}

// A filled bound_endpoint is what makes a worker count as admitted; endpoint_opened keeps its
// default, so a failure with these slots is one before the stream opened.
TcpWorkerSlots admitted() {
  TcpWorkerSlots slots;
  slots.bound_endpoint = record();
  return slots;
}

// Labels with their codes, in posting order.
std::vector<std::pair<std::string, std::int32_t>> events(const Gen2Scope& scope) {
  std::vector<std::pair<std::string, std::int32_t>> out;
  for (const auto& e : scope.events.snapshot()) out.emplace_back(e.label, e.code);
  return out;
}

using Events = std::vector<std::pair<std::string, std::int32_t>>;

TEST(TcpWorkerTask, TheThirdFailureAfterAdmissionOpensTheBreakerAndStopsTheScope) {
  auto scope = live_scope();
  TcpWorkerBreaker breaker;
  // One instant serves all three reports, so the result does not depend on how fast the test runs.
  const auto now = std::chrono::steady_clock::now();
  report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
  report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
  EXPECT_EQ(events(*scope), (Events{{"tcp_worker_end", 1}, {"tcp_worker_end", 1}}));
  EXPECT_FALSE(scope_stopping(*scope));

  report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
  // The third report posts the breaker and the stop request before its own end event, so the
  // worker's end comes last in the log.
  EXPECT_EQ(events(*scope), (Events{{"tcp_worker_end", 1},
                                    {"tcp_worker_end", 1},
                                    {"tcp_breaker_open", 3},
                                    {"scope_stop_requested", 0},
                                    {"tcp_worker_end", 1}}));
  EXPECT_TRUE(scope_stopping(*scope));
  // The stop is also published on the status channel, with the breaker as origin and tcp_open as
  // the operation that failed.
  auto published = scope->status.subscribe().borrow();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(scope_stop_origin_name(published->origin), "tcp_breaker");
  EXPECT_EQ(published->operation, StopOperation::tcp_open);
  EXPECT_EQ(breaker.consecutive_failures, 3u);
}

TEST(TcpWorkerTask, FailuresThatDoNotCountLeaveTheBreakerAlone) {
  struct Case {
    std::string name;
    std::function<void(Gen2Scope&, TcpWorkerBreaker&)> before;
    TcpWorkerSlots slots;
    TcpWorkerResult result;
    Events posted;
  };
  auto opened = admitted();
  opened.endpoint_opened = true;
  const auto nothing = [](Gen2Scope&, TcpWorkerBreaker&) {};
  // An end without a bound endpoint is posted as tcp_worker_unbound_failure with code 1, even for
  // a success; with one, tcp_worker_end carries 0 for success and 1 for failure. The 403 case uses
  // the opened slots and posts the end event alone, with no tcp_permit_http_refused.
  const std::vector<Case> cases = {
      {"success after admission", nothing, admitted(), {}, {{"tcp_worker_end", 0}}},
      {"failure before admission", nothing, {}, failed(), {{"tcp_worker_unbound_failure", 1}}},
      {"success before admission", nothing, {}, {}, {{"tcp_worker_unbound_failure", 1}}},
      {"failure after the stream opened", nothing, opened, failed(), {{"tcp_worker_end", 1}}},
      {"scope already stopping",
       [](Gen2Scope& s, TcpWorkerBreaker&) { s.stop_signal.send(1); },
       admitted(),
       failed(),
       {{"tcp_worker_end", 1}}},
      {"configuration no longer current",
       [](Gen2Scope& s, TcpWorkerBreaker&) { s.configuration_deadline.reset(); },
       admitted(),
       failed(),
       {{"tcp_worker_end", 1}}},
      {"refused permit before the stream opened",
       nothing,
       opened,
       base::fail(ServiceError::of(EndpointPermitStatus(403))),
       {{"tcp_worker_end", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = live_scope();
    TcpWorkerBreaker breaker;
    // Starting at 2 makes both mistakes visible: a failure wrongly counted would give 3 and open
    // the breaker, a wrong reset would give 0.
    breaker.consecutive_failures = 2;
    c.before(*scope, breaker);
    report_tcp_worker_end(*scope, breaker, c.slots, c.result);
    EXPECT_EQ(events(*scope), c.posted);
    EXPECT_EQ(breaker.consecutive_failures, 2u);
  }
}

TEST(TcpWorkerTask, AnOpenedStreamOrARecentMarkResetsTheCount) {
  // Well after the scope's mark base, so that the marks below lie after it.
  const auto now = std::chrono::steady_clock::now() + 1h;
  {
    // The scope is built after now was taken, so its deadline, an hour past a later clock reading,
    // does not lie before now. Taking now after the scope would put it past the deadline.
    auto scope = live_scope();
    TcpWorkerBreaker breaker;
    report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
    report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
    auto slots = admitted();
    tcp_worker_stream_opened(*scope, slots, breaker);
    // Each report gets fresh slots with endpoint_opened unset, so it is the earlier opening, not
    // these slots, that keeps five failures from counting where three would open the breaker.
    for (int i = 0; i < 5; ++i) report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
    EXPECT_EQ(scope->events.count("tcp_breaker_open"), 0u);
    EXPECT_EQ(breaker.consecutive_failures, 0u);
    EXPECT_EQ(breaker.opened_total, 1u);
    EXPECT_FALSE(scope_stopping(*scope));
  }
  {
    auto scope = live_scope();
    TcpWorkerBreaker breaker;
    breaker.consecutive_failures = 2;
    // 2900 ms is just inside the 3 s window: the failure takes the count from 2 to 0 instead of to
    // 3.
    mark_scope_recent(*scope, now - 2900ms);
    report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
    EXPECT_EQ(breaker.consecutive_failures, 0u);
    // Past 3 s the mark no longer resets the count.
    breaker.consecutive_failures = 1;
    // Exactly 3 s is already outside the window, so the failure counts and 1 becomes 2.
    mark_scope_recent(*scope, now - 3s);
    report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
    EXPECT_EQ(breaker.consecutive_failures, 2u);
    // A mark ahead of now counts as just set.
    mark_scope_recent(*scope, now + 1s);
    report_tcp_worker_end(*scope, breaker, admitted(), failed(), now);
    EXPECT_EQ(breaker.consecutive_failures, 0u);
  }
}

TEST(TcpWorkerTask, ARefusedPermitIsReportedBeforeTheBreakerAndEveryFurtherFailureRepeatsTheStop) {
  auto scope = live_scope();
  TcpWorkerBreaker breaker;
  breaker.consecutive_failures = 2;
  // The status sits under an added context, so the 403 in the event shows that the report finds it
  // inside the error chain.
  const TcpWorkerResult refused =
      base::fail(ServiceError::of(EndpointPermitStatus(403)).context("endpoint permit: refused"));
  report_tcp_worker_end(*scope, breaker, admitted(), refused);
  EXPECT_EQ(events(*scope), (Events{{"tcp_permit_http_refused", 403},
                                    {"tcp_breaker_open", 3},
                                    {"scope_stop_requested", 0},
                                    {"tcp_worker_end", 1}}));
  auto published = scope->status.subscribe().borrow();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(scope_stop_origin_name(published->origin), "tcp_breaker");
  // The scope is stopping now: a further failure is not counted.
  report_tcp_worker_end(*scope, breaker, admitted(), failed());
  EXPECT_EQ(breaker.consecutive_failures, 3u);
  EXPECT_EQ(scope->events.count("tcp_breaker_open"), 1u);
}

// Runs a worker through the whole task: admission, opening, then a failed end. The breaker is
// shared because the worker and the task both use it.
TEST(TcpWorkerTask, TheTaskReportsTheWorkersEndWithTheSlotsItFilled) {
  boost::asio::io_context io;
  auto scope = live_scope();
  auto breaker = std::make_shared<TcpWorkerBreaker>();
  auto worker_scope = scope;
  // The slots are filled during the call itself, before the awaitable is returned; the task must
  // keep them alive and report with the same object.
  TcpWorker worker = [worker_scope, breaker](TcpWorkerSlots& slots) {
    tcp_worker_admitted(*worker_scope, slots, record());
    tcp_worker_stream_opened(*worker_scope, slots, *breaker);
    // The inner lambda captures nothing and takes the result by value, so the coroutine frame owns
    // what it returns after the temporary lambda is gone.
    return [](TcpWorkerResult r) -> boost::asio::awaitable<TcpWorkerResult> {
      co_return r;
    }(failed("relay closed"));
  };
  boost::asio::co_spawn(boost::asio::make_strand(io), tcp_worker_task(scope, breaker, worker),
                        boost::asio::detached);
  // Returns once the task has finished and no work is left, so the events below are complete.
  io.run();
  EXPECT_EQ(events(*scope),
            (Events{{"tcp_native_admission", 0}, {"tcp_endpoint_open", 0}, {"tcp_worker_end", 1}}));
  EXPECT_EQ(breaker->opened_total, 1u);
  const auto snapshot = scope->events.snapshot();
  // The first and the last event carry the same non-empty details, which ties the worker's end to
  // its admission.
  EXPECT_EQ(snapshot.front().details, snapshot.back().details);
  EXPECT_FALSE(snapshot.back().details.empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
