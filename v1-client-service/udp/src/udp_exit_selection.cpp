#include "v1_client_service/udp_exit_selection.hpp"

#include "v1_data_plane/destination_policy.hpp"
#include "v1_data_plane/routing/route_selection.hpp"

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

// The worker's exit sessions as the candidate search reads them: an exit whose session is still
// being opened carries a marker and is not used yet.
struct CandidateSession {
  std::optional<std::chrono::steady_clock::time_point> marker;
  const UdpExitEntry* entry = nullptr;
};

// The plan's one usable UDP exit: the candidate search finds a first target and no second one
// after it, and the bound plan gives that exit a UDP relay path; none otherwise.
const UdpPlanExit* sole_usable_exit(const GameRouterLink& router,
                                    const std::map<std::string, UdpPlanExit>& plan_exits,
                                    const UdpExitMap& exits) {
  if (!router.source) return nullptr;
  std::map<UdpExitTag, CandidateSession> sessions;
  for (const auto& [tag, entry] : exits) {
    CandidateSession session{std::nullopt, &entry};
    if (entry.pending) session.marker = std::chrono::steady_clock::time_point{};
    sessions.emplace(tag, session);
  }
  const auto is_open = [](const CandidateSession& session) {
    return session.entry->sender && session.entry->sender->check_relay_session_open();
  };
  const auto& targets = router.source->targets;
  auto position = targets.cbegin();
  const auto* first = v1_data_plane::routing::find_udp_exit_candidate(
      position, targets.cend(), router.excluded, sessions, is_open);
  if (first == nullptr || v1_data_plane::routing::find_udp_exit_candidate(
                              position, targets.cend(), router.excluded, sessions, is_open)) {
    return nullptr;
  }
  const auto exit = plan_exits.find(first->exit_relay_id);
  if (exit == plan_exits.end() || !exit->second.udp_relay_path) return nullptr;
  return &exit->second;
}

// The exit the driver bound the destination to seeds the route selection's affinities, so that
// the destination's later choices keep it. On the router's lane; the checks that could refuse
// here already passed in `record_destination_affinity`.
void note_bound_exit(GameRouterLink& router, const at::SocketAddress& remote,
                     const std::string& exit_key) {
  if (!router.selection) return;
  auto& selection = *router.selection;
  const auto& clock =
      selection.clock ? selection.clock : v1_data_plane::system_route_clock();
  std::lock_guard lock(selection.lock);
  (void)v1_data_plane::routing::note_udp_destination_exit(selection.state, remote, exit_key,
                                                          clock->now());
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
  const UdpPlanExit* sole = sole_usable_exit(router, plan_exits, exits);
  if (sole == nullptr) return base::fail(std::string(kStaleUdpPlan));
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
  return router.lane.call([&]() -> UdpExitSelection {
    if (router.stopped) return refused("game router stopped");

    if (capture_relayable(capture)) {
      for (const auto& [key, exit] : plan->exits) {
        if (exit.tag != capture.exit_tag) continue;
        if (auto recorded = record_destination_affinity(router, *remote, exit.key); !recorded) {
          return refused(recorded.error().message);
        }
        note_bound_exit(router, *remote, exit.key);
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
  });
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
  if (selection_) v1_data_plane::routing::retire_udp_exit(*selection_, name);
  lane_.call([&] { until_[name] = now + kExitEndpointFailedFor; });
}

void UdpExitEndpointMarks::clear_exit_endpoint_failed(const std::string& name) {
  if (selection_) v1_data_plane::routing::clear_udp_exit_retirement(*selection_, name);
  lane_.call([&] { until_.erase(name); });
}

bool UdpExitEndpointMarks::exit_endpoint_failed(const std::string& name,
                                                std::chrono::steady_clock::time_point now) const {
  // An exit the plan knows is failed only while its route selection holds it retired.
  if (selection_ && selection_->plan && selection_->plan->targets.contains(name) &&
      !v1_data_plane::routing::is_udp_exit_retired(*selection_, name)) {
    return false;
  }
  return lane_.call([&] {
    const auto found = until_.find(name);
    return found != until_.end() && now < found->second;
  });
}

base::Status UdpExitEndpointMarks::record_exit_session(const std::string& name,
                                                       std::string_view game,
                                                       v1_data_plane::ExitSession& session) {
  if (!selection_) return {};
  std::vector<std::string> path;
  for (const auto& candidate : session.snapshot_session_status().paths) {
    if (candidate.role == "primary") {
      path = candidate.relay_ids;
      break;
    }
  }
  return v1_data_plane::routing::record_sample_session(*selection_, name, game, path, session);
}

}  // namespace quorvan::v1_client_service
