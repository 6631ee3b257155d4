#include "v1_data_plane/route_sets/route_set_path_health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvan::v1_data_plane {

namespace {
double to_ms(RouteDuration duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  auto nanos = (duration - seconds).count();
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

void append_outcome(PathHealth& health, std::uint8_t outcome, const DataPlanePolicy& policy) {
  health.outcomes.push_back(outcome);
  auto window = std::max<std::uint64_t>(1, policy.health_window);
  while (health.outcomes.size() > window) health.outcomes.pop_front();
}
}  // namespace

void record_probe_sent(PathHealth& health, std::uint64_t sequence, RouteInstant sent_at) {
  health.pending[sequence] = sent_at;
}

std::optional<double> record_probe_reply(PathHealth& health, std::uint64_t sequence,
                                         RouteInstant received_at, const DataPlanePolicy& policy) {
  auto it = health.pending.find(sequence);
  if (it == health.pending.end()) return std::nullopt;
  auto sample = to_ms(elapsed_since(it->second, received_at));
  health.pending.erase(it);
  health.smoothed_rtt_ms =
      health.has_smoothed_rtt ? 0.875 * health.smoothed_rtt_ms + 0.125 * sample : sample;
  health.has_smoothed_rtt = true;
  if (health.has_last_rtt) {
    health.jitter_ms = 0.875 * health.jitter_ms + 0.125 * std::abs(sample - health.last_rtt_ms);
  }
  health.has_last_rtt = true;
  health.last_rtt_ms = sample;
  health.last_sample_at = received_at;
  append_outcome(health, 1, policy);
  return sample;
}

void expire_pending_probes(PathHealth& health, RouteInstant now, const DataPlanePolicy& policy) {
  std::size_t expired = 0;
  for (auto it = health.pending.begin(); it != health.pending.end();) {
    if (elapsed_since(it->second, now) >= policy.probe_timeout) {
      it = health.pending.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  for (std::size_t i = 0; i < expired; ++i) append_outcome(health, 0, policy);
}

PathHealthSummary summarize_path_health(const PathHealth& health, RouteInstant now,
                                        const DataPlanePolicy& policy) {
  PathHealthSummary summary;
  summary.samples = health.outcomes.size();
  auto lost = static_cast<std::uint64_t>(std::count(health.outcomes.begin(), health.outcomes.end(), 0));
  summary.loss_ratio =
      summary.samples == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(summary.samples);
  summary.sample_age = elapsed_since(health.last_sample_at, now);
  summary.healthy = summary.sample_age < policy.max_sample_age &&
                    (summary.samples < 4 || summary.loss_ratio < policy.max_failure_ratio);
  summary.has_rtt = health.has_smoothed_rtt;
  summary.rtt_ms = health.smoothed_rtt_ms;
  summary.jitter_ms = health.jitter_ms;
  return summary;
}

namespace {
double path_score(const PathHealthSummary& summary) {
  double rtt = summary.has_rtt ? summary.rtt_ms : std::numeric_limits<double>::infinity();
  return rtt + 2.0 * summary.jitter_ms + 400.0 * summary.loss_ratio;
}

std::string whole(double value) {
  if (!std::isfinite(value)) return value > 0 ? "inf" : (value < 0 ? "-inf" : "NaN");
  return std::to_string(static_cast<long long>(std::llround(value)));
}
}  // namespace

FailoverDecision decide_path_failover(const DataPlanePolicy& policy,
                                      const PathHealthSummary& primary,
                                      const std::optional<PathHealthSummary>& standby,
                                      FailoverTracker& tracker, RouteInstant now) {
  if (!standby || !standby->healthy) {
    tracker.better_since.reset();
    return FailoverStay{};
  }
  if (!primary.healthy) {
    if (primary.sample_age >= policy.max_sample_age) {
      return FailOver{"primary silent for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         primary.sample_age)
                                         .count()) +
                      " ms"};
    }
    return FailOver{"primary loss " + whole(primary.loss_ratio * 100.0) + "%"};
  }
  double p = path_score(primary);
  double s = path_score(*standby);
  double ratio_margin = policy.switch_margin_ratio * p;
  double margin = std::isnan(ratio_margin) ? policy.switch_margin_ms
                                           : std::max(policy.switch_margin_ms, ratio_margin);
  double allowance = (primary.jitter_ms + standby->jitter_ms) * policy.switch_jitter_factor;
  double threshold = s + (std::isnan(allowance) ? margin : std::max(margin, allowance));
  // A primary without any round-trip time scores infinity, and so would its margin; any standby
  // that has a time is then better, not held to an infinite threshold.
  bool better = std::isinf(p) && p > 0 ? std::isfinite(s) : p > threshold;
  auto min_samples = std::min(policy.switch_min_samples, policy.health_window);
  if (!better || standby->samples < min_samples) {
    tracker.better_since.reset();
    return FailoverStay{};
  }
  if (!tracker.better_since) tracker.better_since = now;
  bool cooled = !tracker.last_switch ||
                elapsed_since(*tracker.last_switch, now) >= policy.switch_cooldown;
  bool sustained = elapsed_since(*tracker.better_since, now) >= policy.switch_sustain;
  if (cooled && sustained) {
    return PreferStandby{
        "standby " + whole(s) + " beats primary " + whole(p) + " for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(policy.switch_sustain)
                           .count()) +
        "s"};
  }
  return FailoverStay{};
}

}  // namespace quorvan::v1_data_plane
