#include "v1_client_service/udp_destination_probes.hpp"

#include <algorithm>

#include "api_types/net_address.hpp"
#include "v1_data_plane/routing/route_selection.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

std::optional<UdpCapture> UdpDestinationProbes::start_destination_probe(
    UdpCapture capture, const UdpProbeAdmission& admit, const UdpProbeRunner& run,
    std::string_view game_slug, bool hold, UdpInstant now) {
  // A capture the driver relays is associated, never probed.
  if (!capture.native_record || capture_relayable(capture)) return capture;
  const auto remote = capture_remote_socket(capture.binding());
  if (!remote || remote->port == 0) return capture;
  if (capture.capture_bound < UdpInstant{} + kProbeBoundMargin) return capture;
  const auto deadline = std::min(capture.capture_bound - kProbeBoundMargin, now + kProbeLongest);
  if (deadline < now + kProbeShortest) return capture;
  // Only IPv4 destinations are probed; the admission would refuse the others as well.
  if (remote->ip.v6 || !admit || !run) return capture;
  auto reservation = admit(remote->ip);
  if (!reservation) return capture;

  UdpProbeTask task{std::string(game_slug), *remote, std::move(reservation), deadline};
  if (tasks_.size() >= kDestinationProbesRunning) return capture;
  const bool probed = std::any_of(destinations_.begin(), destinations_.end(),
                                  [&](const auto& entry) { return entry.second == remote->ip; });
  if (probed) return capture;
  const auto id = tasks_.spawn(run(std::move(task)));
  destinations_.emplace(id, remote->ip);
  if (!hold || held_) return capture;
  held_ = Held{std::move(capture), deadline + kProbeHoldMargin, remote->ip};
  return std::nullopt;
}

std::optional<UdpCapture> UdpDestinationProbes::collect_destination_probes(UdpInstant now) {
  bool release = false;
  while (auto end = tasks_.take_finished()) {
    auto found = destinations_.find(end->task_id);
    if (found == destinations_.end()) continue;
    if (held_ && held_->destination == found->second) release = true;
    destinations_.erase(found);
  }
  if (!held_ || (!release && now < held_->until)) return std::nullopt;
  auto capture = std::move(held_->capture);
  held_.reset();
  return capture;
}

namespace {

namespace routing = v1_data_plane::routing;

// Parameters by value: the probe outlives the worker's call that started it.
asio::awaitable<bool> run_link_probe(std::shared_ptr<GameRouterLink> link,
                                     DestinationProbeExchange exchange, UdpProbeTask task) {
  DestinationProbePass pass;
  if (task.reservation) pass.candidates = task.reservation->exits;
  pass.deadline = task.deadline;
  pass.request.game_slug = task.game_slug;
  pass.request.destination = task.remote;
  pass.expected = task.remote;
  pass.exchange = std::move(exchange);
  auto probing = run_destination_probe_pass(std::move(pass));
  auto results = co_await std::move(probing);
  if (results.empty()) co_return false;
  std::vector<routing::SampleResult> sample;
  for (const auto& result : results) sample.push_back({result.exit, result.value});
  routing::record_destination_sample(*link->selection, task.remote.ip, std::move(sample));
  co_return true;
}

}  // namespace

UdpProbeAdmission link_probe_admission(std::shared_ptr<GameRouterLink> link) {
  return
      [link = std::move(link)](
          const api_types::IpAddress& destination) -> std::shared_ptr<const UdpProbeReservation> {
        if (!link->selection) return nullptr;
        auto candidates = routing::begin_destination_sample(*link->selection, destination);
        if (!candidates) return nullptr;
        auto reservation = std::make_shared<UdpProbeReservation>();
        for (const auto& candidate : *candidates) {
          reservation->exits.emplace(candidate.exit_relay_id, candidate.ingress);
        }
        return reservation;
      };
}

UdpProbeRunner link_probe_runner(std::shared_ptr<GameRouterLink> link,
                                 DestinationProbeExchange exchange) {
  return [link = std::move(link), exchange = std::move(exchange)](UdpProbeTask task) {
    return run_link_probe(link, exchange, std::move(task));
  };
}

}  // namespace quorvan::v1_client_service
