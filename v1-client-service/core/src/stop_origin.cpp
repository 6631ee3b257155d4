#include "v1_client_service/stop_origin.hpp"

#include <algorithm>
#include <limits>

#include "base/hex.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr std::array<std::string_view, 16> kOrigins = {
    "requested",           "direct",
    "account_retired",     "configuration_retired",
    "session_lapsed",      "grant_expired",
    "grant_refresh",       "status_refused",
    "game_file_changed",   "game_file_revoke_bound",
    "game_file_lost",      "publication_failed",
    "tcp_dispatcher",      "udp_dispatcher",
    "udp_breaker",         "tcp_breaker",
};

constexpr std::array<std::string_view, 13> kOperations = {
    "none",     "refresh",    "publish",    "accept",        "tcp_permit",
    "tcp_open", "dispatch",   "udp_start",  "udp_transport", "udp_read",
    "udp_select", "udp_inject", "udp_ended",
};

constexpr std::array<std::string_view, kDropSlots> kDropNames = {
    "pending_capacity",      "relay_unavailable", "failed_exit_endpoint", "route_selection",
    "route_plan_stale",      "route_no_exit",     "native_selection",     "selection_worker",
    "route_udp_unavailable", "stale_capture",     "capture_unusable",     "no_return_slot",
    "exit_capacity",         "tcp_accept_refused",
};

constexpr std::array<std::string_view, 19> kFenceReasons = {
    "none",          "journal_full",        "redirect_limit", "shape",
    "track_flow",    "expiry",              "revoke",         "owner",
    "cancel",        "publish_failed",      "cleanup_parse",  "udp",
    "unredirected_reauth", "redirect_expired", "stream",      "filter_deleted",
    "closing",       "flow_limit",          "classify_binding",
};

constexpr std::array<std::string_view, 16> kDrainSteps = {
    "not_reported",     "fenced",          "work_wait",        "filters_removed",
    "callbacks_drained", "contexts_removed", "store_revoked",  "udp_released",
    "admission_released", "udp_pending",   "flows_wait",       "streams_wait",
    "endpoints_wait",   "listener_wait",   "unpublished_wait", "drained",
};

constexpr std::array<std::string_view, 10> kDrainBlockers = {
    "game", "accepted", "prepared", "proxy", "accept_child",
    "listener", "udp_endpoint", "udp_flow", "udp_io", "udp_filters",
};

template <std::size_t N>
std::string_view label_of(const std::array<std::string_view, N>& labels, std::size_t value) {
  return value < N ? labels[value] : std::string_view("unknown");
}

template <class T>
std::string number_or_none(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "none";
}

std::uint64_t millis_of(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - seconds).count();
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos) / 1'000'000;
}

std::chrono::nanoseconds since(StopInstant earlier, StopInstant later) {
  return later > earlier ? std::chrono::nanoseconds(later - earlier) : std::chrono::nanoseconds(0);
}

void raise_to(std::uint64_t& cell, std::uint64_t value) {
  cell = std::max(cell, value);
}

}  // namespace

std::string_view stop_origin_label(StopOriginKind origin) {
  return label_of(kOrigins, static_cast<std::size_t>(origin));
}

std::string_view stop_operation_label(StopOperation operation) {
  return label_of(kOperations, static_cast<std::size_t>(operation));
}

std::string StopOperationContext::display() const {
  return std::string(stop_operation_label(operation_));
}

std::string StopOperationContext::debug() const {
  return "StopOperation(" + std::string(stop_operation_label(operation_)) + ")";
}

std::string HttpClientFailure::display() const {
  return timed_out_ ? "HTTP request timed out" : "HTTP request failed";
}

std::string HttpClientFailure::debug() const {
  return std::string("HttpClientFailure { timed_out: ") + (timed_out_ ? "true" : "false") + " }";
}

StopOrigin classify_worker_failure(StopOriginKind origin, StopOperation default_operation,
                                   const ServiceError& error, StopInstant now) {
  StopOrigin stop;
  if (const auto* read = error.find_in_chain<NativeUdpReadFailure>()) {
    stop.udp_read_failure = read->error();
  }
  const auto* operation = error.find<StopOperationContext>();
  stop.operation = operation ? operation->operation() : default_operation;
  if (stop.operation == StopOperation::tcp_permit) {
    if (const auto* status = error.find_in_chain<EndpointPermitStatus>()) {
      stop.permit_failure = PermitFailure::http;
      stop.permit_http_status = status->status();
    } else if (error.find_in_chain<DeadlineElapsed>()) {
      stop.permit_failure = PermitFailure::timeout;
    } else if (const auto* client = error.find_in_chain<HttpClientFailure>()) {
      stop.permit_failure = client->timed_out() ? PermitFailure::timeout : PermitFailure::transport;
    } else {
      stop.permit_failure = PermitFailure::rejected;
    }
  }
  for (const ErrorKind* link : error.chain()) {
    const auto* io = kind_as<IoError>(link);
    if (!io) continue;
    if (!stop.win32 && io->windows_error) stop.win32 = io->windows_error;
    if (!stop.ntstatus && io->native_status) stop.ntstatus = io->native_status->ntstatus;
  }
  if (!stop.win32 && stop.udp_read_failure == NativeUdpReadError::LiveReadRefused) {
    stop.win32 = 5;
  }
  stop.origin = origin == StopOriginKind::udp_dispatcher &&
                        stop.udp_read_failure == NativeUdpReadError::GrantExpired
                    ? StopOriginKind::grant_expired
                    : origin;
  stop.stopped_at = now;
  return stop;
}

StopOriginSummary summarize_stop_origin(const StopOrigin& stop) {
  return StopOriginSummary{std::string(stop_origin_label(stop.origin)),
                           std::string(stop_operation_label(stop.operation)), stop.ntstatus,
                           stop.win32};
}

std::string format_stop_origin_suffix(const StopOrigin& stop, StopInstant now) {
  return " stop_origin=" + std::string(stop_origin_label(stop.origin)) +
         " stop_op=" + std::string(stop_operation_label(stop.operation)) +
         " stop_ntstatus=" + base::hex_or_none(stop.ntstatus) +
         " stop_win32=" + number_or_none(stop.win32) +
         " stop_age_ms=" + std::to_string(millis_of(since(stop.stopped_at, now)));
}

std::string_view drop_slot_name(std::size_t slot) {
  return slot < kDropSlots ? kDropNames[slot] : std::string_view();
}

void count_route_journal_event(RouteJournal& journal, std::string_view label, std::uint32_t code,
                               StopInstant now) {
  constexpr std::string_view kRefused = "tcp_accept_refused";
  constexpr std::string_view kDrop = "_drop";
  if (label.size() == kRefused.size() && label == kRefused) {
    ++journal.drop_counters[13];
    return;
  }
  if (label.size() >= kDrop.size() && label.ends_with(kDrop)) {
    const std::string_view name = label.substr(0, label.size() - kDrop.size());
    for (std::size_t slot = 0; slot < 13; ++slot) {
      if (kDropNames[slot].size() == name.size() && kDropNames[slot] == name) {
        ++journal.drop_counters[slot];
        return;
      }
    }
  }
  const bool injection_ack = label == "native_udp_injection_ack" && code == 0;
  const bool traffic = label == "tcp_endpoint_open" ||
                       (code == 0 && (label == "relay_enqueue_result" ||
                                      label == "tcp_native_admission" || injection_ack));
  if (!traffic) return;
  const std::uint64_t ms = millis_of(since(journal.armed_at, now));
  const std::uint64_t value = ms == std::numeric_limits<std::uint64_t>::max() ? ms : ms + 1;
  raise_to(journal.last_traffic_ms, value);
  if (injection_ack) raise_to(journal.last_injection_ack_ms, value);
}

bool driver_fence_sample_due(RouteJournal& journal, StopInstant now) {
  return journal.lane.call([&] {
    if (!journal.driver_fence_sample) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(
               since(journal.driver_fence_sample->taken_at, now))
               .count() >= 10;
  });
}

void record_driver_fence_sample(RouteJournal& journal, std::optional<DriverFenceRecord> record,
                                StopInstant now) {
  journal.lane.call([&] { journal.driver_fence_sample = DriverFenceSample{now, record}; });
}

std::string_view driver_fence_reason_label(std::uint16_t reason) {
  return label_of(kFenceReasons, reason);
}

// One job of the journal's lane reads it whole, after every event posted before the call.
SelfStopReport build_self_stop_report(RouteJournal& journal, const StopOrigin& stop,
                                      StopInstant now) {
  SelfStopReport report;
  report.stop = stop;
  journal.lane.call([&] {
    StopInstant end = now;
    if (journal.recorded_stop && journal.recorded_stop->second == 0) {
      end = journal.recorded_stop->first.stopped_at;
    }
    report.armed_for = since(journal.armed_at, end);
    if (const std::uint64_t last = journal.last_traffic_ms; last != 0) {
      const StopInstant at = journal.armed_at + std::chrono::milliseconds(last - 1);
      report.traffic_age = since(at, now);
    }
    for (std::size_t slot = 0; slot < kDropSlots; ++slot) {
      if (slot != 0) report.drops += ",";
      report.drops +=
          std::string(kDropNames[slot]) + ":" + std::to_string(journal.drop_counters[slot]);
    }
    if (journal.driver_fence_sample && journal.driver_fence_sample->record) {
      report.driver_fence = journal.driver_fence_sample->record->fence_reason;
    }
  });
  return report;
}

std::string format_self_stop_line(const SelfStopReport& report, std::string_view slug,
                                  std::uint32_t process_id) {
  const StopOrigin& stop = report.stop;
  std::string line = "Gen2 routing stopped itself game=" + std::string(slug);
  line += " origin=" + std::string(stop_origin_label(stop.origin));
  line += " op=" + std::string(stop_operation_label(stop.operation));
  line += " ntstatus=" + base::hex_or_none(stop.ntstatus);
  line += " win32=" + number_or_none(stop.win32);
  line += " armed_s=" +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(report.armed_for).count());
  line += " traffic_age_ms=" +
          (report.traffic_age ? std::to_string(millis_of(*report.traffic_age)) : "none");
  line += " drops=" + report.drops;
  line += " driver_fence=" +
          (report.driver_fence ? std::string(driver_fence_reason_label(*report.driver_fence))
                               : std::string("none"));
  line += " pid=" + std::to_string(process_id);
  line += " udp_read_failure=" +
          (stop.udp_read_failure
               ? std::string(native_udp_read_error_text(*stop.udp_read_failure))
               : std::string("none"));
  if (stop.grant) {
    const GrantSnapshot& grant = *stop.grant;
    line += " grant_sequence=" + std::to_string(grant.grant_sequence);
    line += " backend_proof_ms=" + number_or_none(grant.backend_proof_ms);
    line += std::string(" newer_backend_proof=") + (grant.newer_backend_proof ? "true" : "false");
    line += " backend_check=" + grant.backend_check;
    line += " backend_check_age_ms=" + number_or_none(grant.backend_check_age_ms);
  }
  if (stop.permit_failure) {
    switch (*stop.permit_failure) {
      case PermitFailure::http:
        line += " tcp_permit_failure=http tcp_permit_http_status=" +
                std::to_string(stop.permit_http_status);
        break;
      case PermitFailure::timeout:
        line += " tcp_permit_failure=timeout";
        break;
      case PermitFailure::transport:
        line += " tcp_permit_failure=transport";
        break;
      case PermitFailure::rejected:
        line += " tcp_permit_failure=rejected";
        break;
    }
  }
  return line;
}

std::string format_drain_state(const std::optional<DriverDrainState>& state) {
  if (!state) return " drain_step=unavailable";
  std::string text = " drain_step=" + std::string(label_of(kDrainSteps, state->step));
  text += " drain_since_s=" + std::to_string(state->drain_since_s);
  text += " fenced_age_s=" + number_or_none(state->fenced_age_s);
  text += " pending_tcp=" + std::to_string(state->pending_tcp);
  text += " pending_udp=" + std::to_string(state->pending_udp);
  text += " blocking_k=" +
          (state->blocking ? std::string(label_of(kDrainBlockers, *state->blocking))
                           : std::string("none"));
  text += std::string(" released=") + (state->released ? "true" : "false");
  text += " fence_reason=" + std::string(driver_fence_reason_label(state->fence_reason));
  return text;
}

}  // namespace quorvan::v1_client_service
