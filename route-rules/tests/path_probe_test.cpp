// The relay probe of one target and the fan-out over a catalogue, against the test relay's
// "QVP1" echo on 127.0.0.1 and a silent port beside it.
#include "route_rules/path_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "testing/run_coroutine.hpp"
#include "testing/fixtures/test_relay.hpp"

namespace quorvan::route_rules {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;
using quorvan::testing::run_coroutine;

// Values inside the range pass unchanged and those outside are pulled to its ends: 255 samples
// become 9, and a timeout of 0 becomes 100 ms.
TEST(ProbeLimits, SamplesAndRepliesAreClamped) {
  EXPECT_EQ(effective_sample_count(0), 5);
  EXPECT_EQ(effective_sample_count(7), 7);
  EXPECT_EQ(effective_sample_count(255), 9);
  EXPECT_EQ(effective_reply_timeout(0), 100ms);
  EXPECT_EQ(effective_reply_timeout(700), 700ms);
  EXPECT_EQ(effective_reply_timeout(65535), 2000ms);
}

// A socket the system cannot pin fails, and the failure names the interface.
TEST(ProbeBinding, AFailedPinNamesTheInterface) {
  v1_data_plane::NetworkInterface interface;
  interface.name = "eth7";
  interface.ipv4_index = 1;
  // The handle -1 is no open socket, so the pin fails on a machine with or without an interface of
  // that name.
  auto bound = bind_socket_to_interface(platform::SocketHandle{-1}, interface, false);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "binding the socket to interface eth7 failed");
}

// Port 0 lets the system pick a free port. The caller's socket must stay open while the port is
// probed: it holds the port and nothing reads from it, so a probe gets no answer.
std::uint16_t silent_udp_port(boost::asio::io_context& io, boost::asio::ip::udp::socket& socket) {
  socket.open(boost::asio::ip::udp::v4());
  socket.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  (void)io;
  return socket.local_endpoint().port();
}

TEST(RelayProbes, MeasuresEveryTargetInCatalogueOrder) {
  quorvan::testing::TestRelay relay;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io);
  const auto silent_port = silent_udp_port(io, silent);
  // The ids are deliberately out of alphabetical order, so a result list sorted by id would fail
  // the position checks below.
  std::vector<at::PhysicalRelayProbeTarget> targets = {
      {"b-relay", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1", relay.udp_port(), 0,
       500},
      {"a-bad", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "relay.example", 9, 5, 100},
      {"c-silent", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1", silent_port, 6,
       20},
  };
  auto results = run_coroutine(probe_catalog_targets(targets, 1000, 3s));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].probe_id, "b-relay");
  // The target asks for 0 samples, which the limits raise to 5.
  EXPECT_EQ(results[0].attempted_samples, 5);
  ASSERT_EQ(results[0].samples.size(), 5u);
  for (const auto& sample : results[0].samples) {
    // A loopback round trip can take less than a millisecond, yet it must be reported as at least
    // 1.
    EXPECT_GE(sample.latency_ms, 1u);
    EXPECT_EQ(sample.proof_hex.size(), 64u);
  }
  EXPECT_NE(results[0].samples[0].nonce, results[0].samples[1].nonce);
  EXPECT_GE(results[0].sampled_at, 1000u);
  EXPECT_EQ(results[1].probe_id, "a-bad");
  // A target without samples still keeps its place, so results line up with targets by index.
  EXPECT_TRUE(results[1].samples.empty());
  EXPECT_EQ(results[2].probe_id, "c-silent");
  // Attempts count even when none is answered, which lets delivery be judged later.
  EXPECT_EQ(results[2].attempted_samples, 6);
  EXPECT_TRUE(results[2].samples.empty());
}

}  // namespace
}  // namespace quorvan::route_rules
