// A probe's wait between its next datagram and its next due instant: with both ready, each
// wake-up takes either from a random start, and the datagram stays in the socket whichever wins.
#include "udp_datagram_wait.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string_view>

namespace quorvan::route_rules {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A receiving socket on 127.0.0.1 and a sender connected to it; loopback delivers a datagram
// before its send returns.
struct Loopback {
  asio::io_context io;
  udp::socket in{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket out{io, udp::v4()};
  base::RandomOrder order;

  Loopback() { out.connect(in.local_endpoint()); }

  void send(std::string_view bytes) { out.send(asio::buffer(bytes.data(), bytes.size())); }

  UdpWake wait(Clock::time_point wake) {
    asio::steady_timer timer(io);
    std::optional<UdpWake> woken;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          woken = co_await wait_udp_datagram(in, timer, wake, order);
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(woken.has_value());
    return woken.value_or(UdpWake::sleep);
  }
};

constexpr int kWakeUps = 400;

TEST(UdpDatagramWait, ADatagramAndADueInstantReadyTogetherAreEachTakenAboutHalfTheTime) {
  struct Case {
    const char* name;
    bool datagram;
    bool due;
    // The share of wake-ups the datagram must win, in per cent.
    int least;
    int most;
  };
  const Case cases[] = {
      {"both ready", true, true, 35, 65},
      {"only the datagram", true, false, 100, 100},
      {"only the due instant", false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback loop;
    if (c.datagram) loop.send("reply");
    const auto wake =
        c.due ? Clock::now() - std::chrono::milliseconds(1) : Clock::now() + std::chrono::hours(1);
    int datagrams = 0;
    for (int n = 0; n < kWakeUps; ++n) {
      if (loop.wait(wake) == UdpWake::datagram) ++datagrams;
    }
    EXPECT_GE(datagrams * 100, c.least * kWakeUps);
    EXPECT_LE(datagrams * 100, c.most * kWakeUps);
    // However often the due instant won, the one datagram is still there, whole.
    loop.in.non_blocking(true);
    std::array<char, 16> buffer{};
    boost::system::error_code ec;
    const auto n = loop.in.receive(asio::buffer(buffer), 0, ec);
    if (c.datagram) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string_view(buffer.data(), n), "reply");
    } else {
      EXPECT_EQ(ec, asio::error::would_block);
    }
  }
}

TEST(UdpDatagramWait, ADatagramThatComesWhileTheWaitSleepsEndsIt) {
  for (const std::string_view bytes : {std::string_view("reply"), std::string_view()}) {
    SCOPED_TRACE(bytes.empty() ? "an empty datagram" : "a datagram");
    Loopback loop;
    asio::steady_timer timer(loop.io);
    std::optional<UdpWake> woken;
    asio::co_spawn(
        loop.io,
        [&]() -> asio::awaitable<void> {
          woken = co_await wait_udp_datagram(loop.in, timer, Clock::now() + std::chrono::hours(1),
                                             loop.order);
        },
        asio::detached);
    loop.io.poll();
    ASSERT_FALSE(woken.has_value());
    loop.send(bytes);
    loop.io.run();
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(*woken, UdpWake::datagram);
  }
}

}  // namespace
}  // namespace quorvan::route_rules
