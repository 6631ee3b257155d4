/*
 * Checks how a scope's record of its grant and its end behaves, using the real clock and no
 * network. Most tests build a scope through live_scope, change one condition, then stop the scope
 * or ask whether its grant still holds. Stops are read back through the scope's published status,
 * its stop signal and its event journal, which have to agree that one stop took place. The last
 * test pins enumerator names and one numeric value.
 */
#include "v1_client_service/scope_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/little_endian.hpp"
#include "v1_client_service/udp_flow_events.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

// Both deadlines lie ahead, so a test can spoil a single condition and know that it alone changed
// the outcome. The one recorded grant leaves grant_sequence at 1.
std::shared_ptr<Gen2Scope> live_scope() {
  auto scope = std::make_shared<Gen2Scope>(7);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  record_scope_grant(*scope, std::chrono::steady_clock::now() + 30s,
                     std::chrono::steady_clock::now());
  return scope;
}

TEST(ScopeRecord, TheFirstStopDecidesTheOriginAndClearsTheGrant) {
  struct Case {
    std::string name;
    std::function<void(Gen2Scope&)> before;
    ScopeStopOrigin asked;
    ScopeStopOrigin published;
  };
  auto account_gone = [](Gen2Scope& s) {
    // The sender is a temporary that is gone after this statement, so the receiver is left with a
    // flag that was already true when it subscribed.
    s.account_stop = base::StopFlag::Sender(true).subscribe();
  };
  auto configuration_gone = [](Gen2Scope& s) { s.configuration_deadline.reset(); };
  // An ended account or configuration replaces tcp_dispatcher and grant_expired as the published
  // origin, while game_file_lost and direct are published as asked even then.
  const std::vector<Case> cases = {
      {"as asked", [](Gen2Scope&) {}, ScopeStopOrigin::tcp_dispatcher,
       ScopeStopOrigin::tcp_dispatcher},
      {"account ended", account_gone, ScopeStopOrigin::tcp_dispatcher,
       ScopeStopOrigin::account_retired},
      {"configuration ended", configuration_gone, ScopeStopOrigin::grant_expired,
       ScopeStopOrigin::configuration_retired},
      {"game file origins stand", account_gone, ScopeStopOrigin::game_file_lost,
       ScopeStopOrigin::game_file_lost},
      {"direct stands", configuration_gone, ScopeStopOrigin::direct, ScopeStopOrigin::direct},
  };
  for (const auto& c : cases) {
    auto scope = live_scope();
    c.before(*scope);
    auto status = scope->status.subscribe();
    const std::uint64_t stops_before = scope->stop_signal.borrow();
    ScopeEndRecord first;
    first.origin = c.asked;
    first.operation = ScopeStopOp::accept;
    first.win32 = 10054;
    // This call fixes the published record. The two requests below, one with another origin and
    // one with none, must leave operation and win32 as set here and add no second
    // scope_stop_requested event.
    stop_scope_with_status(*scope, first);
    ScopeEndRecord later;
    later.origin = ScopeStopOrigin::udp_breaker;
    stop_scope_with_status(*scope, later);
    request_scope_stop(*scope);
    auto published = status.borrow();
    ASSERT_TRUE(published.has_value()) << c.name;
    EXPECT_EQ(scope_stop_origin_name(published->origin), scope_stop_origin_name(c.published))
        << c.name;
    EXPECT_EQ(published->operation, ScopeStopOp::accept) << c.name;
    EXPECT_EQ(published->win32, std::optional<std::uint32_t>(10054)) << c.name;
    EXPECT_TRUE(scope_stopping(*scope));
    // Only growth is checked, so the test does not depend on how far the repeated stops advance
    // the signal.
    EXPECT_GT(scope->stop_signal.borrow(), stops_before);
    EXPECT_FALSE(scope_grant_valid(*scope));
    EXPECT_EQ(scope->events.count("scope_stop_requested"), 1u) << c.name;
  }
}

TEST(ScopeRecord, OnlyALeaseRelatedStopCarriesTheGrantCountAndTheProofsLead) {
  const std::vector<std::pair<ScopeStopOrigin, bool>> cases = {
      {ScopeStopOrigin::session_lapsed, true},  {ScopeStopOrigin::grant_expired, true},
      {ScopeStopOrigin::grant_refresh, true},   {ScopeStopOrigin::tcp_dispatcher, false},
      {ScopeStopOrigin::game_file_lost, false},
  };
  for (const auto& [origin, carries] : cases) {
    SCOPED_TRACE(scope_stop_origin_name(origin));
    // Built by hand because live_scope already records a grant, which would make the count below 3
    // instead of 2.
    auto scope = std::make_shared<Gen2Scope>(7);
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    const auto stopped = std::chrono::steady_clock::now();
    // The proof times are set relative to the same instant as stopped_at, so the lead is exact
    // however slowly the test runs. The latest grant counts: (stopped + 2500ms) - stopped gives
    // 2500, not 1500.
    record_scope_grant(*scope, stopped + 30s, stopped + 1500ms);
    record_scope_grant(*scope, stopped + 30s, stopped + 2500ms);
    ScopeEndRecord record;
    record.origin = origin;
    record.stopped_at = stopped;
    stop_scope_with_status(*scope, record);
    const auto published = scope->status.borrow();
    ASSERT_TRUE(published.has_value());
    ASSERT_EQ(published->grant.has_value(), carries);
    if (!carries) continue;
    EXPECT_EQ(published->grant->grant_sequence, 2u);
    EXPECT_EQ(published->grant->backend_proof_ms, std::optional<std::int64_t>(2500));
  }
}

TEST(ScopeRecord, AGrantIsValidOnlyWhileEveryConditionHolds) {
  auto scope = live_scope();
  EXPECT_TRUE(scope_grant_valid(*scope));
  // The steady clock never runs backwards, so the check below sees a time at or past this
  // deadline. A grant whose deadline is exactly now has to count as expired.
  scope->grant_deadline.send(std::chrono::steady_clock::now());
  EXPECT_FALSE(scope_grant_valid(*scope));
  auto fresh = live_scope();
  fresh->account_stop = base::StopFlag::Sender(true).subscribe();
  EXPECT_FALSE(scope_grant_valid(*fresh));
  // The ended account makes the grant invalid without touching the count of grants recorded.
  EXPECT_EQ(fresh->grant_sequence.borrow(), 1u);
}

TEST(ScopeRecord, PostedEventsReachTheDiagnosticJournalWithTheirFields) {
  auto scope = live_scope();
  // Set before the stop, since the stop event is expected to carry this generation.
  scope->policy_generation = 9;
  request_scope_stop(*scope);
  // The repeat adds no event, which is why the flow event is the second of exactly two in the
  // page.
  request_scope_stop(*scope);

  UdpCapture capture;
  capture.family = 4;
  capture.remote_address = {198, 51, 100, 7};
  capture.remote_port = 27015;
  capture.native_record.emplace(kLeastNativeUdpRecord);
  auto* r = capture.native_record->data();
  // Writes 100 to 104 as five adjacent little-endian 64-bit values at offsets 112, 120, 128, 136
  // and 144. They come back in that order as endpoint, endpoint_sequence, flow, flow_sequence and
  // capture_sequence, so distinct values expose any swapped fields.
  for (std::uint64_t i = 0; i < 5; ++i) base::store_le<std::uint64_t>(r + 112 + 8 * i, 100 + i);
  r[kCaptureExitTagOffset] = 0xAB;
  post_scope_flow_event(*scope, "native_udp_selection_ack", true, &capture, 4097, 3);

  auto page = scope->events.with_journal(
      [](ServiceEventBuffer& journal) { return read_service_diagnostic_page(journal, 0, 16); });
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->events.size(), 2u);
  const auto& stop = page->events[0];
  EXPECT_EQ(stop.kind, "scope_stop_requested");
  EXPECT_EQ(stop.sequence, 1u);
  EXPECT_EQ(stop.scope, 7u);
  EXPECT_EQ(stop.policy_generation, 9u);
  const auto& flow = page->events[1];
  EXPECT_EQ(flow.result, 1u);
  EXPECT_EQ(flow.relay_group, 3u);
  ASSERT_TRUE(flow.destination);
  EXPECT_EQ(*flow.destination, api_types::SocketAddress::ipv4({198, 51, 100, 7}, 27015));
  EXPECT_EQ(flow.endpoint, 100u);
  EXPECT_EQ(flow.endpoint_sequence, 101u);
  EXPECT_EQ(flow.flow, 102u);
  EXPECT_EQ(flow.flow_sequence, 103u);
  EXPECT_EQ(flow.capture_sequence, 104u);
  EXPECT_EQ(flow.physical_exit[0], 0xAB);
}

TEST(ScopeRecord, VocabulariesKeepTheirOrder) {
  EXPECT_EQ(scope_stop_origin_name(ScopeStopOrigin::requested), "requested");
  EXPECT_EQ(scope_stop_origin_name(ScopeStopOrigin::direct), "direct");
  EXPECT_EQ(scope_stop_origin_name(ScopeStopOrigin::tcp_breaker), "tcp_breaker");
  // Names alone would not notice a shifted value: an enumerator inserted ahead of direct would
  // fail here while the string checks still passed.
  EXPECT_EQ(static_cast<int>(ScopeStopOrigin::direct), 1);
  EXPECT_EQ(scope_stop_op_name(ScopeStopOp::none), "none");
  EXPECT_EQ(scope_stop_op_name(ScopeStopOp::dispatch), "dispatch");
  EXPECT_EQ(scope_stop_op_name(ScopeStopOp::udp_ended), "udp_ended");
}

}  // namespace
}  // namespace quorvan::v1_client_service
