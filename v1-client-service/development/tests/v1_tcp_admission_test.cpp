// Admission of redirected game connections in the development mode: the redirect context's
// reading, and connections carried through the test relay to their destination or refused.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <set>
#include <thread>

#include "support/one_exit_route.hpp"
#include "support/one_exit_routing.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_route_task.hpp"
#include "v1_client_service/v1_tcp_admission.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
// Errors arrive as values instead of exceptions, so closing a socket ends the loops below quietly
// and round_trip can return the error's text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Builds a context with a header in bytes 0 to 7 and a socket address from byte 8. The family is
// stored low byte first and the port high byte first: 443 is 0x01BB, so byte 10 is 0x01 and byte
// 11 is 0xBB. The address starts at 12 for family 2 and at 16 for any other, as in the Windows
// socket address structures. Pass 4 or 16 address bytes to match the family.
std::vector<std::uint8_t> context_for(std::uint16_t family, std::uint16_t port,
                                      std::vector<std::uint8_t> address) {
  std::vector<std::uint8_t> out(kRedirectContextBytes, 0);
  out[0] = 'Q', out[1] = 'V', out[2] = 'G', out[3] = 'P';
  out[4] = 1, out[6] = kRedirectContextBytes;
  out[8] = static_cast<std::uint8_t>(family), out[9] = static_cast<std::uint8_t>(family >> 8);
  out[10] = static_cast<std::uint8_t>(port >> 8), out[11] = static_cast<std::uint8_t>(port);
  std::copy(address.begin(), address.end(), out.begin() + (family == 2 ? 12 : 16));
  return out;
}

// Keys below 2 and keys in use are discarded and drawn again, 16 draws at the most.
TEST(FlowKeys, DrawsPastSmallAndTakenKeysForAtMostSixteenDraws) {
  using Draws = std::vector<std::optional<std::uint64_t>>;
  // Puts n equal draws before the tail, so a case can place a usable key exactly on the sixteenth
  // draw or just behind it.
  const auto repeated = [](std::size_t n, std::uint64_t key, Draws tail) {
    Draws draws(n, key);
    draws.insert(draws.end(), tail.begin(), tail.end());
    return draws;
  };
  struct Case {
    const char* name;
    // An empty entry stands for a failure of the random source.
    Draws draws;
    std::optional<std::uint64_t> expected;
    // The number of draws made. It shows that drawing stops at the first usable key, at the limit
    // and at a failure, which the returned key alone would not.
    std::size_t drawn;
  };
  const Case cases[] = {
      {"a fresh first draw", {9}, 9, 1},
      {"small and taken keys discarded", {0, 1, 5, 6, 9}, 9, 5},
      {"the sixteenth draw fresh", repeated(15, 5, {9}), 9, 16},
      {"sixteen discarded", repeated(16, 1, {9}), std::nullopt, 16},
      {"the source failing", {std::nullopt, 9}, std::nullopt, 1},
  };
  const std::set<std::uint64_t> in_use{5, 6};
  for (const auto& c : cases) {
    std::size_t drawn = 0;
    // For {0, 1, 5, 6, 9}, 0 and 1 are too small, 5 and 6 are in use, and 9 is returned after 5
    // draws. at() throws if more is drawn than a case lists, so a loop that overruns cannot go
    // unnoticed.
    const auto key = draw_flow_key([&] { return c.draws.at(drawn++); },
                                   [&](std::uint64_t k) { return in_use.contains(k); });
    EXPECT_EQ(key, c.expected) << c.name;
    EXPECT_EQ(drawn, c.drawn) << c.name;
  }
}

TEST(RedirectContext, ReadsTheDestinationTheGameAskedFor) {
  auto v4 = decode_redirect_context(context_for(2, 443, {203, 0, 113, 7}));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4.value(), api_types::SocketAddress::ipv4({203, 0, 113, 7}, 443));

  std::vector<std::uint8_t> mapped(16, 0);
  // The two 0xFF bytes after ten zeros mark an IPv4-mapped IPv6 address. It must come back as
  // plain IPv4, so that the same destination has one form whichever family the game's socket used.
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 198, mapped[13] = 51, mapped[14] = 100, mapped[15] = 9;
  auto unmapped = decode_redirect_context(context_for(23, 27015, mapped));
  ASSERT_TRUE(unmapped.ok());
  EXPECT_EQ(unmapped.value(), api_types::SocketAddress::ipv4({198, 51, 100, 9}, 27015));

  std::vector<std::uint8_t> six(16, 0);
  six[0] = 0x20, six[1] = 0x01, six[15] = 5;
  auto v6 = decode_redirect_context(context_for(23, 80, six));
  ASSERT_TRUE(v6.ok());
  // Only the family and port are checked here; the full address is compared in the loop below.
  EXPECT_TRUE(v6->ip.v6);
  EXPECT_EQ(v6->port, 80);

  // The development driver writes an IPv6 destination at 24, the socket address at 8 left empty.
  for (const auto& [address, expected] :
       {std::pair{six, api_types::SocketAddress::ipv6({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 5},
                                                       80)},
        std::pair{mapped, api_types::SocketAddress::ipv4({198, 51, 100, 9}, 80)}}) {
    auto at_24 = context_for(23, 80, address);
    std::copy(at_24.begin() + 8, at_24.begin() + 36, at_24.begin() + 24);
    std::fill(at_24.begin() + 8, at_24.begin() + 24, 0);
    auto read = decode_redirect_context(at_24);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), expected);
  }

  // An IPv4 context has nothing at byte 24, so setting byte 8 to 0 leaves no family in either
  // place.
  const auto good = context_for(2, 443, {203, 0, 113, 7});
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  } cases[] = {
      {"short", [](auto& c) { c.pop_back(); }}, {"long", [](auto& c) { c.push_back(0); }},
      {"tag", [](auto& c) { c[3] = 'X'; }},     {"version", [](auto& c) { c[4] = 2; }},
      {"size", [](auto& c) { c[6] = 51; }},     {"family", [](auto& c) { c[8] = 10; }},
      {"no family at 8 or 24", [](auto& c) { c[8] = 0; }},
  };
  for (const auto& one : cases) {
    // Each case spoils its own copy, so exactly one thing is wrong at a time.
    auto spoilt = good;
    one.spoil(spoilt);
    auto read = decode_redirect_context(spoilt);
    ASSERT_FALSE(read.ok()) << one.what;
    EXPECT_EQ(read.error(), kErrorInvalidData) << one.what;
  }
}

// A complete route over a test relay, with io run by one thread of its own. The coroutines work on
// flows, diagnostics and the route set from the strand, while the test body reads them from the
// main thread. That works because on_strand blocks until the coroutine has finished.
struct Admission : ::testing::Test {
  testing::TestRelay relay;
  dp::TicketClock clock;
  asio::io_context io;
  // Must be declared before the thread: without pending work io.run() would return at once and
  // nothing posted later would run.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  // Port 0 lets the system pick a free port, which the tests read back through local_endpoint().
  tcp::acceptor echo{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::acceptor listener{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // Starts running before the members below it exist. Nothing may therefore be posted that uses
  // them until the constructor body is reached.
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<dp::RouteSet> route_set;
  std::shared_ptr<dp::RouteSetTasks> tasks;
  V1TcpFlows flows;
  api_types::V1ServiceDiagnostics diagnostics;
  std::shared_ptr<TcpFlowOutcomes> outcomes = std::make_shared<TcpFlowOutcomes>();
  base::TaskGroup deferred;
  FlowKeySource keys = system_flow_keys();

  Admission() {
    asio::co_spawn(io, echo_loop(), asio::detached);
    auto [request, made] = testing_support::one_exit_route(relay);
    route_set = std::move(made);
    tasks = std::make_shared<dp::RouteSetTasks>(io.get_executor());
    // Waits for the start to finish, so a test body begins with the route set already started. The
    // relay's own CA is the root passed in.
    auto started = on_strand(start_v1_route_set(route_set, tasks, request, clock, {relay.ca_der()},
                                                V1StartEnvironment{}));
    EXPECT_TRUE(started.ok()) << started.error().message;
  }
  ~Admission() override {
    // The order matters: deferred work is cancelled and awaited before the route set it may use is
    // stopped, and both need the io thread still running.
    on_strand([](Admission& self) -> asio::awaitable<int> {
      self.deferred.cancel_all();
      co_await self.deferred.wait_empty();
      auto owned_set = self.route_set;
      auto owned_tasks = self.tasks;
      co_await dp::stop_route_set(std::move(owned_set), std::move(owned_tasks));
      co_return 0;
    }(*this));
    // Closed on the io thread because echo_loop waits on the acceptor there. The close makes that
    // wait complete with an error, which ends the loop.
    asio::post(io, [this] {
      echo.close();
      listener.close();
    });
    // Only now may io run out of work; with the guard still held, join() would wait forever.
    guard.reset();
    thread.join();
  }

  // Call this from the test thread only. The io thread would block in get() and could never run
  // the task it waits for. An exception from the task is rethrown here.
  template <class T>
  T on_strand(asio::awaitable<T> task) {
    return asio::co_spawn(strand, std::move(task), asio::use_future).get();
  }

  asio::awaitable<void> echo_loop() {
    for (;;) {
      auto [error, socket] = co_await echo.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(io, echo_back(std::move(socket)), asio::detached);
    }
  }
  // The coroutine owns the socket, so returning on any error also closes the connection.
  static asio::awaitable<void> echo_back(tcp::socket socket) {
    std::vector<char> buffer(4096);
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (error) co_return;
      auto [write_error, m] =
          co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
      if (write_error) co_return;
    }
  }

  // The game's end of a connection, and the end the route admits.
  std::pair<tcp::socket, tcp::socket> game_connection() {
    // One thread can do both ends: connect() completes against the listener's backlog before
    // accept() is called.
    tcp::socket game(io);
    game.connect(listener.local_endpoint());
    return {std::move(game), listener.accept()};
  }
  // Returns once the admission is decided, not when the flow ends, so counters can be checked
  // right after it. The query may be passed by reference because the call blocks for as long as
  // the coroutine uses it.
  void admit(tcp::socket accepted, const RedirectContextQuery& query) {
    on_strand([](Admission& self, tcp::socket socket,
                 const RedirectContextQuery& q) -> asio::awaitable<int> {
      V1AdmissionInputs inputs{self.flows, self.route_set, self.diagnostics, q,
                               self.keys,  self.outcomes,  self.deferred};
      co_await admit_redirected_tcp_connection(std::move(socket), std::move(inputs));
      co_return 0;
    }(*this, std::move(accepted), query));
  }
  RedirectContextQuery query_naming(std::uint16_t port) {
    auto context = context_for(2, port, {127, 0, 0, 1});
    return [context](tcp::socket&) -> base::Result<std::vector<std::uint8_t>, std::uint32_t> {
      return context;
    };
  }
  // What comes back for `text`, or the read's error text.
  std::string round_trip(tcp::socket& game, const std::string& text) {
    return on_strand([](tcp::socket& socket, std::string out) -> asio::awaitable<std::string> {
      auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
      if (write_error) co_return write_error.message();
      // The read completes only when as many bytes have come back as were sent, so a short answer
      // ends in an error or the time limit.
      std::string back(out.size(), '\0');
      asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
      // The first to finish cancels the other. As errors are plain values here, a failed read also
      // counts as finished and is reported at once; index 1 means that the timer won.
      auto raced = co_await (asio::async_read(socket, asio::buffer(back), kTuple) ||
                             limit.async_wait(kTuple));
      if (raced.index() == 1) co_return std::string("timed out");
      if (auto [error, m] = std::get<0>(raced); error) co_return error.message();
      co_return back;
    }(game, text));
  }
};

TEST_F(Admission, ARedirectedConnectionIsCarriedThroughTheRelayToItsDestination) {
  auto [game, accepted] = game_connection();
  admit(std::move(accepted), query_naming(echo.local_endpoint().port()));
  EXPECT_EQ(diagnostics.tcp_flows_opened, 1u);
  EXPECT_EQ(diagnostics.tcp_flows_rejected, 0u);
  EXPECT_EQ(flows.live.size(), 1u);
  EXPECT_EQ(flows.seen_destinations.size(), 1u);
  EXPECT_EQ(round_trip(game, "through the development route"), "through the development route");
  // The echoed text alone would also come back over a direct connection; the relay's own counter
  // shows that the flow went through it.
  EXPECT_EQ(relay.counters().flows_opened, 1u);
}

TEST_F(Admission, RefusalsCloseTheConnectionAndAreCounted) {
  const auto echo_port = echo.local_endpoint().port();
  auto bad_tag = context_for(2, echo_port, {127, 0, 0, 1});
  bad_tag[0] = 'X';
  struct Case {
    const char* what;
    RedirectContextQuery query;
    // Entries placed in flows.live before the attempt; they are bare keys with no connections
    // behind them.
    std::size_t live_before = 0;
  } cases[] = {
      {"not redirected", system_redirect_context_query()},
      {"malformed context",
       [bad_tag](tcp::socket&) -> base::Result<std::vector<std::uint8_t>, std::uint32_t> {
         return bad_tag;
       }},
      {"port 0", query_naming(0)},
      {"256 live flows", query_naming(echo_port), kMaxLiveTcpFlows},
  };
  std::uint64_t rejected = 0;
  for (auto& one : cases) {
    flows.live.clear();
    for (std::uint64_t k = 0; k < one.live_before; ++k) flows.live.insert(100 + k);
    auto [game, accepted] = game_connection();
    admit(std::move(accepted), one.query);
    // The cases share one fixture, so the count goes on from case to case, 1 to 4, and each
    // refusal must add exactly one.
    EXPECT_EQ(diagnostics.tcp_flows_rejected, ++rejected) << one.what;
    EXPECT_EQ(diagnostics.tcp_flows_opened, 0u) << one.what;
    // A refused connection must neither leave a key behind nor remove another flow's.
    EXPECT_EQ(flows.live.size(), one.live_before) << one.what;
    char byte = 0;
    boost::system::error_code error;
    // A blocking read, which ends because the refused socket is closed. The expected end of file
    // means an orderly close, not a reset.
    game.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof) << one.what;
  }
  // One live flow fewer, and the connection is admitted.
  flows.live.clear();
  // Inserts one key fewer than the limit. The connection takes the last place, which shows that
  // the limit itself can be reached and only going beyond it is refused.
  for (std::uint64_t k = 0; k + 1 < kMaxLiveTcpFlows; ++k) flows.live.insert(100 + k);
  auto [game, accepted] = game_connection();
  admit(std::move(accepted), query_naming(echo_port));
  EXPECT_EQ(diagnostics.tcp_flows_opened, 1u);
  EXPECT_EQ(flows.live.size(), kMaxLiveTcpFlows);
}

// A route set whose only exit group is not ready: the wait for a destination's route.
TEST(DestinationRoute, WaitsForTheExitWithinItsLimitAndRecordsOnlyACarriedFlow) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto strand = asio::make_strand(io);
  // Gives the exit group a session handle to become ready with; the steps in this test do not open
  // anything through it.
  auto made = dp::RelaySession::make(io.get_executor(), dp::RelaySessionConfig{},
                                     dp::SessionApplication{"test-game", {}}, std::nullopt);
  const auto make_route_set = [] {
    dp::RouteSetConfig config;
    config.routing = std::make_unique<testing_support::OneExit>("later");
    return dp::create_route_set(std::move(config));
  };
  const auto destination = api_types::SocketAddress::ipv4({203, 0, 113, 9}, 27015);
  // Runs one wait for flow 77 on the strand and blocks until it ends. The step counts its calls
  // and succeeds or fails as told, so the waiting is tested apart from opening a flow.
  const auto wait = [&](std::shared_ptr<dp::RouteSet> route_set, bool step_succeeds,
                        std::chrono::milliseconds limit, int& steps) {
    RouteFlowStep step =
        [&steps, step_succeeds](const dp::ExitAssignment&) -> asio::awaitable<base::Status> {
      ++steps;
      if (!step_succeeds) co_return base::fail("open refused");
      co_return base::Status{};
    };
    return asio::co_spawn(strand, await_destination_route(route_set, destination, 77, step, limit),
                          asio::use_future)
        .get();
  };
  const auto make_ready_later = [&](std::shared_ptr<dp::RouteSet> route_set) {
    // The handler holds the timer's own pointer. Without it the timer would be destroyed when this
    // function returns, and its wait cancelled.
    auto timer = std::make_shared<asio::steady_timer>(strand, 100ms);
    timer->async_wait([timer, route_set, &made, &io](boost::system::error_code) {
      {
        // The inner block releases the lock before the watchers are notified, so one that wakes
        // can take it.
        auto locked = route_set->lock();
        dp::set_group_ready(locked.state, "later",
                            std::make_shared<dp::RelayExitSession>(made.handle, io.get_executor()),
                            std::nullopt, std::nullopt, route_set->clock->now());
      }
      route_set->notify_watchers();
    });
  };

  auto never = make_route_set();
  int steps = 0;
  auto late = wait(never, true, 300ms, steps);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, kRouteNotReadyInTime);
  // The step needs an exit, so a wait that runs out must not have called it.
  EXPECT_EQ(steps, 0);
  {
    auto locked = never->lock();
    // The one flow appears in all three counters: it was held, its hold expired, and it was
    // therefore refused.
    EXPECT_EQ(locked->counters.held_flows, 1u);
    EXPECT_EQ(locked->counters.tcp_hold_expired, 1u);
    EXPECT_EQ(locked->counters.refused_flows, 1u);
  }

  auto ready = make_route_set();
  make_ready_later(ready);
  EXPECT_TRUE(wait(ready, true, 5s, steps).ok());
  // steps was still 0 after the first wait, so 1 means a single call for this flow.
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(ready->lock()->flows.contains(77));
  EXPECT_EQ(ready->lock()->counters.tcp_hold_expired, 0u);

  auto failing = make_route_set();
  make_ready_later(failing);
  auto refused = wait(failing, false, 5s, steps);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "open refused");
  // The exit was ready and the step ran, but its failure must leave no record of flow 77. The
  // error returned is the step's own text, not the time-limit one.
  EXPECT_FALSE(failing->lock()->flows.contains(77));

  // The thread has to end before io and made leave scope, since handlers refer to both.
  guard.reset();
  thread.join();
}

}  // namespace
}  // namespace quorvan::v1_client_service
