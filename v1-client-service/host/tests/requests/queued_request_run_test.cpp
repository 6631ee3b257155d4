/*
 * Runs one queued principal request at a time on a private io_context and checks how it ends and
 * how often its processing was started. A table row fixes the request kind, the deadline's offset,
 * whether the requester is gone, how long processing takes and when the stop flag rises. run()
 * builds the request from that row, drives the context until no work is left and condenses the
 * outcome into a Run.
 */
#include "queued_request_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
using namespace std::chrono_literals;

// Processing that answers after `delay`.
QueuedRequestProcessing answering_after(Clock::duration delay, int& started) {
  return [delay, &started]() -> asio::awaitable<QueuedRequestResult> {
    ++started;
    // The delay is a parameter because a coroutine copies its parameters into its own frame; a
    // capture would stay in this temporary closure, which is gone before the timer fires.
    return [](Clock::duration d) -> asio::awaitable<QueuedRequestResult> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::use_awaitable);
      co_return HostAcknowledgement{};
    }(delay);
  };
}

struct Run {
  std::string outcome;  // "stopped", "answered" or the error text
  int started = 0;
};

Run run(bool credentials, Clock::duration deadline_in, bool requester_gone,
        Clock::duration processing, std::optional<Clock::duration> stop_after) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [reply, receiver] = OneShot<HostAcknowledgement>::make();
  std::optional<OneShot<HostAcknowledgement>::Receiver> kept(std::move(receiver));
  // Destroying the receiver is what makes the requester gone; otherwise `kept` holds it until
  // run() returns.
  if (requester_gone) kept.reset();
  at::V1Gen2ClientRequest command;
  if (credentials) {
    command.request.value = at::V1Gen2CredentialsRequest{};
  } else {
    command.request.value = at::V1Gen2Direct{};
  }
  PrincipalRequest request{{}, command, std::move(reply), Clock::now() + deadline_in};
  StopFlag::Sender stop(false);
  // Raised before the spawn, so the run finds the flag up at its first look instead of racing a 0
  // ms timer.
  if (stop_after && *stop_after == Clock::duration::zero()) stop.send(true);
  asio::steady_timer stopper(strand, stop_after.value_or(1h));
  // Without a stop time no wait is started, so the 1h fallback expiry cannot hold up io.run().
  if (stop_after) stopper.async_wait([&](boost::system::error_code) { stop.send(true); });
  Run out;
  asio::co_spawn(strand,
                 run_queued_principal_request(request, stop.subscribe(),
                                              answering_after(processing, out.started)),
                 [&](std::exception_ptr e, QueuedRequestOutcome outcome) {
                   if (e) std::rethrow_exception(e);
                   stopper.cancel();
                   if (std::holds_alternative<QueuedRequestStopped>(outcome)) {
                     out.outcome = "stopped";
                   } else if (auto& r = std::get<QueuedRequestResult>(outcome); r) {
                     out.outcome = "answered";
                   } else {
                     out.outcome = r.error().display();
                   }
                 });
  // Returns once no work is pending, so rows with 1h of processing end promptly only if the run
  // gives up the processing's timer.
  io.run();
  return out;
}

TEST(QueuedRequestRun, EachCommandIsRunOrRefusedByItsKindDeadlineRequesterAndTheStopFlag) {
  struct Case {
    std::string name;
    bool credentials;
    Clock::duration deadline_in;
    bool requester_gone;
    Clock::duration processing;
    std::optional<Clock::duration> stop_after;
    std::string outcome;
    int started;
  };
  // The deadline cuts short running credentials (50ms against 1h), while another command, once
  // started, is answered even after it (100ms of processing against 20ms).
  const std::vector<Case> cases = {
      {"stop already raised", true, 10s, false, 0ms, Clock::duration::zero(), "stopped", 0},
      {"credentials answered", true, 10s, false, 1ms, std::nullopt, "answered", 1},
      {"credentials at their deadline", true, 0ms, false, 0ms, std::nullopt,
       "credential handoff deadline", 0},
      {"credentials requester gone", true, 10s, true, 0ms, std::nullopt,
       "credential requester disconnected", 0},
      {"credentials still running at the deadline", true, 50ms, false, 1h, std::nullopt,
       "credential handoff deadline", 1},
      {"other command past its deadline", false, -1ms, false, 0ms, std::nullopt,
       "requester abandoned queued request", 0},
      {"other command whose requester is gone", false, 10s, true, 0ms, std::nullopt,
       "requester abandoned queued request", 0},
      {"other command runs past its deadline", false, 20ms, false, 100ms, std::nullopt, "answered",
       1},
      {"stop raised while processing", false, 10s, false, 1h, 30ms, "stopped", 1},
      {"stop raised while credentials run", true, 10s, false, 1h, 30ms, "stopped", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.credentials, c.deadline_in, c.requester_gone, c.processing, c.stop_after);
    EXPECT_EQ(out.outcome, c.outcome);
    // The count tells a refusal before the start from a cut during the run, which can share one
    // error text.
    EXPECT_EQ(out.started, c.started);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
