/*
 * Checks the waits that busy replies impose, from the gate itself to the texts shown to the
 * player. The first test hands the gate its own instants, so its delays are exact and nothing
 * sleeps. The table then covers how a reply's status and headers become a delay and a hold, and
 * the last test joins both through the per-service helpers, which take no instant, so there the
 * remaining delay is checked as a range.
 */
#include "route_rules/busy_gate.hpp"

#include <gtest/gtest.h>

namespace quorvan::route_rules {
namespace {

using namespace std::chrono_literals;

backend_client::Response reply(unsigned status, std::optional<std::string> retry,
                               std::optional<std::string> date = std::nullopt) {
  backend_client::Response r;
  r.status = status;
  if (retry) r.headers.push_back({"Retry-After", *retry});
  if (date) r.headers.push_back({"Date", *date});
  return r;
}

TEST(BusyGate, KeepsTheLaterInstantAndAHold) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  BusyGate gate;
  EXPECT_FALSE(gate.read(t0));
  // The gate is expected to wait 63 s, a twentieth more than the 60 s recorded.
  gate.record({60s, 429, false}, 1000, t0);
  EXPECT_EQ(gate.read(t0)->delay, 63s);
  // A shorter wait recorded later neither shortens the first nor replaces its status: 10 s ends
  // before 63 s, so 429 stays.
  gate.record({10s, 503, false}, 0, t0);
  EXPECT_EQ(gate.read(t0)->delay, 63s);
  EXPECT_EQ(gate.read(t0)->status, 429u);
  // Half a second is left and is reported as a whole one; at exactly 63 s the gate is open.
  EXPECT_EQ(gate.read(t0 + 62500ms)->delay, 1s);
  EXPECT_FALSE(gate.read(t0 + 63s));
  // A hold does not run down: 100000 s later the full delay is still reported.
  gate.record({kMostBusyDelay, 503, true}, 0, t0);
  EXPECT_EQ(gate.read(t0 + 100000s)->delay, kMostBusyDelay);
}

// Without the header a 429 still means 60 s, but a 503 means nothing. Numbers are kept within 1 to
// 86400, and one above that becomes a hold. A date counts from the reply's own Date header,
// 08:50:37 less 08:49:37 giving 60 s; without that header the longest delay and a hold are
// expected.
TEST(BusyGate, RetryAfterReadings) {
  struct Case {
    backend_client::Response reply;
    std::optional<std::int64_t> seconds;
    bool hold;
  } cases[] = {
      {reply(429, std::nullopt), 60, false},
      {reply(503, std::nullopt), std::nullopt, false},
      {reply(500, "5"), std::nullopt, false},
      {reply(503, "0"), 1, false},
      {reply(503, "+30"), 30, false},
      {reply(429, "86400"), 86400, false},
      {reply(429, "86401"), 86400, true},
      {reply(429, "99999999999999999999999"), 86400, true},
      {reply(429, "+"), 86400, true},
      {reply(429, "soon\x01"), 60, false},
      {reply(503, "Sun, 06 Nov 1994 08:50:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"), 60, false},
      {reply(503, "Sun, 06 Nov 1994 08:50:37 GMT"), 86400, true},
  };
  for (const auto& c : cases) {
    auto reading = parse_busy_retry_after(c.reply);
    // Ends the test on a mismatch, so the reads below find both values present.
    ASSERT_EQ(reading.has_value(), c.seconds.has_value()) << c.reply.status;
    if (!reading) continue;
    EXPECT_EQ(reading->delay.count(), *c.seconds);
    EXPECT_EQ(reading->hold, c.hold);
  }
}

// The client's gates speak in the texts the player sees, per service.
TEST(BusyGate, TheClientsGatesGiveThePlayersTexts) {
  auto busy = parse_busy_reply(reply(429, std::nullopt), kRoutingService);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->display(),
            "Quorvan routing is busy (HTTP 429 Too Many Requests); Quorvan retries in 60 s");
  EXPECT_FALSE(parse_busy_reply(reply(503, std::nullopt), kAccountService));

  BusyGate account;
  EXPECT_FALSE(busy_gate_check(account, kAccountService));
  record_busy_reply(account, *parse_busy_reply(reply(503, "120"), kAccountService));
  auto pending = busy_gate_check(account, kAccountService);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status(), 503);
  // The lower bound allows for time passing since the record; the upper is 120 s plus a twentieth.
  EXPECT_GE(pending->retry_after(), 119s);
  EXPECT_LE(pending->retry_after(), 126s);
  // Only the start of the text is compared, because the seconds vary; from 119 to 126 they all
  // begin with 1.
  EXPECT_EQ(pending->display().rfind("Quorvan account is unavailable (HTTP 503 Service "
                                     "Unavailable); Quorvan retries in 1",
                                     0),
            0u)
      << pending->display();

  // One second above the longest wait makes a hold, which replaces the pending 120 s, and the text
  // no longer names a retry time.
  record_busy_reply(account, *parse_busy_reply(reply(429, "86401"), kAccountService));
  EXPECT_EQ(busy_gate_check(account, kAccountService)->display(),
            "Quorvan account asked Quorvan to wait longer than it schedules (HTTP 429 Too Many "
            "Requests); Quorvan will not ask it again until Quorvan is restarted");
}

}  // namespace
}  // namespace quorvan::route_rules
