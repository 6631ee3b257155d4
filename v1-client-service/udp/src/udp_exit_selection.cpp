#include "v1_client_service/udp_exit_selection.hpp"

#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;

namespace {

UdpExitSelection refused(std::string error, std::optional<RouteSelectionKind> kind = {}) {
  UdpExitSelection s;
  s.outcome = UdpSelectionOutcome::refused;
  s.kind = kind;
  s.error = std::move(error);
  return s;
}

UdpExitSelection chosen(const GameRouterLink& router, const UdpPlanExit& exit) {
  UdpExitSelection s;
  s.outcome = UdpSelectionOutcome::chosen;
  s.choice = UdpExitChoice{exit.key, exit.tag, exit.udp_relay_path, router.route_identity};
  return s;
}

bool live(const GameRouterLink& router, const UdpPlanExit& exit, const UdpExitMap& exits) {
  return exit.udp_relay_path && !router.excluded.contains(exit.key) &&
         exit_session_open(exits, exit.tag);
}

}  // namespace

base::Status record_destination_affinity(GameRouterLink& router, const at::SocketAddress& remote,
                                         const std::string& exit_key) {
  if (router.stopped || !v1_data_plane::check_routable_destination(remote)) {
    return base::fail(std::string(kDestinationOwnerInvalid));
  }
  if (router.excluded.contains(exit_key)) return {};
  const auto address = at::to_string(remote.ip);
  auto found = router.affinity.find(address);
  if (found != router.affinity.end()) {
    found->second = exit_key;
  } else if (router.affinity.size() < kDestinationAffinityCapacity) {
    router.affinity.emplace(address, exit_key);
  }
  return {};
}

base::Result<std::optional<UdpPlanExit>> select_fallback_udp_exit(
    GameRouterLink& router, const at::SocketAddress& remote, bool native,
    const UdpExitTag& exit_tag, const std::map<std::string, UdpPlanExit>& plan_exits,
    const UdpExitTag& default_exit_tag, const UdpExitMap& exits) {
  if (router.stopped) return base::fail("game router stopped");
  if (native) {
    for (const auto& [key, exit] : plan_exits) {
      if (exit.tag == exit_tag) return std::optional<UdpPlanExit>(exit);
    }
    return std::optional<UdpPlanExit>();
  }
  if (auto bound = router.affinity.find(at::to_string(remote.ip)); bound != router.affinity.end()) {
    auto exit = plan_exits.find(bound->second);
    if (exit != plan_exits.end() && live(router, exit->second, exits)) {
      return std::optional<UdpPlanExit>(exit->second);
    }
  }
  for (const auto& [key, exit] : plan_exits) {
    if (exit.tag != default_exit_tag) continue;
    // Only the first exit with the default tag is the default.
    if (live(router, exit, exits)) return std::optional<UdpPlanExit>(exit);
    break;
  }
  const UdpPlanExit* sole = nullptr;
  std::size_t count = 0;
  for (const auto& [key, exit] : plan_exits) {
    if (!live(router, exit, exits)) continue;
    ++count;
    sole = &exit;
  }
  if (count != 1) return base::fail(std::string(kStaleUdpPlan));
  // A sole live exit serves a new destination only once some destination already uses it.
  for (const auto& [address, key] : router.affinity) {
    if (key == sole->key) return std::optional<UdpPlanExit>(*sole);
  }
  return base::fail(std::string(kStaleUdpPlan));
}

UdpExitSelection select_native_udp_exit(GameRouterLink& router, const UdpCapture& capture,
                                        const UdpExitMap& exits,
                                        std::chrono::steady_clock::time_point now) {
  if (!same_route_identity(capture.route_identity, router.route_identity)) {
    return refused("UDP capture not owned by game router");
  }
  if (!capture.native_record) return refused("missing UDP capture");
  if (capture.capture_bound <= now) {
    UdpExitSelection expired;
    expired.outcome = UdpSelectionOutcome::expired;
    return expired;
  }
  const auto remote = capture_remote_socket(capture.binding());
  if (!remote) return refused("invalid UDP remote");
  auto plan = router.plan;
  std::shared_lock plan_lock(plan->lock);
  std::lock_guard router_lock(router.lock);
  if (router.stopped) return refused("game router stopped");

  if (capture_relayable(capture)) {
    for (const auto& [key, exit] : plan->exits) {
      if (exit.tag != capture.exit_tag) continue;
      if (auto recorded = record_destination_affinity(router, *remote, exit.key); !recorded) {
        return refused(recorded.error().message);
      }
      return chosen(router, exit);
    }
    return refused("native UDP exit outside bound plan");
  }

  const auto age = now > plan->measured_at ? now - plan->measured_at
                                           : std::chrono::steady_clock::duration::zero();
  auto fallback = [&]() -> base::Result<std::optional<UdpPlanExit>> {
    return select_fallback_udp_exit(router, *remote, false, capture.exit_tag, plan->exits,
                                    router.default_exit_tag, exits);
  };
  if (age > kUdpMeasurementFreshness) {
    auto exit = fallback();
    if (!exit) {
      const bool stale = exit.error().message == kStaleUdpPlan;
      return refused(exit.error().message,
                     stale ? std::optional(RouteSelectionKind::StaleUdpPlan) : std::nullopt);
    }
    if (!*exit) return refused(std::string(kStaleUdpPlan), RouteSelectionKind::StaleUdpPlan);
    return chosen(router, **exit);
  }
  if (!router.binder) return refused(std::string(kDestinationBinderUnavailable));
  auto bound = router.binder->bind_destination_exit(17, capture.scope.key_a, capture.scope.key_b,
                                                    *remote, true);
  if (bound.exit_key) {
    auto exit = plan->exits.find(*bound.exit_key);
    if (exit != plan->exits.end()) return chosen(router, exit->second);
    return refused(std::string(kNoEligibleExit), RouteSelectionKind::NoEligibleExit);
  }
  if (bound.kind == RouteSelectionKind::NoEligibleExit) {
    auto exit = fallback();
    if (exit && *exit) return chosen(router, **exit);
    return refused(std::string(kNoEligibleExit), RouteSelectionKind::NoEligibleExit);
  }
  return refused(bound.error, bound.kind);
}

std::optional<std::string_view> udp_selection_drop_reason(const UdpExitSelection& selection) {
  switch (selection.outcome) {
    case UdpSelectionOutcome::expired:
      return "stale_capture_drop";
    case UdpSelectionOutcome::chosen:
      if (selection.choice && selection.choice->udp_relay_path) return std::nullopt;
      return "route_udp_unavailable_drop";
    case UdpSelectionOutcome::refused:
      break;
  }
  if (selection.kind == RouteSelectionKind::StaleUdpPlan) return "route_plan_stale_drop";
  if (selection.kind == RouteSelectionKind::NoEligibleExit) return "route_no_exit_drop";
  return "route_selection_drop";
}

void UdpExitEndpointMarks::mark_exit_endpoint_failed(const std::string& name,
                                                     std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  until_[name] = now + kExitEndpointFailedFor;
}

void UdpExitEndpointMarks::clear_exit_endpoint_failed(const std::string& name) {
  std::lock_guard lock(mutex_);
  until_.erase(name);
}

bool UdpExitEndpointMarks::exit_endpoint_failed(const std::string& name,
                                                std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto found = until_.find(name);
  return found != until_.end() && now < found->second;
}

}  // namespace quorvan::v1_client_service
