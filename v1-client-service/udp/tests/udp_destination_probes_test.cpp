#include "v1_client_service/udp_destination_probes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
using namespace std::chrono_literals;

// A capture the driver does not relay (disposition 1) unless told otherwise.
UdpCapture capture_to(std::array<std::uint8_t, 4> address, std::uint16_t port, UdpInstant bound,
                      std::uint32_t disposition = 1) {
  UdpCapture capture;
  capture.native_record = std::vector<std::uint8_t>(kLeastNativeUdpRecord, 0);
  for (int i = 0; i < 4; ++i) {
    (*capture.native_record)[kCaptureDispositionOffset + i] =
        static_cast<std::uint8_t>(disposition >> (8 * i));
  }
  capture.capture_bound = bound;
  capture.family = 4;
  std::copy(address.begin(), address.end(), capture.remote_address.begin());
  capture.remote_port = port;
  return capture;
}

struct UdpDestinationProbeStart : ::testing::Test {
  // Probes end when the test releases them (or at once, when asked).
  asio::awaitable<bool> probe(UdpProbeTask task) {
    started.push_back(task);
    if (finish_at_once) co_return true;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return true;
  }
  UdpProbeRunner runner() {
    return [this](UdpProbeTask task) { return probe(std::move(task)); };
  }
  UdpProbeAdmission admission() {
    return [this](const at::IpAddress&) {
      auto reservation = std::make_shared<UdpProbeReservation>();
      reservations.push_back(reservation);
      return std::shared_ptr<const UdpProbeReservation>(reservation);
    };
  }
  std::optional<UdpCapture> start(UdpCapture capture, bool hold = false) {
    auto given = probes.start_destination_probe(std::move(capture), admission(), runner(),
                                                "test-game", hold, now);
    io.poll();
    return given;
  }

  asio::io_context io;
  std::shared_ptr<base::Waker> waker = std::make_shared<base::Waker>();
  UdpDestinationProbes probes{io.get_executor(), waker};
  std::vector<UdpProbeTask> started;
  std::vector<std::weak_ptr<UdpProbeReservation>> reservations;
  bool finish_at_once = false;
  const UdpInstant now = UdpInstant{} + 1000s;
};

TEST_F(UdpDestinationProbeStart,
       TheBudgetComesFromTheCaptureBoundAndOnlyNonRelayedIpv4CapturesStartOne) {
  struct Case {
    const char* name;
    UdpCapture capture;
    std::optional<UdpInstant> deadline;  // none: nothing starts
  };
  auto ipv6 = capture_to({0, 0, 0, 0}, 27015, now + 1s);
  ipv6.family = 6;
  ipv6.remote_address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<Case> cases = {
      {"bound a second ahead", capture_to({8, 8, 8, 1}, 27015, now + 1s), now + 900ms},
      {"bound 500 ms ahead", capture_to({8, 8, 8, 2}, 27015, now + 500ms), now + 400ms},
      {"bound 400 ms ahead", capture_to({8, 8, 8, 3}, 27015, now + 400ms), std::nullopt},
      {"relayed by the driver", capture_to({8, 8, 8, 4}, 27015, now + 1s, 3), std::nullopt},
      {"remote port 0", capture_to({8, 8, 8, 5}, 0, now + 1s), std::nullopt},
      {"an IPv6 destination", ipv6, std::nullopt},
  };
  for (const auto& c : cases) {
    started.clear();
    const auto before = reservations.size();
    auto given = start(c.capture);
    EXPECT_TRUE(given.has_value()) << c.name;  // nothing is held unless asked
    if (!c.deadline) {
      EXPECT_TRUE(started.empty()) << c.name;
      EXPECT_EQ(reservations.size(), before) << c.name;  // the admission was not asked
      continue;
    }
    ASSERT_EQ(started.size(), 1u) << c.name;
    EXPECT_EQ(started[0].deadline, *c.deadline) << c.name;
    EXPECT_EQ(started[0].game_slug, "test-game") << c.name;
  }
}

TEST_F(UdpDestinationProbeStart, AtMostFourRunAndOnePerAddressWhateverThePort) {
  for (std::uint8_t i = 1; i <= 3; ++i) start(capture_to({8, 8, 8, i}, 27015, now + 1s));
  start(capture_to({8, 8, 8, 3}, 27016, now + 1s));  // same address, other port
  EXPECT_EQ(started.size(), 3u);
  start(capture_to({8, 8, 8, 4}, 27015, now + 1s));
  auto fifth = start(capture_to({8, 8, 8, 5}, 27015, now + 1s));
  EXPECT_TRUE(fifth.has_value());
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(probes.running(), 4u);
  // The probes built and dropped gave their reservations back; the running ones keep theirs.
  ASSERT_EQ(reservations.size(), 6u);
  EXPECT_TRUE(reservations[3].expired());
  EXPECT_TRUE(reservations[5].expired());
  EXPECT_FALSE(reservations[4].expired());
}

TEST_F(UdpDestinationProbeStart, OneCaptureIsHeldUntilItsProbeEndsOrItsHoldDeadlinePasses) {
  auto held = start(capture_to({8, 8, 8, 1}, 27015, now + 1s), true);
  EXPECT_FALSE(held.has_value());
  EXPECT_TRUE(probes.holding());
  // With a capture held, a new probe still starts but its capture is given back.
  auto second = start(capture_to({8, 8, 8, 2}, 27015, now + 1s), true);
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(probes.running(), 2u);

  EXPECT_FALSE(probes.collect_destination_probes(now + 934ms).has_value());
  auto released = probes.collect_destination_probes(now + 935ms);  // 900 ms + 35 ms
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->remote_address[3], 1);
  EXPECT_FALSE(probes.holding());

  // A probe that ends releases its held capture at once.
  finish_at_once = true;
  EXPECT_FALSE(start(capture_to({8, 8, 8, 3}, 27015, now + 1s), true).has_value());
  auto ended = probes.collect_destination_probes(now);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->remote_address[3], 3);
  EXPECT_EQ(probes.running(), 2u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
