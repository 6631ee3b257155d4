/*
 * Exercises a pool that opens relay connections ahead of use and hands each out once to an equal
 * key. The tests drive it by hand: prepare starts the work, settle runs the event loop until the
 * work is done, and take asks for the result. Time is a plain member that the pool reads through a
 * callback, so ageing needs no waiting.
 */
#include "v1_data_plane/configuration/prepared.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/fixtures/test_relay.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace asio = boost::asio;

struct Prepared : ::testing::Test {
  testing::TestRelay relay;
  asio::io_context io;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} +
                                              std::chrono::hours(1);
  // Must stay below the relay, the loop and the clock, because members are initialised in order
  // and make_pool uses those above.
  std::unique_ptr<PreparedConnections> pool = make_pool();

  std::unique_ptr<PreparedConnections> make_pool() {
    std::vector<api_types::Bytes> roots;
    roots.push_back(relay.ca_der());
    return std::make_unique<PreparedConnections>(io.get_executor(), std::move(roots),
                                                 RelayConnectionLimits{}, [this] { return now; });
  }
  PreparedKey key(std::string name = testing::TestRelay::kTlsName) const {
    return {std::move(name), SystemRouting{},
            *api_types::parse_socket_address(relay.ingress_address())};
  }
  // Lets every started preparation finish.
  void settle() {
    io.run();
    // Once run has returned for lack of work, the loop stays stopped, and a second run would
    // return at once without this.
    io.restart();
  }
};

TEST_F(Prepared, AReadyConnectionGoesOnlyToAnEqualKeyAndCarriesAHello) {
  ASSERT_TRUE(pool->prepare(key()));
  EXPECT_FALSE(pool->prepare(key()));   // pending
  EXPECT_EQ(pool->take(key()), nullptr);  // still pending
  settle();
  EXPECT_FALSE(pool->prepare(key()));  // ready
  // The next three keys each differ from the prepared one in a single part: port, name or source
  // address. None may receive the connection, and the refusals leave it in the pool.
  auto other_port = key();
  other_port.ingress.port = static_cast<std::uint16_t>(other_port.ingress.port + 1);
  EXPECT_EQ(pool->take(other_port), nullptr);
  EXPECT_EQ(pool->take(key("RELAY.quorvan.test")), nullptr);
  EXPECT_EQ(pool->take(PreparedKey{testing::TestRelay::kTlsName,
                                   FixedSourceAddress{*api_types::parse_ip_address("127.0.0.1")},
                                   key().ingress}),
            nullptr);
  auto connection = pool->take(key());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(pool->size(), 0u);

  TicketClock clock;
  std::optional<base::Status> hello;
  auto send = [&]() -> asio::awaitable<void> {
    auto ticket = relay.sign(testing::test_route_claims());
    hello = co_await send_relay_hello(connection->stream, ticket, clock);
  };
  asio::co_spawn(io, send(), asio::detached);
  // The coroutine refers to locals of this test, so it has to finish before they go out of scope.
  settle();
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(hello->ok());
  EXPECT_EQ(relay.counters().hellos_accepted, 1u);
}

// At 2900 ms the connection is still handed out; at exactly 3000 ms it is not, and it is counted
// as expired instead of used.
TEST_F(Prepared, AConnectionIsHandedOutUntilItIsThreeSecondsOld) {
  ASSERT_TRUE(pool->prepare(key()));
  settle();
  now += std::chrono::milliseconds(2900);
  EXPECT_NE(pool->take(key()), nullptr);

  ASSERT_TRUE(pool->prepare(key()));
  settle();
  now += std::chrono::milliseconds(3000);
  EXPECT_EQ(pool->take(key()), nullptr);
  EXPECT_EQ(pool->size(), 0u);
  const auto counted = pool->counters();
  EXPECT_EQ(counted.opened, 2u);
  EXPECT_EQ(counted.used, 1u);
  EXPECT_EQ(counted.expired, 1u);
  ASSERT_TRUE(pool->prepare(key()));  // the swept key may be prepared again
}

// Pending entries count towards the limit, so a fifth key is refused before a single handshake has
// run.
TEST_F(Prepared, AtMostFourEntriesAndFailuresLeaveNoTrace) {
  for (const char* name : {"a.test", "b.test", "c.test", "d.test"}) EXPECT_TRUE(pool->prepare(key(name)));
  EXPECT_FALSE(pool->prepare(key()));
  settle();  // the wrong names fail their handshakes and leave
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->counters().opened, 0u) << "a failed preparation opened nothing";
  EXPECT_TRUE(pool->prepare(key()));
  settle();
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(Prepared, ClearAbortsPendingWorkAndALateCompletionFillsNothing) {
  ASSERT_TRUE(pool->prepare(key()));
  pool->clear();
  EXPECT_EQ(pool->size(), 0u);
  // Uses the same key before the loop has run, so the aborted attempt completes while the new one
  // is pending. One entry, and an empty second take, show that the old completion added nothing.
  ASSERT_TRUE(pool->prepare(key()));
  settle();
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_NE(pool->take(key()), nullptr);
  EXPECT_EQ(pool->take(key()), nullptr);
}

// The relay saw one connection but no hello, so the unfinished preparation was dropped without
// being used.
TEST_F(Prepared, ReleasingThePoolWhilePendingLeaksNothing) {
  ASSERT_TRUE(pool->prepare(key()));
  pool.reset();
  settle();  // the task completes, finds no pool and closes its stream
  EXPECT_EQ(relay.counters().connections, 1u);
  EXPECT_EQ(relay.counters().hellos_accepted, 0u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
