#include "acknowledgement_assembly.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace quorvan::v1_client_service {

namespace at = api_types;
using namespace std::chrono_literals;

namespace {

bool notice_empty(const at::V1Gen2Notice& n) {
  return n.close_game_to_resume.empty() && n.game_files_changing.empty() &&
         n.game_files_missing.empty() && n.playing_direct.empty() && n.relay_quality.empty() &&
         n.direct_reasons.empty() && n.udp_routes.empty() && !n.stopping_in_background &&
         !n.routing_paused && !n.direct_pending;
}

at::V1Gen2ApplicationState unavailable() {
  return {at::V1Gen2Unavailable{}};
}

}  // namespace

std::uint32_t whole_ms_capped(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms >= kMostRemainingMs ? kMostRemainingMs : static_cast<std::uint32_t>(ms);
}

HostAcknowledgement build_status_acknowledgement(const StatusSnapshot& snapshot,
                                                 std::uint64_t request_id,
                                                 std::uint64_t selection_revision,
                                                 const Bytes16& epoch,
                                                 std::chrono::system_clock::time_point now) {
  if (!snapshot || !snapshot->activity || !snapshot->activity->active.load()) {
    return plain_acknowledgement(request_id, selection_revision, epoch,
                                 at::V1Gen2Refusal::no_session);
  }
  if (!snapshot->applications || snapshot->selection_revision != selection_revision) {
    log_refused_request(request_id, {at::V1Gen2StatusRequest{selection_revision}},
                        "status selection revision mismatch");
    return plain_acknowledgement(request_id, selection_revision, epoch,
                                 at::V1Gen2Refusal::request_refused);
  }
  const bool paused = snapshot->pause && snapshot->pause->at && now >= *snapshot->pause->at;
  auto ack = plain_acknowledgement(request_id, selection_revision, epoch, std::nullopt);
  for (const auto& app : *snapshot->applications) {
    auto copy = app;
    if (paused || std::holds_alternative<at::V1Gen2Unavailable>(app.status.value)) {
      copy.status = unavailable();
      copy.application.reset();
    }
    ack.wire.applications.push_back(std::move(copy));
  }
  ack.wire.unavailable_games = snapshot->unavailable_games;
  ack.wire.setup_failures = snapshot->setup_failures;
  if (!paused) ack.scope_samples = snapshot->scope_samples;
  ack.wire.notice = snapshot->notice;
  ack.wire.notice->routing_paused = paused;
  return ack;
}

void finish_acknowledgement(HostAcknowledgement& ack, std::chrono::system_clock::time_point now) {
  auto& wire = ack.wire;
  if (wire.diagnostics && (!ack.diagnostic_scope || !ack.diagnostic_scope->within_stop_grace())) {
    wire.diagnostics.reset();
    wire.state = at::V1Gen2AcknowledgementState::refused;
    wire.refusal = at::V1Gen2Refusal::request_refused;
  }
  bool live_notice = false;
  if (wire.state == at::V1Gen2AcknowledgementState::refused) {
    wire.unavailable_games.clear();
    wire.setup_failures.clear();
    wire.notice.reset();
  } else {
    live_notice = wire.notice && !wire.notice->routing_paused;
  }

  std::map<std::string, at::V1Gen2MapDestination> udp_routes;
  std::vector<at::V1Gen2RelayQuality> relay_quality;
  std::uint32_t budget = 0;
  for (auto& app : wire.applications) {
    auto* ready = std::get_if<at::V1Gen2TcpReadyRestartRequired>(&app.status.value);
    if (!ready) continue;
    const ScopeSampleView* scope = nullptr;
    if (app.application) {
      for (const auto& sample : ack.scope_samples) {
        if (sample && sample->application() == *app.application) {
          scope = sample.get();
          break;
        }
      }
    }
    if (!scope) {
      app.status = unavailable();
      continue;
    }
    auto deadline = scope->sample_deadline();
    if (!deadline || *deadline <= 0ns) {
      app.status = unavailable();
      continue;
    }
    ready->remaining_ms = whole_ms_capped(*deadline);
    ready->udp_guard =
        scope->udp_guard_mode() && scope->children_sampled() && scope->sample_deadline().has_value()
            ? at::V1Gen2UdpGuard::guard_present_bounded
            : at::V1Gen2UdpGuard::unknown_unprotected;
    budget = std::max(budget, ready->remaining_ms);
    if (live_notice) {
      if (auto routes = scope->fresh_routes()) udp_routes[app.slug] = *routes;
      if (auto metrics = scope->relay_metrics()) {
        auto age = now - metrics->measured;
        if (age < 0ns) age = 0ns;
        if (age <= 3s && scope->sample_deadline().has_value()) {
          relay_quality.push_back({app.slug, metrics->metrics});
        }
      }
    }
  }
  if (wire.notice) {
    wire.notice->udp_routes = std::move(udp_routes);
    wire.notice->relay_quality = std::move(relay_quality);
    if (notice_empty(*wire.notice)) wire.notice.reset();
  }
  wire.status_budget_ms = budget;
  std::erase_if(wire.setup_failures, [&](const at::V1Gen2SetupFailure& failure) {
    return std::any_of(wire.applications.begin(), wire.applications.end(), [&](const auto& app) {
      return app.slug == failure.slug &&
             std::holds_alternative<at::V1Gen2TcpReadyRestartRequired>(app.status.value);
    });
  });
}

}  // namespace quorvan::v1_client_service
