// The development route's datagram path: a captured datagram carried through the test relay to
// a UDP destination and its reply made into the driver's injection record; the replies that may
// not be injected; the bounded queue of datagrams waiting for their exit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "base/little_endian.hpp"
#include "support/one_exit_route.hpp"
#include "support/one_exit_routing.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_client_service/v1_datagram_path.hpp"
#include "v1_client_service/v1_dev_driver.hpp"
#include "v1_route_task.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A captured datagram record as the development driver writes it, to 127.0.0.1:`port`.
Bytes capture(std::uint16_t port, std::size_t payload_size, std::uint8_t fill = 0x5A) {
  Bytes record(kV1RecordHeaderBytes + payload_size, 0);
  auto* r = record.data();
  base::store_le<std::uint32_t>(r, 0x00540004);
  base::store_le<std::uint32_t>(r + 4, static_cast<std::uint32_t>(record.size()));
  r[8] = 4;
  base::store_le<std::uint32_t>(r + 12, 4242);
  base::store_le<std::uint64_t>(r + 16, 0x1111'2222'3333'4444);
  base::store_le<std::uint64_t>(r + 24, 0x5555);
  base::store_le<std::uint32_t>(r + 32, 1);
  base::store_le<std::uint32_t>(r + 36, 7);
  base::store_le<std::uint16_t>(r + 44, 40'000);
  base::store_le<std::uint16_t>(r + 46, port);
  r[48] = 127, r[51] = 1;
  r[64] = 127, r[67] = 1;
  base::store_le<std::uint32_t>(r + 80, static_cast<std::uint32_t>(payload_size));
  std::fill(record.begin() + kV1RecordHeaderBytes, record.end(), fill);
  return record;
}

struct DatagramPath : ::testing::Test {
  testing::TestRelay relay;
  dp::TicketClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  udp::socket echo{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<dp::RouteSet> route_set;
  std::shared_ptr<dp::RouteSetTasks> tasks;
  std::shared_ptr<V1SessionDatagrams> received = std::make_shared<V1SessionDatagrams>();
  V1TcpFlows tcp;
  V1DatagramPath path;

  DatagramPath() {
    asio::co_spawn(io, echo_loop(), asio::detached);
    auto [request, made] = testing_support::one_exit_route(relay);
    route_set = std::move(made);
    tasks = std::make_shared<dp::RouteSetTasks>(io.get_executor());
    auto started =
        asio::co_spawn(strand,
                       start_v1_route_set(route_set, tasks, request, clock, {relay.ca_der()},
                                          V1StartEnvironment{}, received),
                       asio::use_future)
            .get();
    EXPECT_TRUE(started.ok()) << started.error().message;
    path.keys = system_flow_keys();
    path.tcp = &tcp;
  }
  ~DatagramPath() override {
    asio::co_spawn(strand, dp::stop_route_set(route_set, tasks), asio::use_future).get();
    asio::post(io, [this] { echo.close(); });
    guard.reset();
    thread.join();
  }

  asio::awaitable<void> echo_loop() {
    std::vector<std::uint8_t> buffer(70'000);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code error;
      const auto n = co_await echo.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      co_await echo.async_send_to(asio::buffer(buffer.data(), n), from,
                                  asio::redirect_error(asio::use_awaitable, error));
    }
  }

  // The first datagram the relay delivers, within 10 s.
  std::optional<std::pair<dp::ExitSessionHandle, dp::ReceivedDatagram>> next_reply() {
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      auto taken = received->take(1);
      if (!taken.empty()) return std::move(taken.front());
      received->waker->wait_until(std::chrono::steady_clock::now() + 50ms);
      received->waker->take();
    }
    return std::nullopt;
  }
};

TEST_F(DatagramPath, ACapturedDatagramIsCarriedAndItsReplyInjectedWithTheCapturesIdentity) {
  const auto port = echo.local_endpoint().port();
  const Bytes record = capture(port, 5, 0x41);
  handle_v1_captured_datagram(record, *route_set, path);
  EXPECT_EQ(path.counters.sent, 1u);
  EXPECT_EQ(path.counters.sent_bytes, 5u);
  EXPECT_EQ(path.counters.dropped, 0u);
  EXPECT_EQ(path.flows.size(), 1u);
  EXPECT_EQ(tcp.udp_keys.size(), 1u);  // a TCP flow can never draw the same key

  auto reply = next_reply();
  ASSERT_TRUE(reply) << "no reply through the relay";
  const auto& [session, datagram] = *reply;
  EXPECT_EQ(datagram.payload, Bytes(5, 0x41));
  std::vector<Bytes> injected;
  auto failure = inject_v1_udp_reply(datagram, session.get(), path, *route_set,
                                     [&](std::span<const std::uint8_t> r) {
                                       injected.emplace_back(r.begin(), r.end());
                                       return 0u;
                                     });
  EXPECT_FALSE(failure);
  ASSERT_EQ(injected.size(), 1u);
  const Bytes& out = injected.front();
  ASSERT_EQ(out.size(), kV1RecordHeaderBytes + 5);
  EXPECT_EQ(base::load_le<std::uint32_t>(out.data()), 0x00540004u);
  EXPECT_EQ(base::load_le<std::uint32_t>(out.data() + 4), kV1RecordHeaderBytes + 5);
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 80),
            Bytes(record.begin() + 8, record.begin() + 80));
  EXPECT_EQ(base::load_le<std::uint32_t>(out.data() + 80), 5u);
  EXPECT_EQ(Bytes(out.begin() + 84, out.end()), Bytes(5, 0x41));
  EXPECT_EQ(path.counters.replies_injected, 1u);

  // A second datagram of the same socket and destination goes on the same flow.
  handle_v1_captured_datagram(capture(port, 3), *route_set, path);
  EXPECT_EQ(path.counters.sent, 2u);
  EXPECT_EQ(path.flows.size(), 1u);

  // What may not be injected: another flow id, another source, another session, too large; the
  // largest datagram is injected with its length.
  const auto inject = [&](const dp::ReceivedDatagram& r, const dp::ExitSession* from) {
    std::optional<std::uint32_t> length;
    auto error =
        inject_v1_udp_reply(r, from, path, *route_set, [&](std::span<const std::uint8_t> bytes) {
          length = base::load_le<std::uint32_t>(bytes.data() + 4);
          return 0u;
        });
    return std::pair{length, error.value_or("")};
  };
  auto other_flow = datagram;
  other_flow.flow_id += 1;
  auto other_source = datagram;
  other_source.source.port += 1;
  auto largest = datagram;
  largest.payload.assign(kV1LargestDatagram, 1);
  auto too_large = datagram;
  too_large.payload.assign(kV1LargestDatagram + 1, 1);
  EXPECT_EQ(inject(other_flow, session.get()).first, std::nullopt);
  EXPECT_EQ(inject(other_source, session.get()).first, std::nullopt);
  EXPECT_EQ(inject(datagram, nullptr).first, std::nullopt);
  EXPECT_EQ(path.counters.replies_without_flow, 3u);
  EXPECT_EQ(inject(too_large, session.get()),
            (std::pair{std::optional<std::uint32_t>{}, std::string(kUdpReplyTooLarge)}));
  EXPECT_EQ(inject(largest, session.get()).first, 65'591u);
  EXPECT_EQ(path.counters.reply_injection_failures, 1u);
  auto refused = inject_v1_udp_reply(datagram, session.get(), path, *route_set,
                                     [](std::span<const std::uint8_t>) { return 87u; });
  EXPECT_EQ(refused, std::string(kUdpReplyInjectionFailed) + "87");
  EXPECT_EQ(path.counters.reply_injection_failures, 2u);
  EXPECT_EQ(path.counters.replies_injected, 2u);

  // Letting the flows go frees their keys.
  release_v1_udp_flows(path, *route_set, std::chrono::nanoseconds(0));
  EXPECT_EQ(path.flows.size(), 0u);
  EXPECT_TRUE(tcp.udp_keys.empty());
}

TEST_F(DatagramPath, UnusableRecordsAreDroppedAndCounted) {
  const auto port = echo.local_endpoint().port();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"port 0", [](Bytes& r) { base::store_le<std::uint16_t>(r.data() + 46, 0); }},
      {"family", [](Bytes& r) { r[8] = 5; }},
      {"header", [](Bytes& r) { r[0] = 9; }},
      {"short", [](Bytes& r) { r.resize(83); }},
      {"length past the record", [](Bytes& r) { base::store_le<std::uint32_t>(r.data() + 80, 9); }},
      {"length past a datagram",
       [](Bytes& r) { base::store_le<std::uint32_t>(r.data() + 80, 65'508); }},
  };
  std::uint64_t expected = 0;
  for (const auto& one : cases) {
    Bytes record = capture(port, 4);
    one.spoil(record);
    handle_v1_captured_datagram(record, *route_set, path);
    ++expected;
    EXPECT_EQ(path.counters.unusable_destinations, expected) << one.what;
  }
  EXPECT_EQ(path.counters.dropped, expected);
  EXPECT_EQ(path.counters.sent, 0u);
  EXPECT_EQ(path.flows.size(), 0u);
}

// A route set whose only exit group is not ready yet holds every destination.
struct HeldDatagrams : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<dp::RouteSet> route_set = [] {
    dp::RouteSetConfig config;
    config.routing = std::make_unique<testing_support::OneExit>("later");
    return dp::create_route_set(std::move(config));
  }();
  dp::RelaySession::Made session =
      dp::RelaySession::make(io.get_executor(), dp::RelaySessionConfig{},
                             dp::SessionApplication{"test-game", {}}, std::nullopt);
  V1TcpFlows tcp;
  V1DatagramPath path;
  V1Clock::time_point now = V1Clock::now();

  HeldDatagrams() {
    path.keys = system_flow_keys();
    path.tcp = &tcp;
    path.now = [this] { return now; };
  }
  void make_ready() {
    {
      auto locked = route_set->lock();
      dp::set_group_ready(locked.state, "later",
                          std::make_shared<dp::RelayExitSession>(session.handle, io.get_executor()),
                          std::nullopt, std::nullopt, route_set->clock->now());
    }
    route_set->notify_watchers();
  }
  // The datagrams the session was handed, first bytes of their payloads in order.
  std::vector<std::uint8_t> handed() {
    std::vector<std::uint8_t> firsts;
    while (session.handle.queue()->channel->try_receive(
        [&](boost::system::error_code, dp::SessionCommand command) {
          if (auto* send = std::get_if<dp::SendDatagram>(&command)) {
            firsts.push_back(send->payload.empty() ? 0 : send->payload.front());
          }
        })) {
    }
    return firsts;
  }
};

TEST_F(HeldDatagrams, WaitingDatagramsLeaveInOrderOnceTheirExitIsReady) {
  for (std::uint8_t i = 1; i <= 3; ++i)
    handle_v1_captured_datagram(capture(9000, 2, i), *route_set, path);
  EXPECT_EQ(path.pending.queue.size(), 3u);
  EXPECT_EQ(path.counters.sent, 0u);
  make_ready();
  // Behind the earlier ones even though its exit is ready now.
  handle_v1_captured_datagram(capture(9000, 2, 4), *route_set, path);
  EXPECT_EQ(path.pending.queue.size(), 4u);
  EXPECT_TRUE(handed().empty());
  drain_v1_pending_datagrams(path, *route_set);
  EXPECT_TRUE(path.pending.queue.empty());
  EXPECT_TRUE(path.pending.per_destination.empty());
  EXPECT_EQ(path.pending.bytes, 0u);
  EXPECT_EQ(path.counters.sent, 4u);
  EXPECT_EQ(handed(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(HeldDatagrams, TheQueueIsBoundedByCountDestinationAndBytesAndByItsWait) {
  // 64 for one destination, then the 65th is refused.
  for (int i = 0; i < 65; ++i) handle_v1_captured_datagram(capture(1, 1), *route_set, path);
  EXPECT_EQ(path.pending.queue.size(), 64u);
  EXPECT_EQ(path.counters.queue_full, 1u);
  // 512 in all across destinations.
  for (std::uint16_t port = 2; port <= 8; ++port) {
    for (int i = 0; i < 64; ++i) handle_v1_captured_datagram(capture(port, 1), *route_set, path);
  }
  EXPECT_EQ(path.pending.queue.size(), 512u);
  handle_v1_captured_datagram(capture(9, 1), *route_set, path);
  EXPECT_EQ(path.counters.queue_full, 2u);

  // Waiting under 3.5 s keeps a datagram; 3.5 s or more drops it as expired.
  now += kV1PendingWait - 1ms;
  drain_v1_pending_datagrams(path, *route_set);
  EXPECT_EQ(path.pending.queue.size(), 512u);
  now += 1ms;
  drain_v1_pending_datagrams(path, *route_set);
  EXPECT_TRUE(path.pending.queue.empty());
  EXPECT_EQ(path.counters.expired, 512u);
  EXPECT_EQ(path.counters.dropped, 514u);

  // Bytes: sixteen 65,507-byte datagrams fit in 1,048,576 bytes; the seventeenth does not.
  for (std::uint16_t port = 10; port < 27; ++port) {
    handle_v1_captured_datagram(capture(port, kV1LargestDatagram), *route_set, path);
  }
  EXPECT_EQ(path.pending.queue.size(), 16u);
  EXPECT_EQ(path.counters.queue_full, 3u);
}

TEST_F(HeldDatagrams, AStoppedRouteSetRefusesAndClearingCountsWhatWaited) {
  handle_v1_captured_datagram(capture(9000, 2), *route_set, path);
  ASSERT_EQ(path.pending.queue.size(), 1u);
  route_set->lock()->stopped = true;
  handle_v1_captured_datagram(capture(9001, 2), *route_set, path);
  EXPECT_EQ(path.counters.refused_destinations, 1u);
  drain_v1_pending_datagrams(path, *route_set);
  EXPECT_EQ(path.counters.refused_destinations, 2u);
  handle_v1_captured_datagram(capture(9000, 2), *route_set, path);
  route_set->lock()->stopped = false;
  handle_v1_captured_datagram(capture(9000, 2), *route_set, path);
  clear_v1_pending_datagrams(path);
  EXPECT_EQ(path.counters.cleared, 1u);
  EXPECT_EQ(path.counters.dropped, 4u);
}

TEST(DriverReads, OnlyAnAbortedReadIsRetriedAndWithoutTheFlagOnlyWithinItsLimit) {
  constexpr std::uint32_t kAborted = 995;
  const V1ReadRetryLimits three{false, 3};
  const V1ReadRetryLimits off{true, 3};
  struct Case {
    std::uint32_t error;
    bool flag;
    std::optional<V1ReadRetryLimits> limits;
    std::uint32_t attempts;
    bool retried;
  } cases[] = {
      {5, true, three, 0, false},        {kAborted, true, std::nullopt, 9, true},
      {kAborted, false, three, 2, true}, {kAborted, false, three, 3, false},
      {kAborted, false, off, 0, false},  {kAborted, false, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_driver_abort_error(c.error, c.flag, c.limits, c.attempts), c.retried)
        << c.error << " " << c.flag << " " << c.attempts;
  }
}

TEST(DatagramCounters, TheStatusKeepsCountingAcrossTheRoutesProcesses) {
  api_types::V1ServiceDiagnostics diagnostics;
  diagnostics.udp_datagrams_sent = 10;  // from an earlier process of the route
  V1DatagramCounters counters;
  V1DatagramCounters reported;
  counters.sent = 3;
  counters.flow_limit = 1;
  counters.flow_key_unavailable = 2;
  report_v1_datagram_counters(counters, reported, diagnostics);
  counters.sent = 5;
  report_v1_datagram_counters(counters, reported, diagnostics);
  EXPECT_EQ(diagnostics.udp_datagrams_sent, 15u);
  EXPECT_EQ(diagnostics.udp_drop_reasons.too_many_remotes, 3u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
