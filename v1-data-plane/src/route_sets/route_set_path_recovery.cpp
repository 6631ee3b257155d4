#include "v1_data_plane/route_sets/route_set_path_recovery.hpp"

#include <algorithm>
#include <limits>

#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {

namespace {
constexpr std::size_t kStoredReasonChars = 160;

std::string no_longer_current(std::uint64_t id) {
  return "path request " + std::to_string(id) + " is no longer current";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

RouteDuration backoff_delay(RouteDuration base, RouteDuration cap, std::uint32_t failures) {
  auto shift = std::min<std::uint32_t>(failures - 1, 16);
  auto factor = std::int64_t{1} << shift;
  auto max = std::numeric_limits<RouteDuration::rep>::max();
  // A product past the largest duration saturates, so the cap applies.
  auto delay = base.count() > max / factor ? RouteDuration(max) : base * factor;
  return std::min(delay, cap);
}
}  // namespace

PathRecovery::PathRecovery(const DataPlanePolicy& policy)
    : backoff_base(policy.backoff_base),
      backoff_cap(policy.backoff_cap),
      replacement_backoff_base(policy.replacement_backoff_base),
      replacement_backoff_cap(policy.replacement_backoff_cap),
      standby_hold(policy.standby_hold),
      answer_timeout(policy.answer_timeout),
      replacement_answer_timeout(policy.replacement_answer_timeout) {}

void PathRecovery::fail_path_request(std::string_view reason, RouteInstant now) {
  if (!pending) return;
  auto request = *pending;
  pending.reset();
  if (request.kind == PathRequestKind::better_same_exit) {
    if (ends_with(reason, "no better same-exit path")) {
      better_path_outcome = 1;
    } else if (reason.find("deadline exceeded") != std::string_view::npos ||
               reason.find("did not answer") != std::string_view::npos) {
      better_path_outcome = 2;
    } else {
      better_path_outcome = 3;
    }
    return;
  }
  failed_requests += 1;
  if (consecutive_failures < std::numeric_limits<std::uint32_t>::max()) consecutive_failures += 1;
  bool replacement = request.kind == PathRequestKind::replacement;
  retry_not_before = now + backoff_delay(replacement ? replacement_backoff_base : backoff_base,
                                         replacement ? replacement_backoff_cap : backoff_cap,
                                         consecutive_failures);
  last_failure = shorten_failure_text(reason, kStoredReasonChars);
}

std::optional<PathRequest> PathRecovery::next_path_request(std::optional<PathRequestKind> kind,
                                                           RouteInstant now) {
  if (!kind) {
    wanted.reset();
    pending.reset();
    consecutive_failures = 0;
    retry_not_before.reset();
    return std::nullopt;
  }
  if (!wanted || wanted->kind != *kind) {
    wanted = Wanted{*kind, now};
    if (pending && pending->kind != *kind && !pending->answered) pending.reset();
    if (*kind == PathRequestKind::replacement) {
      consecutive_failures = 0;
      retry_not_before.reset();
    }
  }
  if (pending) {
    if (pending->answered) return pending;
    auto timeout =
        pending->kind == PathRequestKind::replacement ? replacement_answer_timeout : answer_timeout;
    if (elapsed_since(pending->started_at, now) < timeout) return pending;
    fail_path_request("control plane did not answer", now);
  }
  if (retry_not_before && *retry_not_before > now) return std::nullopt;
  if (*kind == PathRequestKind::standby && elapsed_since(wanted->since, now) < standby_hold) {
    return std::nullopt;
  }
  if (*kind == PathRequestKind::better_same_exit && better_path_outcome != kNoBetterPathOutcome) {
    return std::nullopt;
  }
  request_sequence += 1;
  pending = PathRequest{now, request_sequence, false, *kind};
  return pending;
}

base::Result<PathRequestKind> PathRecovery::accept_path_offer(std::uint64_t request_id,
                                                              std::uint64_t offer_sequence,
                                                              RouteInstant now) {
  if (!pending || pending->request_id != request_id) {
    return base::fail(no_longer_current(request_id));
  }
  if (pending->answered) {
    return base::fail("path request " + std::to_string(request_id) + " is already answered");
  }
  if (offer_sequence < latest_attached_sequence) {
    fail_path_request("offer predates a newer attached path", now);
    return base::fail("offer predates a newer attached path");
  }
  pending->answered = true;
  return pending->kind;
}

base::Status PathRecovery::complete_path_request(std::uint64_t request_id,
                                                 std::uint64_t attached_sequence) {
  if (!pending || pending->request_id != request_id || !pending->answered) {
    return base::fail(no_longer_current(request_id));
  }
  if (attached_sequence < latest_attached_sequence) {
    failed_requests += 1;
    return base::fail("offer predates a newer attached path");
  }
  latest_attached_sequence = attached_sequence;
  if (pending->kind == PathRequestKind::better_same_exit) better_path_outcome = 0;
  pending.reset();
  consecutive_failures = 0;
  retry_not_before.reset();
  last_failure.reset();
  completed_requests += 1;
  return {};
}

bool PathRecovery::fail_path_request_if_current(std::uint64_t request_id, std::string_view reason,
                                                RouteInstant now) {
  if (!pending || pending->request_id != request_id) return false;
  fail_path_request(reason, now);
  return true;
}

}  // namespace quorvan::v1_data_plane
