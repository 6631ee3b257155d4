/*
 * Runs the background work of a route set on an io_context that the test's own thread drives: the
 * upkeep ticker, direct probes, and the stop that shuts sessions down. Nothing advances until the
 * test runs the context, so the state between two steps can be checked without races. The sessions
 * have a path without a network behind it, and their command loop runs only in the tests that
 * spawn run_session.
 */
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "route_set_fixture.hpp"
#include "testing/required.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace fx = quorvan::v1_data_plane::testing;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A path with no connection behind it: start returns no writer task, so a session can hold and
// describe the path while nothing is sent.
struct QuietTransport final : PathTransport {
  base::Result<api_types::IpAddress> local_address() override {
    return api_types::IpAddress::ipv4({10, 0, 0, 2});
  }
  std::optional<RelayWriterTask> start(std::uint64_t, std::shared_ptr<FrameQueue>,
                                       std::shared_ptr<SessionQueue>,
                                       base::TaskGroup&) override {
    return std::nullopt;
  }
  void stop() override {}
};

// Runs `task` on `io` (on this thread) until it has finished; false if it has not within 10 s
// (a guard against a hang, not a measure).
template <class Task>
bool run_to_end(asio::io_context& io, Task task) {
  bool done = false;
  // A context that has run out of work counts as stopped and would return at once from the next
  // run call; restarting it lets one test call this several times.
  io.restart();
  // A task that ended by throwing counts as finished too, so the callers check its effects for
  // themselves.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { done = true; });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The condition does the work, one handler at a time. A result of 0 means that no handler ran
  // within 5 s or that no work is left, and ends the wait early.
  while (!done && std::chrono::steady_clock::now() < until && io.run_one_for(5s) > 0) {
  }
  return done;
}

// Builds a session by calling its functions directly, which needs its loop not to be running yet.
// The path is attached first, since activation takes the id that attaching returns, and the status
// is published last, so that the handle's snapshots show the path as primary.
RelaySession::Made session_with_primary(asio::any_io_executor executor) {
  auto made = RelaySession::make(executor, RelaySessionConfig{}, SessionApplication{}, "group");
  PathDescription description;
  description.claims.session_id = "ticket-a";
  description.claims.path = {"ingress-1", "exit-1"};
  auto id = attach_session_path(*made.session, std::make_shared<QuietTransport>(), description,
                                false, 0);
  quorvan::testing::required(id);
  EXPECT_TRUE(
      queue_path_activation(*made.session, *id, "initial path", ActivationReason::recovery).ok());
  publish_session_status(*made.session);
  return made;
}

TEST(RelayExitSession, ShowsTheSessionToTheRouteSet) {
  asio::io_context io;
  auto made = session_with_primary(io.get_executor());
  RelayExitSession exit(made.handle, io.get_executor());
  EXPECT_EQ(exit.session_text(), "ticket-a");
  EXPECT_FALSE(exit.command_channel_closed());
  const auto status = exit.snapshot_session_status();
  // A primary with no standby beside it reads as unprotected, and its activation is generation 1.
  EXPECT_EQ(status.state, "unprotected");
  EXPECT_EQ(status.generation, 1u);
  EXPECT_FALSE(status.ended);
  ASSERT_EQ(status.paths.size(), 1u);
  EXPECT_EQ(status.paths[0].role, "primary");
  EXPECT_EQ(status.paths[0].relay_ids, (std::vector<std::string>{"ingress-1", "exit-1"}));

  ASSERT_TRUE(exit.try_send_preferences_changed(true));
  bool requested = false;
  // No loop is running to take the command, so it is still in the queue for the test to receive.
  ASSERT_TRUE(made.session->queue->channel->try_receive(
      [&](boost::system::error_code, SessionCommand command) {
        auto* set = std::get_if<SetOptimizeRequested>(&command);
        requested = set && set->requested;
      }));
  EXPECT_TRUE(requested);
}

TEST(RouteSetTicker, RunsAtOnceAndEndsWithTheRouteSet) {
  asio::io_context io;
  fx::RouteSetFixture fixture;
  auto session = fixture.ready_group("eu");
  // Something for the upkeep to find: a ready group whose session has closed must become lost.
  session->closed = true;
  bool ended = false;
  asio::co_spawn(io, run_route_set_ticker(fixture.route_set), [&](std::exception_ptr) { ended = true; });
  io.run_one();  // the first upkeep, before any wait
  EXPECT_TRUE(fixture.route_set->lock()->groups.at("eu").lost());
  // The ticker must not keep the route set alive: with the last owner gone, it finds nothing at
  // its next wake and ends.
  fixture.route_set.reset();
  while (!ended && io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(ended);
}

// A silent destination: the one-hour wait far outlasts the 50 ms limit. When the wait is cancelled
// it yields an error code instead of throwing, and the coroutine ends with no value.
asio::awaitable<std::optional<float>> never_answers(api_types::IpAddress, RouteDuration) {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(kTuple);
  co_return std::nullopt;
}
asio::awaitable<std::optional<float>> answers_12_5(api_types::IpAddress, RouteDuration) {
  co_return 12.5f;
}

TEST(DirectProbeTask, RecordsAnAnswerAndEndsAtTheLimitWithout) {
  asio::io_context io;
  fx::RouteSetFixture fixture;
  const auto destination = fx::ip("203.0.113.7");
  // The destination is marked as in flight before the probe starts; the task must clear the mark
  // both when it times out and when it records an answer.
  fixture.route_set->lock()->probes_in_flight.insert(destination);
  ASSERT_TRUE(run_to_end(io, probe_destination_directly(fixture.route_set, never_answers,
                                                        destination, 50ms)));
  EXPECT_TRUE(fixture.routing->measurements.empty());
  EXPECT_EQ(fixture.route_set->lock()->probes_in_flight.count(destination), 0u);

  fixture.route_set->lock()->probes_in_flight.insert(destination);
  ASSERT_TRUE(run_to_end(io, probe_destination_directly(fixture.route_set, answers_12_5,
                                                        destination, 50ms)));
  EXPECT_EQ(fixture.routing->measurements, (std::vector<double>{12.5}));
  EXPECT_EQ(fixture.route_set->lock()->probes_in_flight.count(destination), 0u);

  // A route set dropped meanwhile keeps nothing alive and records nothing.
  std::weak_ptr<RouteSet> weak = fixture.route_set;
  fixture.route_set.reset();
  EXPECT_TRUE(run_to_end(io, probe_destination_directly(weak, answers_12_5, destination, 50ms)));
}

TEST(StopRouteSet, ShutsDownEverySessionOfItsGroups) {
  asio::io_context io;
  fx::RouteSetFixture fixture;
  auto strand = asio::make_strand(io);
  auto made = session_with_primary(strand);
  // The loop takes over the session itself, so the checks after the stop go through this handle.
  auto handle = made.handle;
  asio::co_spawn(strand, run_session(std::move(made.session)), asio::detached);
  {
    // The lock ends with this block, before stop_route_set changes the same state on this thread.
    auto locked = fixture.route_set->lock();
    // The group is requested before it is made ready with the session, which gives the stop a
    // session to shut down.
    request_exit_group(locked.state, "eu", std::nullopt, fixture.now(), GroupTrigger::destination,
                       *fixture.clock);
    set_group_ready(locked.state, "eu", std::make_shared<RelayExitSession>(handle, strand),
                    "group", "eu-route", fixture.now());
  }
  ASSERT_TRUE(run_to_end(io, stop_route_set(fixture.route_set)));
  EXPECT_FALSE(handle.check_relay_session_open());
  EXPECT_EQ(handle.snapshot_session_status().recovery_state, "stopped");
  auto locked = fixture.route_set->lock();
  EXPECT_TRUE(locked->stopped);
  EXPECT_TRUE(locked->groups.empty());
}

TEST(RouteSetTasks, StopCancelsTheUpkeepAndAwaitsTheSessionStops) {
  asio::io_context io;
  fx::RouteSetFixture fixture;
  auto strand = asio::make_strand(io);
  auto made = session_with_primary(strand);
  auto handle = made.handle;
  asio::co_spawn(strand, run_session(std::move(made.session)), asio::detached);
  auto tasks = std::make_shared<RouteSetTasks>(io.get_executor());
  tasks->start_ticker(fixture.route_set);
  // With an hour as its limit and no answer coming, this probe can end within the 10 s of
  // run_to_end only by being cancelled.
  tasks->start_direct_probe(fixture.route_set, never_answers, fx::ip("203.0.113.7"),
                            std::chrono::hours(1));
  RelayExitSession exit(handle, strand, tasks);
  // The session is put in no group here, so its shutdown comes from this call alone; the stop has
  // to let it finish, not cancel it like the upkeep.
  exit.close_in_background();  // its caller does not wait
  // The ticker, the probe and the close; the context has not run yet, so none of them can have
  // ended.
  EXPECT_EQ(tasks->running(), 3u);
  ASSERT_TRUE(run_to_end(io, stop_route_set(fixture.route_set, tasks)));
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_FALSE(handle.check_relay_session_open());
  EXPECT_EQ(handle.snapshot_session_status().recovery_state, "stopped");
}

}  // namespace
}  // namespace quorvan::v1_data_plane
