#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>

#include "api_types/relay_wire.hpp"
#include "testing/fixtures/test_relay.hpp"

namespace quorvan::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The relay's path loses exactly its share of every 100 probe echoes in a row. Echoes come back in
// the order of the probes, so the echo of a 101st probe (never lost below 100%) closes the count.
TEST(TestRelayPath, LossDropsItsShareOfProbeEchoes) {
  for (const int loss : {0, 30, 99}) {
    SCOPED_TRACE(loss);
    TestRelay relay;
    relay.set_path({std::chrono::milliseconds(0), loss});
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A receive that never comes fails the test rather than hanging it.
    const timeval bound{10, 0};
    ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound),
              0);
    const udp::endpoint relay_at(asio::ip::address_v4::loopback(), relay.udp_port());
    constexpr std::uint64_t kMarker = 101;
    for (std::uint64_t id = 1; id <= kMarker; ++id) {
      socket.send_to(asio::buffer(api_types::build_path_probe_request(id)), relay_at);
    }
    int answered = 0;
    for (;;) {
      std::array<std::uint8_t, 64> echo{};
      boost::system::error_code ec;
      const auto n = socket.receive(asio::buffer(echo), 0, ec);
      ASSERT_FALSE(ec) << ec.message();
      const auto reply = api_types::parse_path_probe_reply(api_types::ByteView(echo.data(), n));
      ASSERT_TRUE(reply.has_value());
      if (reply->probe_id == kMarker) break;
      ++answered;
    }
    EXPECT_EQ(answered, 100 - loss);
    EXPECT_EQ(relay.counters().path_dropped, static_cast<std::uint64_t>(loss));
  }
}

}  // namespace
}  // namespace quorvan::testing
