#include "v1_client_service/destination_probe_pass.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "udp_route_ticket.hpp"
#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
using namespace std::chrono_literals;
using Grants = std::vector<at::Gen2DestinationProbeGrant>;
using ProbeResult = v1_data_plane::DestinationProbeResult;

template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

template <class T>
T run_on_strand(asio::awaitable<T> body) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(asio::make_strand(io), held(std::move(body)),
                 [&](std::exception_ptr e, std::optional<T> value) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(value);
                 });
  io.run();
  return std::move(*out);
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

at::IpAddress v4(std::uint8_t last) {
  return at::IpAddress::ipv4({198, 51, 100, last});
}

at::Gen2DestinationProbeGrant grant(std::string exit, at::IpAddress ip, std::uint16_t port) {
  at::Gen2DestinationProbeGrant g;
  g.exit = std::move(exit);
  g.endpoint.ip = ip;
  g.endpoint.port = port;
  return g;
}

struct Pass {
  std::vector<ProbeResult> results;
  std::vector<std::string> asked;   // the exits the backend was asked about
  std::vector<std::string> probed;  // the grants probed, in start order
};

// Candidates a (.1), b (.2), c (.3); the backend answers `grants` after `answer_delay`; a probe
// of exit "slow" never ends, the others answer their exit's first letter's code.
Pass run_pass(Grants grants, std::chrono::steady_clock::duration answer_delay = 0ms,
              std::chrono::steady_clock::duration deadline_in = 300ms) {
  Pass out;
  DestinationProbePass pass;
  pass.candidates = {{"a", v4(1)}, {"b", v4(2)}, {"c", v4(3)}, {"slow", v4(4)}};
  pass.deadline = base::Clock::now() + deadline_in;
  pass.request.game_slug = "game";
  pass.expected.ip = v4(200);
  pass.exchange = [&out, grants, answer_delay](at::Gen2DestinationProbeRequest body) {
    out.asked = body.exits;
    return [](Grants g,
              std::chrono::steady_clock::duration d) -> asio::awaitable<base::Result<Grants>> {
      co_await pause(d);
      co_return g;
    }(grants, answer_delay);
  };
  pass.probe = [&out](at::Gen2DestinationProbeGrant g, at::IpAddress expected) {
    out.probed.push_back(g.exit);
    EXPECT_EQ(expected, v4(200));
    return [](std::string exit) -> asio::awaitable<std::optional<ProbeResult>> {
      if (exit == "slow") co_await pause(1h);
      if (exit == "c") co_return std::nullopt;  // a probe that yields nothing
      co_return ProbeResult{exit, static_cast<std::uint16_t>(exit[0])};
    }(g.exit);
  };
  out.results = run_on_strand(run_destination_probe_pass(std::move(pass)));
  return out;
}

TEST(DestinationProbePass, GrantsAreProbedOncePerCandidateAtItsAddress) {
  auto out = run_pass({grant("b", v4(2), 5000), grant("x", v4(9), 5000), grant("a", v4(7), 5000),
                       grant("b", v4(2), 5000)});
  EXPECT_EQ(out.asked, (std::vector<std::string>{"a", "b", "c", "slow"}));
  // Not a candidate, another address, and a second grant for "b" are skipped.
  EXPECT_EQ(out.probed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(out.results, (std::vector<ProbeResult>{{"b", 'b'}}));

  auto zero_port = run_pass({grant("a", v4(1), 0), grant("b", v4(2), 1)});
  EXPECT_EQ(zero_port.probed, (std::vector<std::string>{"b"}));
}

TEST(DestinationProbePass, AnAnswerLongerThanTheCandidatesIsDiscardedWhole) {
  Grants four = {grant("a", v4(1), 1), grant("b", v4(2), 1), grant("c", v4(3), 1),
                 grant("x", v4(5), 1)};
  auto exact = run_pass(four);
  EXPECT_EQ(exact.probed.size(), 3u);
  EXPECT_EQ(exact.results.size(), 2u);  // "c" yields nothing
  four.push_back(grant("a", v4(1), 2));
  auto over = run_pass(four);
  EXPECT_TRUE(over.probed.empty());
  EXPECT_TRUE(over.results.empty());
}

TEST(DestinationProbePass, TheDeadlineEndsTheRequestOrAbandonsTheProbesStillRunning) {
  auto late_answer = run_pass({grant("a", v4(1), 1)}, 1h, 50ms);
  EXPECT_TRUE(late_answer.probed.empty());
  EXPECT_TRUE(late_answer.results.empty());

  const auto started = std::chrono::steady_clock::now();
  auto slow = run_pass({grant("slow", v4(4), 1), grant("a", v4(1), 1)}, 0ms, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(slow.probed, (std::vector<std::string>{"slow", "a"}));
  EXPECT_EQ(slow.results, (std::vector<ProbeResult>{{"a", 'a'}}));
}

TEST(UdpRouteTicket, TheSessionIsCheckedFirstAndTheExchangeIsBoundedByItsLimit) {
  EXPECT_EQ(kUdpRouteTicketLimit, 8s);
  auto backend = std::make_shared<Gen2AccountBackend>();
  backend->session = std::make_shared<LockedAccountSession>();
  backend->session->session.set_proof_deadline(std::chrono::steady_clock::now() + 1h);
  int exchanges = 0;
  auto answering = [&exchanges](std::chrono::steady_clock::duration d) -> UdpTicketExchange {
    return [&exchanges, d](Gen2AccountBackend&, UdpTicketInputs) {
      ++exchanges;
      return [](std::chrono::steady_clock::duration delay)
                 -> asio::awaitable<base::Result<at::V1TransportOffer>> {
        co_await pause(delay);
        co_return base::fail("UDP route ticket refused/unavailable");
      }(d);
    };
  };
  auto passed = run_on_strand(request_udp_route_ticket(*backend, {}, answering(0ms), 1s));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message, "UDP route ticket refused/unavailable");

  auto timed_out = run_on_strand(request_udp_route_ticket(*backend, {}, answering(1h), 50ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "deadline has elapsed");
  EXPECT_EQ(exchanges, 2);

  stop_account_session(backend->session->session);
  auto stopped = run_on_strand(request_udp_route_ticket(*backend, {}, answering(0ms)));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "account session stopped");
  EXPECT_EQ(exchanges, 2);
}

}  // namespace
}  // namespace quorvan::v1_client_service
