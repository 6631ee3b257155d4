#pragma once

// Why Gen2 routing of a scope stopped, in the fixed vocabulary the event log and the self-stop
// report print: who stopped it, the operation under way and the Windows and driver codes its
// failure carried. Also the route journal each game keeps about its own routing, and the texts
// made from both.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

using StopInstant = std::chrono::steady_clock::time_point;

enum class StopOriginKind : std::uint8_t {
  requested = 0,
  direct,
  account_retired,
  configuration_retired,
  session_lapsed,
  grant_expired,
  grant_refresh,
  status_refused,
  game_file_changed,
  game_file_revoke_bound,
  game_file_lost,
  publication_failed,
  tcp_dispatcher,
  udp_dispatcher,
  udp_breaker,
  tcp_breaker,
};
std::string_view stop_origin_label(StopOriginKind origin);

enum class StopOperation : std::uint8_t {
  none = 0,
  refresh,
  publish,
  accept,
  tcp_permit,
  tcp_open,
  dispatch,
  udp_start,
  udp_transport,
  udp_read,
  udp_select,
  udp_inject,
  udp_ended,
};
std::string_view stop_operation_label(StopOperation operation);

// The operation under way, attached to an error as context.
class StopOperationContext : public ErrorKind {
 public:
  explicit StopOperationContext(StopOperation operation) : operation_(operation) {}
  StopOperation operation() const { return operation_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  StopOperation operation_;
};

// A wait whose deadline passed.
class DeadlineElapsed : public ErrorKind {
 public:
  std::string display() const override { return "deadline has elapsed"; }
  std::string debug() const override { return "Elapsed(())"; }
};

// A failure of the HTTP client itself (not an answer it received).
class HttpClientFailure : public ErrorKind {
 public:
  explicit HttpClientFailure(bool timed_out) : timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  bool timed_out_;
};

enum class PermitFailure : std::uint8_t { http = 0, timeout, transport, rejected };

struct GrantSnapshot {
  std::optional<std::int64_t> backend_proof_ms;
  std::optional<std::uint64_t> backend_check_age_ms;
  std::string backend_check;
  bool newer_backend_proof = false;
  std::uint64_t grant_sequence = 0;
};

struct StopOrigin {
  std::optional<GrantSnapshot> grant;
  std::optional<std::uint32_t> ntstatus;
  std::optional<std::uint32_t> win32;
  StopInstant stopped_at;
  std::optional<PermitFailure> permit_failure;
  std::uint16_t permit_http_status = 0;
  StopOperation operation = StopOperation::none;
  std::optional<NativeUdpReadError> udp_read_failure;
  StopOriginKind origin = StopOriginKind::requested;
};

StopOrigin classify_worker_failure(StopOriginKind origin, StopOperation default_operation,
                                   const ServiceError& error, StopInstant now);

struct StopOriginSummary {
  std::string origin;
  std::string operation;
  std::optional<std::uint32_t> ntstatus;
  std::optional<std::uint32_t> win32;
};
StopOriginSummary summarize_stop_origin(const StopOrigin& stop);
std::string format_stop_origin_suffix(const StopOrigin& stop, StopInstant now);

// The route journal.
inline constexpr std::size_t kDropSlots = 14;
std::string_view drop_slot_name(std::size_t slot);

// What the driver reported about its fence; only the reason is read here.
struct DriverFenceRecord {
  std::uint16_t fence_reason = 0;
};
struct DriverFenceSample {
  StopInstant taken_at;
  std::optional<DriverFenceRecord> record;
};

// The scope's routing's own account of itself: its drops by slot, its last traffic, the driver's
// fence as last sampled and the stop it recorded. Everything but the arming instant is its lane's:
// read and written only in the lane's jobs. The scope's event book runs on the same lane, so each
// event post counts its event here in the job that keeps it.
struct RouteJournal {
  explicit RouteJournal(StopInstant armed) : armed_at(armed) {}
  const StopInstant armed_at;
  ScopeLane lane;
  std::array<std::uint64_t, kDropSlots> drop_counters{};
  // Milliseconds after arming plus one (0 for none); only ever raised.
  std::uint64_t last_traffic_ms = 0;
  std::uint64_t last_injection_ack_ms = 0;
  std::optional<DriverFenceSample> driver_fence_sample;
  // The stop the routing recorded for itself, with the value stored beside it.
  std::optional<std::pair<StopOrigin, std::uint32_t>> recorded_stop;
};

// Counts an event posted with `label` and `code` at `now`: a drop in its slot (by exact label), or
// traffic. Runs only in a job of `journal.lane` (a scope's event post counts there); never fails,
// never waits, allocates nothing.
void count_route_journal_event(RouteJournal& journal, std::string_view label, std::uint32_t code,
                               StopInstant now);
bool driver_fence_sample_due(RouteJournal& journal, StopInstant now);
void record_driver_fence_sample(RouteJournal& journal, std::optional<DriverFenceRecord> record,
                                StopInstant now);

// The self-stop report and the driver drain text.
std::string_view driver_fence_reason_label(std::uint16_t reason);

struct SelfStopReport {
  StopOrigin stop;
  std::string drops;
  std::chrono::nanoseconds armed_for{0};
  std::optional<std::chrono::nanoseconds> traffic_age;
  std::optional<std::uint16_t> driver_fence;
};
SelfStopReport build_self_stop_report(RouteJournal& journal, const StopOrigin& stop,
                                      StopInstant now);
std::string format_self_stop_line(const SelfStopReport& report, std::string_view slug,
                                  std::uint32_t process_id);

struct DriverDrainState {
  std::uint64_t drain_since_s = 0;
  std::optional<std::uint64_t> fenced_age_s;
  std::uint32_t step = 0;
  std::uint32_t pending_tcp = 0;
  std::uint32_t pending_udp = 0;
  std::uint16_t fence_reason = 0;
  bool released = false;
  std::optional<std::uint32_t> blocking;
};
std::string format_drain_state(const std::optional<DriverDrainState>& state);

}  // namespace quorvan::v1_client_service
