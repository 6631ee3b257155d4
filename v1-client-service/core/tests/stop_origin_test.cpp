/*
 * Follows a routing stop from the failure that caused it to the line that reports it.
 * classify_worker_failure turns an error chain into a StopOrigin, and the route journal counts
 * drops, traffic and driver fence samples meanwhile. build_self_stop_report joins the two, and the
 * format functions turn the results into text. Journal counters belong to the journal's lane, so
 * the helpers here count and read inside lane.call. Times are offsets from a fixed instant, which
 * makes each age exact.
 */
#include "v1_client_service/stop_origin.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

const StopInstant kNow = StopInstant{} + 5000h;

ServiceError read_failure(NativeUdpReadError error) {
  return ServiceError::of(NativeUdpReadFailure(error));
}

TEST(StopOrigin, ClassifiesTheFailureChain) {
  // The origin and default operation are what the failing worker would report by itself; the
  // expected values show what the error chain changes. The last three fields are the permit
  // failure, the Windows code and the NTSTATUS, empty where none should be found.
  struct Case {
    const char* name;
    StopOriginKind origin;
    StopOperation default_operation;
    ServiceError error;
    StopOriginKind expected_origin;
    StopOperation expected_operation;
    std::optional<PermitFailure> permit;
    std::optional<std::uint32_t> win32;
    std::optional<std::uint32_t> ntstatus;
  };
  // An expired grant replaces the origin only for udp_dispatcher; udp_breaker keeps its own.
  // LiveReadRefused gives Windows code 5 although no I/O error is in the chain. The two codes may
  // come from different links, here the NTSTATUS from the outer error and 1450 from its cause. A
  // StopOperationContext overrides the default operation. A permit failure is set only for
  // tcp_permit, where an error of no known kind counts as rejected; the same 503 under tcp_open
  // gives none.
  const Case cases[] = {
      {"grant expired read", StopOriginKind::udp_dispatcher, StopOperation::udp_read,
       read_failure(NativeUdpReadError::GrantExpired), StopOriginKind::grant_expired,
       StopOperation::udp_read, std::nullopt, std::nullopt, std::nullopt},
      {"other origin keeps itself", StopOriginKind::udp_breaker, StopOperation::udp_read,
       read_failure(NativeUdpReadError::GrantExpired), StopOriginKind::udp_breaker,
       StopOperation::udp_read, std::nullopt, std::nullopt, std::nullopt},
      {"no codes anywhere", StopOriginKind::udp_dispatcher, StopOperation::udp_read,
       ServiceError::message("read").context("x").with_context(IoError::other("io")),
       StopOriginKind::udp_dispatcher, StopOperation::udp_read, std::nullopt, std::nullopt,
       std::nullopt},
      {"refused with live grant gets 5", StopOriginKind::udp_dispatcher, StopOperation::udp_read,
       ServiceError::of(TextError("outer"), read_failure(NativeUdpReadError::LiveReadRefused)),
       StopOriginKind::udp_dispatcher, StopOperation::udp_read, std::nullopt, 5, std::nullopt},
      {"codes from I/O errors", StopOriginKind::tcp_dispatcher, StopOperation::accept,
       ServiceError::of(IoError::native(NativeStatus{"DeviceIoControl", 0xC0000022}),
                        ServiceError::of(IoError::windows(1450))),
       StopOriginKind::tcp_dispatcher, StopOperation::accept, std::nullopt, 1450, 0xC0000022},
      {"operation from context", StopOriginKind::tcp_dispatcher, StopOperation::accept,
       ServiceError::message("x").with_context(StopOperationContext(StopOperation::tcp_open)),
       StopOriginKind::tcp_dispatcher, StopOperation::tcp_open, std::nullopt, std::nullopt,
       std::nullopt},
      {"permit http", StopOriginKind::tcp_dispatcher, StopOperation::tcp_permit,
       ServiceError::of(EndpointPermitStatus(503)), StopOriginKind::tcp_dispatcher,
       StopOperation::tcp_permit, PermitFailure::http, std::nullopt, std::nullopt},
      {"permit deadline", StopOriginKind::tcp_dispatcher, StopOperation::tcp_permit,
       ServiceError::of(DeadlineElapsed()), StopOriginKind::tcp_dispatcher,
       StopOperation::tcp_permit, PermitFailure::timeout, std::nullopt, std::nullopt},
      {"permit client timeout", StopOriginKind::tcp_dispatcher, StopOperation::tcp_permit,
       ServiceError::of(HttpClientFailure(true)), StopOriginKind::tcp_dispatcher,
       StopOperation::tcp_permit, PermitFailure::timeout, std::nullopt, std::nullopt},
      {"permit transport", StopOriginKind::tcp_dispatcher, StopOperation::tcp_permit,
       ServiceError::of(HttpClientFailure(false)), StopOriginKind::tcp_dispatcher,
       StopOperation::tcp_permit, PermitFailure::transport, std::nullopt, std::nullopt},
      {"permit rejected", StopOriginKind::tcp_dispatcher, StopOperation::tcp_permit,
       ServiceError::message("no"), StopOriginKind::tcp_dispatcher, StopOperation::tcp_permit,
       PermitFailure::rejected, std::nullopt, std::nullopt},
      {"no permit failure on tcp_open", StopOriginKind::tcp_dispatcher, StopOperation::tcp_open,
       ServiceError::of(EndpointPermitStatus(503)), StopOriginKind::tcp_dispatcher,
       StopOperation::tcp_open, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const StopOrigin stop = classify_worker_failure(c.origin, c.default_operation, c.error, kNow);
    EXPECT_EQ(stop.origin, c.expected_origin) << c.name;
    EXPECT_EQ(stop.operation, c.expected_operation) << c.name;
    EXPECT_EQ(stop.permit_failure, c.permit) << c.name;
    EXPECT_EQ(stop.win32, c.win32) << c.name;
    EXPECT_EQ(stop.ntstatus, c.ntstatus) << c.name;
    // The time comes from the caller, and the grant stays empty because classification has only
    // the error to go by.
    EXPECT_EQ(stop.stopped_at, kNow) << c.name;
    EXPECT_FALSE(stop.grant) << c.name;
  }
  // The HTTP status has no column in the table, so it is checked here, with the permit error one
  // level down to show that the whole chain is searched.
  const StopOrigin http = classify_worker_failure(
      StopOriginKind::tcp_dispatcher, StopOperation::tcp_permit,
      ServiceError::of(TextError("wrapped"), ServiceError::of(EndpointPermitStatus(503))), kNow);
  EXPECT_EQ(http.permit_http_status, 503);
}

TEST(StopOrigin, SuffixAndSummary) {
  StopOrigin stop;
  stop.origin = StopOriginKind::publication_failed;
  stop.operation = StopOperation::publish;
  stop.ntstatus = 0xC0000022;
  // The age is now minus this instant: 1500 ms when formatted at kNow.
  stop.stopped_at = kNow - 1500ms;
  EXPECT_EQ(format_stop_origin_suffix(stop, kNow),
            " stop_origin=publication_failed stop_op=publish stop_ntstatus=0xc0000022"
            " stop_win32=none stop_age_ms=1500");
  stop.ntstatus.reset();
  stop.win32 = 87;
  // Here now lies before the stop, and the age is held at 0 instead of going negative.
  EXPECT_EQ(format_stop_origin_suffix(stop, kNow - 1h),
            " stop_origin=publication_failed stop_op=publish stop_ntstatus=none stop_win32=87"
            " stop_age_ms=0");
  const auto summary = summarize_stop_origin(stop);
  EXPECT_EQ(summary.origin, "publication_failed");
  EXPECT_EQ(summary.operation, "publish");
  EXPECT_EQ(summary.win32, 87u);
}

// Counts as a scope's event post does: in a job of the journal's lane.
void count(RouteJournal& journal, std::string_view label, std::uint32_t code, StopInstant at) {
  journal.lane.call([&] { count_route_journal_event(journal, label, code, at); });
}

std::array<std::uint64_t, kDropSlots> drops_of(RouteJournal& journal) {
  // The lambda returns the array by value, so the caller compares a copy and keeps no reference to
  // counters that belong to the lane.
  return journal.lane.call([&] { return journal.drop_counters; });
}

std::pair<std::uint64_t, std::uint64_t> traffic_of(RouteJournal& journal) {
  // Both timestamps are read in one job, so no event can fall between them.
  return journal.lane.call(
      [&] { return std::pair(journal.last_traffic_ms, journal.last_injection_ack_ms); });
}

TEST(RouteJournal, CountsDropsByExactLabel) {
  RouteJournal journal(kNow);
  // Each label has a fixed slot, and most end in "_drop"; tcp_accept_refused is counted without
  // that ending.
  const std::pair<const char*, int> cases[] = {
      {"pending_capacity_drop", 0}, {"exit_capacity_drop", 12}, {"tcp_accept_refused", 13},
      {"stale_capture_drop", 9},
  };
  for (auto [label, slot] : cases) {
    count(journal, label, 7, kNow);
    EXPECT_EQ(drops_of(journal)[static_cast<std::size_t>(slot)], 1u) << label;
  }
  // Near misses must not count: a missing suffix, a capital, a trailing space, an unknown name,
  // the bare suffix, and a suffix added to the one label that has none. The total therefore stays
  // at the four from above, and no drop counts as traffic.
  for (const char* ignored : {"pending_capacity", "Pending_capacity_drop",
                              "pending_capacity_drop ", "relay_connect_failed_drop", "_drop",
                              "tcp_accept_refused_drop"}) {
    count(journal, ignored, 0, kNow);
  }
  std::uint64_t total = 0;
  for (const auto counter : drops_of(journal)) total += counter;
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(traffic_of(journal).first, 0u);
}

TEST(RouteJournal, TrafficMovesTheTimestampsOnlyUpwards) {
  RouteJournal journal(kNow);
  // For this label and the injection ack, only code 0 is traffic, so codes 1 and 3 leave the
  // timestamp at 0.
  count(journal, "relay_enqueue_result", 1, kNow + 5ms);
  count(journal, "native_udp_injection_ack", 3, kNow + 5ms);
  EXPECT_EQ(traffic_of(journal).first, 0u);
  // The stored value is whole milliseconds since arming plus one, which keeps 0 free to mean no
  // traffic yet. 500 us gives 0 + 1 = 1.
  count(journal, "relay_enqueue_result", 0, kNow + 500us);
  EXPECT_EQ(traffic_of(journal).first, 1u);
  // An opened endpoint counts as traffic whatever its code: 20 ms gives 21. The admission at 3 ms
  // arrives later but lies earlier, so 21 stays.
  count(journal, "tcp_endpoint_open", 42, kNow + 20ms);
  EXPECT_EQ(traffic_of(journal).first, 21u);
  count(journal, "tcp_native_admission", 0, kNow + 3ms);
  EXPECT_EQ(traffic_of(journal).first, 21u);
  // An injection ack moves both timestamps, the general one and its own, to 30 + 1.
  count(journal, "native_udp_injection_ack", 0, kNow + 30ms);
  EXPECT_EQ(traffic_of(journal).first, 31u);
  EXPECT_EQ(traffic_of(journal).second, 31u);
  count(journal, "tcp_endpoint_open", 0, kNow - 1s);  // before arming
  EXPECT_EQ(traffic_of(journal).first, 31u);
}

TEST(RouteJournal, TheDriverFenceIsSampledEveryTenWholeSeconds) {
  RouteJournal journal(kNow);
  EXPECT_TRUE(driver_fence_sample_due(journal, kNow));
  // A sample that found no fence still counts as taken and starts the ten seconds. At 9999 ms only
  // nine whole seconds have passed, so the next is not yet due.
  record_driver_fence_sample(journal, std::nullopt, kNow);
  EXPECT_FALSE(driver_fence_sample_due(journal, kNow + 9999ms));
  EXPECT_TRUE(driver_fence_sample_due(journal, kNow + 10s));
}

TEST(SelfStopReport, ListsEverySlotAndPrintsAbsentValuesAsNone) {
  RouteJournal journal(kNow);
  StopOrigin stop;
  stop.origin = StopOriginKind::udp_breaker;
  stop.operation = StopOperation::udp_inject;
  stop.stopped_at = kNow + 90s;
  auto report = build_self_stop_report(journal, stop, kNow + 100s);
  // All 14 slots are printed in slot order even at zero. Without traffic the age is none. armed_s
  // runs to the report's time, 100 s, because the journal itself has no recorded stop yet,
  // although the one passed in is dated 90 s.
  EXPECT_EQ(format_self_stop_line(report, "game", 4242),
            "Gen2 routing stopped itself game=game origin=udp_breaker op=udp_inject ntstatus=none"
            " win32=none armed_s=100 traffic_age_ms=none drops=pending_capacity:0,"
            "relay_unavailable:0,failed_exit_endpoint:0,route_selection:0,route_plan_stale:0,"
            "route_no_exit:0,native_selection:0,selection_worker:0,route_udp_unavailable:0,"
            "stale_capture:0,capture_unusable:0,no_return_slot:0,exit_capacity:0,"
            "tcp_accept_refused:0 driver_fence=none pid=4242 udp_read_failure=none");

  count(journal, "route_no_exit_drop", 0, kNow);
  count(journal, "tcp_endpoint_open", 0, kNow + 2500ms);
  // 19 is not a fence reason the report knows, so it prints as unknown, which differs from none
  // for no fence at all.
  record_driver_fence_sample(journal, DriverFenceRecord{19}, kNow);
  // The routing's own stop ends the armed time.
  journal.lane.call([&] { journal.recorded_stop = std::pair(stop, 0u); });
  stop.udp_read_failure = NativeUdpReadError::CaptureChannel;
  // The printed order differs from the field order: the sequence 9 comes first and the proof's
  // time, -12, second. A negative time is printed as it is.
  stop.grant = GrantSnapshot{-12, std::nullopt, "fresh", true, 9};
  stop.permit_failure = PermitFailure::http;
  stop.permit_http_status = 429;
  // The recorded stop now ends the armed time at 90 s, but the traffic age still runs to the
  // report: 100 s - 2.5 s = 97500 ms.
  report = build_self_stop_report(journal, stop, kNow + 100s);
  const std::string line = format_self_stop_line(report, "game", 1);
  EXPECT_NE(line.find(" armed_s=90 traffic_age_ms=97500 "), std::string::npos) << line;
  EXPECT_NE(line.find(",route_no_exit:1,"), std::string::npos) << line;
  EXPECT_NE(line.find(" driver_fence=unknown "), std::string::npos) << line;
  // The grant and permit parts are appended only when they are set; the first line above ended at
  // udp_read_failure.
  EXPECT_TRUE(line.ends_with(
      " udp_read_failure=capture_channel grant_sequence=9 backend_proof_ms=-12"
      " newer_backend_proof=true backend_check=fresh backend_check_age_ms=none"
      " tcp_permit_failure=http tcp_permit_http_status=429"))
      << line;
  // Recording does not ask whether a sample is due: this one has the same instant as the last and
  // still replaces it. 18 is a known value and is kept as a number in the report.
  record_driver_fence_sample(journal, DriverFenceRecord{18}, kNow);
  EXPECT_EQ(build_self_stop_report(journal, stop, kNow).driver_fence, 18);
}

TEST(SelfStopReport, DrainStateText) {
  EXPECT_EQ(format_drain_state(std::nullopt), " drain_step=unavailable");
  // The fields are printed in the order they are given here, except that the step comes first.
  // Step 16 and blocking value 6 have no name and print as unknown, while the absent fenced age
  // prints as none.
  DriverDrainState state{30, std::nullopt, 16, 2, 3, 6, true, 10};
  EXPECT_EQ(format_drain_state(state),
            " drain_step=unknown drain_since_s=30 fenced_age_s=none pending_tcp=2 pending_udp=3"
            " blocking_k=unknown released=true fence_reason=revoke");
  // Step 15 reads as drained and blocking value 19 as none. An absent fence reason prints as
  // unknown, unlike an absent age.
  state = {1, 4, 15, 0, 0, 19, false, std::nullopt};
  EXPECT_EQ(format_drain_state(state),
            " drain_step=drained drain_since_s=1 fenced_age_s=4 pending_tcp=0 pending_udp=0"
            " blocking_k=none released=false fence_reason=unknown");
}

}  // namespace
}  // namespace quorvan::v1_client_service
