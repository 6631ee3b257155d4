#include "v1_client_service/scope_record.hpp"

#include <array>
#include <limits>
#include <utility>

namespace quorvan::v1_client_service {

namespace {

ScopeInstant now() {
  return std::chrono::steady_clock::now();
}

// An origin the account's or configuration's end overrides: the scope ended because of them.
ScopeStopOrigin effective_origin(Gen2Scope& scope, ScopeStopOrigin origin) {
  switch (origin) {
    case ScopeStopOrigin::direct:
    case ScopeStopOrigin::game_file_changed:
    case ScopeStopOrigin::game_file_revoke_bound:
    case ScopeStopOrigin::game_file_lost:
      return origin;
    default:
      break;
  }
  if (!scope_account_live(scope)) return ScopeStopOrigin::account_retired;
  if (!shared_deadline_pending(scope)) return ScopeStopOrigin::configuration_retired;
  return origin;
}

bool lease_related(ScopeStopOrigin origin) {
  return origin == ScopeStopOrigin::session_lapsed || origin == ScopeStopOrigin::grant_expired ||
         origin == ScopeStopOrigin::grant_refresh;
}

// Publishes `record` when no stop was recorded yet; whether it did.
bool publish_first(Gen2Scope& scope, ScopeEndRecord record) {
  if (!scope.ending.keep_record(record)) return false;
  scope.status.send(record);
  return true;
}

}  // namespace

std::string_view scope_stop_origin_name(ScopeStopOrigin origin) {
  return stop_origin_label(origin);
}
std::string_view scope_stop_op_name(ScopeStopOp op) {
  return stop_operation_label(op);
}

// A job of the lane: the count, the book and the posted version move together.
void ScopeEvents::keep(ScopeEvent event, std::uint32_t counted_code, ScopeInstant at) {
  count_route_journal_event(route_journal_, event.label, counted_code, at);
  ++counts_[event.label];
  events_.push_back(std::move(event));
  if (events_.size() > kKept) events_.pop_front();
  posted_.send(++posted_count_);
}

void ScopeEvents::post(ScopeEvent event) {
  lane().post([this, event = std::move(event), at = now()]() mutable {
    const auto counted = static_cast<std::uint32_t>(event.code);
    keep(std::move(event), counted, at);
  });
}

void ScopeEvents::post(ScopeEvent event, std::uint32_t counted_code,
                       api_types::V1Gen2ServiceDiagnosticEvent journal, ScopeInstant at) {
  lane().post([this, event = std::move(event), counted_code, journal = std::move(journal),
               at]() mutable {
    append_service_event(journal_, std::move(journal), at);
    keep(std::move(event), counted_code, at);
  });
}

std::deque<ScopeEvent> ScopeEvents::snapshot() const {
  return lane().call([this] { return events_; });
}

std::uint64_t ScopeEvents::count(std::string_view label) const {
  return lane().call([this, label] {
    auto found = counts_.find(label);
    return found == counts_.end() ? std::uint64_t{0} : found->second;
  });
}

bool shared_deadline_pending(const Gen2Scope& scope) {
  return scope.configuration_deadline && now() < *scope.configuration_deadline;
}

bool scope_stopping(const Gen2Scope& scope) {
  return scope.stop_signal.borrow() != 0;
}

bool scope_account_live(const Gen2Scope& scope) {
  return !scope.account_stop || !base::stop_seen(scope.account_stop);
}

bool scope_live(Gen2Scope& scope) {
  return shared_deadline_pending(scope) && !scope_stopping(scope) && scope_account_live(scope);
}

bool scope_grant_valid(Gen2Scope& scope) {
  if (!scope_live(scope)) return false;
  const auto deadline = scope.grant_deadline.borrow();
  return deadline && now() < *deadline;
}

void post_scope_event(Gen2Scope& scope, std::string_view label, std::int32_t code) {
  post_scope_journal_event(scope, label, code, {}, {}, code);
}

void post_scope_detail_event(Gen2Scope& scope, std::string_view label, std::int32_t code,
                             std::string details) {
  post_scope_journal_event(scope, label, code, std::move(details), {}, code);
}

void count_scope_journal_only(Gen2Scope& scope, std::string_view label, std::uint32_t code) {
  RouteJournal& journal = scope.journal;
  journal.lane.post([&journal, label, code, at = std::chrono::steady_clock::now()] {
    count_route_journal_event(journal, label, code, at);
  });
}

void post_scope_journal_event(Gen2Scope& scope, std::string_view label, std::int32_t code,
                              std::string details, api_types::V1Gen2ServiceDiagnosticEvent fields,
                              std::int32_t counted_code) {
  const auto at = std::chrono::steady_clock::now();
  fields.kind = std::string(label);
  fields.scope = scope.number;
  fields.policy_generation = scope.policy_generation;
  fields.result = static_cast<std::uint32_t>(code);
  scope.events.post(ScopeEvent{std::string(label), code, std::move(details)},
                    static_cast<std::uint32_t>(counted_code), std::move(fields), at);
}

std::pair<ScopeInstant, bool> ScopeEnding::request_stop(ScopeInstant at) {
  return lane_.call([this, at] {
    if (!stop_instant_) stop_instant_ = at;
    return std::pair{*stop_instant_, !std::exchange(stop_requested_, true)};
  });
}

void ScopeEnding::keep_stop(ScopeInstant at) {
  lane_.call([this, at] {
    if (!stop_instant_) stop_instant_ = at;
  });
}

std::optional<ScopeInstant> ScopeEnding::stopped_at() const {
  return lane_.call([this] { return stop_instant_; });
}

bool ScopeEnding::keep_record(const ScopeEndRecord& record) {
  return lane_.call([this, &record] {
    if (record_) return false;
    record_ = record;
    return true;
  });
}

std::optional<ScopeEndRecord> ScopeEnding::record() const {
  return lane_.call([this] { return record_; });
}

void ScopeEnding::store_failure(std::shared_ptr<const ServiceError> failure) {
  lane_.call([this, &failure] {
    if (!failure_) failure_ = std::move(failure);
  });
}

std::shared_ptr<const ServiceError> ScopeEnding::take_failure() {
  return lane_.call([this] { return std::exchange(failure_, nullptr); });
}

void store_scope_failure(Gen2Scope& scope, std::shared_ptr<const ServiceError> failure) {
  scope.ending.store_failure(std::move(failure));
}

std::shared_ptr<const ServiceError> take_scope_failure(Gen2Scope& scope) {
  return scope.ending.take_failure();
}

// The stop's record is kept before any worker hears of the stop: a worker that ends because it
// heard it records its own end too, and only the first record counts.
void request_scope_stop(Gen2Scope& scope) {
  const auto [at, first] = scope.ending.request_stop(now());
  scope.grant_deadline.send(std::nullopt);
  if (first) {
    post_scope_event(scope, "scope_stop_requested", 0);
    ScopeEndRecord record;
    record.operation = ScopeStopOp::none;
    record.stopped_at = at;
    record.origin = !scope_account_live(scope)        ? ScopeStopOrigin::account_retired
                    : !shared_deadline_pending(scope) ? ScopeStopOrigin::configuration_retired
                                                      : ScopeStopOrigin::requested;
    publish_first(scope, record);
  }
  scope.stop_signal.send(scope.stop_signal.borrow() + 1);
}

void stop_scope_with_status(Gen2Scope& scope, ScopeEndRecord record) {
  record.origin = effective_origin(scope, record.origin);
  if (lease_related(record.origin)) {
    // The grant count, and how far the proof the last grant followed ran past the stop.
    GrantSnapshot grant;
    grant.backend_check = "none";
    grant.grant_sequence = scope.grant_sequence.borrow();
    if (const auto proof = scope.grant_proof_instant.borrow()) {
      grant.backend_proof_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*proof - record.stopped_at).count();
    }
    record.grant = grant;
  }
  publish_first(scope, record);
  request_scope_stop(scope);
}

void record_scope_grant(Gen2Scope& scope, ScopeInstant deadline, ScopeInstant proof_instant,
                        std::optional<std::uint64_t> count) {
  scope.grant_deadline.send(deadline);
  scope.grant_proof_instant.send(proof_instant);
  scope.grant_sequence.send(count ? *count : scope.grant_sequence.borrow() + 1);
}

void mark_scope_recent(Gen2Scope& scope, ScopeInstant at) {
  const auto after = at > scope.mark_base ? at - scope.mark_base : ScopeInstant::duration::zero();
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(after).count());
  scope.recent_mark_ms.send(ms == std::numeric_limits<std::uint64_t>::max() ? ms : ms + 1);
}

}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {

std::shared_ptr<const void> take_scope_work(const std::shared_ptr<ScopeWorkTracker>& tracker) {
  tracker->lane_.post([tracker] { ++tracker->count_; });
  return std::shared_ptr<const void>(nullptr, [tracker](const void*) {
    tracker->lane_.post([tracker] {
      if (--tracker->count_ == 0) tracker->idle_.send(tracker->idle_.borrow() + 1);
    });
  });
}

}  // namespace quorvan::v1_client_service
