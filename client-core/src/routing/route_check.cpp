#include "client_core/routing/route_check.hpp"

#include "client_core/redaction.hpp"

namespace quorvan::client_core {
namespace {

using namespace route_check_state;
using std::chrono::duration_cast;
using std::chrono::seconds;

std::int64_t whole_seconds(RouteCheckClock::duration d) { return duration_cast<seconds>(d).count(); }

void finish(RouteCheck& check, RouteCheckOutcome outcome, std::string detail,
            RouteCheckClock::time_point now) {
  check.state = Finished{outcome, std::move(detail), now};
}

std::uint64_t increase(std::uint64_t now_value, std::uint64_t old_value) {
  return now_value > old_value ? now_value - old_value : 0;
}

}  // namespace

OptimizeCounters optimize_counters(const api_types::V1MultipathStatus& m) {
  return {m.optimize_checks_started,      m.optimize_checks_finished,
          m.optimize_checks_no_better,    m.optimize_measured_promotions,
          m.optimize_policy_promotions,   m.optimize_checks_failed,
          m.optimize_checks_timed_out,    m.optimize_checks_interrupted};
}

OptimizeSnapshot optimize_snapshot(const api_types::V1ServiceStatus* status) {
  OptimizeSnapshot snapshot;
  if (status == nullptr) return snapshot;
  if (status->route_set && !status->route_set->groups.empty()) {
    for (const auto& group : status->route_set->groups) {
      if (!group.multipath) continue;
      snapshot.emplace(group.exit_region_id + "/" + group.exit_id, optimize_counters(*group.multipath));
    }
    return snapshot;
  }
  if (status->multipath) snapshot.emplace("start", optimize_counters(*status->multipath));
  return snapshot;
}

bool start_route_check(RouteCheck& check, const api_types::V1ServiceStatus* status,
                       RouteCheckClock::time_point now) {
  if (std::holds_alternative<Running>(check.state)) return false;
  Running running;
  running.started_at = now;
  running.baseline = optimize_snapshot(status);
  for (const auto& [key, counters] : running.baseline) {
    if (counters.finished < counters.started) running.unfinished_entries.insert(key);
  }
  check.state = std::move(running);
  return true;
}

void route_check_answered(RouteCheck& check, const RouteCheckRequestResult& result,
                          RouteCheckClock::time_point now) {
  auto* running = std::get_if<Running>(&check.state);
  if (running == nullptr) return;
  if (result) {
    running->answered_at = now;
    return;
  }
  if (result.error().text) {
    finish(check, RouteCheckOutcome::CheckFailed,
           "(" + redact_private_text(*result.error().text) + ")", now);
  } else {
    finish(check, RouteCheckOutcome::CheckFailed,
           "This connection cannot check routes live; reconnect and try again.", now);
  }
}

void evaluate_route_check(RouteCheck& check, const api_types::V1ServiceStatus* status,
                          RouteCheckClock::time_point now) {
  if (auto* finished = std::get_if<Finished>(&check.state)) {
    if (whole_seconds(now - finished->finished_at) > 11) check.state = Idle{};
    return;
  }
  auto* running = std::get_if<Running>(&check.state);
  if (running == nullptr) return;
  if (status == nullptr) {
    finish(check, RouteCheckOutcome::Interrupted, "The connection ended.", now);
    return;
  }
  if (!running->answered_at) {
    if (whole_seconds(now - running->started_at) >= 20) {
      finish(check, RouteCheckOutcome::TimedOut, "The Quorvan service did not answer.", now);
    }
    return;
  }
  const OptimizeSnapshot snapshot = optimize_snapshot(status);
  // An entry still being checked at the start that has gone means the route changed under it.
  for (const auto& key : running->unfinished_entries) {
    if (!snapshot.contains(key)) running->route_changed = true;
  }
  running->unfinished_entries.clear();
  OptimizeCounters d;
  for (const auto& [key, now_counters] : snapshot) {
    OptimizeCounters old;
    if (auto found = running->baseline.find(key);
        found != running->baseline.end() && now_counters.started >= found->second.started) {
      old = found->second;  // else the service restarted its counting: compare with zero
    }
    d.started += increase(now_counters.started, old.started);
    d.finished += increase(now_counters.finished, old.finished);
    d.no_better += increase(now_counters.no_better, old.no_better);
    d.measured_promotions += increase(now_counters.measured_promotions, old.measured_promotions);
    d.policy_promotions += increase(now_counters.policy_promotions, old.policy_promotions);
    d.failed += increase(now_counters.failed, old.failed);
    d.timed_out += increase(now_counters.timed_out, old.timed_out);
    d.interrupted += increase(now_counters.interrupted, old.interrupted);
    if (now_counters.finished < now_counters.started) running->unfinished_entries.insert(key);
  }
  const std::int64_t waited = whole_seconds(now - *running->answered_at);
  if (d.measured_promotions > 0) return finish(check, RouteCheckOutcome::FasterRoute, "", now);
  if (!running->unfinished_entries.empty()) {
    if (waited >= 150) {
      finish(check, RouteCheckOutcome::TimedOut,
             "The check did not finish; your game keeps its current route.", now);
    }
    return;
  }
  if (d.policy_promotions > 0) return finish(check, RouteCheckOutcome::PreferenceRoute, "", now);
  if (running->route_changed || d.interrupted > 0) {
    return finish(check, RouteCheckOutcome::Interrupted,
                  "Your route changed while it was being checked; try again in a minute.", now);
  }
  if (d.started > 0) {
    if (d.failed > 0) {
      return finish(check, RouteCheckOutcome::CheckFailed,
                    d.no_better > 0 ? "Some routes could not be checked; try again in a minute."
                                    : "The check failed; try again in a minute.",
                    now);
    }
    if (d.timed_out > 0) {
      return finish(check, RouteCheckOutcome::TimedOut,
                    "Quorvan did not answer in time; your game keeps its current route.", now);
    }
    const bool best = d.no_better == d.finished && d.no_better != 0;
    return finish(check, best ? RouteCheckOutcome::AlreadyBest : RouteCheckOutcome::Unconfirmed, "",
                  now);
  }
  if (waited >= 20) {
    finish(check, RouteCheckOutcome::CheckFailed,
           "No route could be checked right now; try again in a minute.", now);
  }
}

std::optional<std::pair<std::string, bool>> route_check_text(const RouteCheck& check) {
  if (std::holds_alternative<Idle>(check.state)) return std::nullopt;
  if (std::holds_alternative<Running>(check.state)) return std::pair<std::string, bool>{"Checking routes...", true};
  const auto& finished = std::get<Finished>(check.state);
  switch (finished.outcome) {
    case RouteCheckOutcome::FasterRoute:
      return std::pair<std::string, bool>{
          "Faster route found. Your game moved to a faster path to the same exit.", true};
    case RouteCheckOutcome::PreferenceRoute:
      return std::pair<std::string, bool>{
          "Your game moved to a path that follows your routing preferences (same exit). This was "
          "not measured as faster.",
          true};
    case RouteCheckOutcome::AlreadyBest:
      return std::pair<std::string, bool>{"Already using the best available route.", true};
    case RouteCheckOutcome::CheckFailed:
      return std::pair<std::string, bool>{"Could not check routes. " + finished.detail, false};
    case RouteCheckOutcome::TimedOut:
      return std::pair<std::string, bool>{
          "The route check timed out, so no result is confirmed. " + finished.detail, false};
    case RouteCheckOutcome::Interrupted:
      return std::pair<std::string, bool>{
          "The route check stopped before it had a result. " + finished.detail, false};
    case RouteCheckOutcome::Unconfirmed:
      break;
  }
  return std::pair<std::string, bool>{
      "The route check ended, but this Quorvan service cannot confirm its result. Update Quorvan "
      "and try again.",
      false};
}

}  // namespace quorvan::client_core
