/*
 * Starts a bounded number of probes, one per destination at a time, and can hold back a single
 * capture while its probe runs. A capture handed back is the caller's to carry on with at once; an
 * empty result from the start means it was kept, and the collecting method returns it later.
 */
#include "v1_client_service/udp_destination_probes.hpp"

#include <algorithm>

namespace quorvan::v1_client_service {

std::optional<UdpCapture> UdpDestinationProbes::start_destination_probe(
    UdpCapture capture, const UdpProbeAdmission& admit, const UdpProbeRunner& run,
    std::string_view game_slug, bool hold, UdpInstant now) {
  // A capture the driver relays is associated, never probed.
  if (!capture.native_record || capture_relayable(capture)) return capture;
  const auto remote = capture_remote_socket(capture.binding());
  if (!remote || remote->port == 0) return capture;
  // Keeps the subtraction on the next line from going below the clock's zero point.
  if (capture.capture_bound < UdpInstant{} + kProbeBoundMargin) return capture;
  const auto deadline = std::min(capture.capture_bound - kProbeBoundMargin, now + kProbeLongest);
  // Too little time is left for a useful probe, so the capture goes on without one.
  if (deadline < now + kProbeShortest) return capture;
  // Only IPv4 destinations are probed; the admission would refuse the others as well.
  if (remote->ip.v6 || !admit || !run) return capture;
  auto reservation = admit(remote->ip);
  if (!reservation) return capture;

  UdpProbeTask task{std::string(game_slug), *remote, std::move(reservation), deadline};
  // The reservation is already inside the task, so returning here or below discards both together.
  if (tasks_.size() >= kDestinationProbesRunning) return capture;
  const bool probed = std::any_of(destinations_.begin(), destinations_.end(),
                                  [&](const auto& entry) { return entry.second == remote->ip; });
  if (probed) return capture;
  const auto id = tasks_.spawn(run(std::move(task)));
  destinations_.emplace(id, remote->ip);
  // The probe runs either way; only one capture can be held, so a second goes straight back.
  if (!hold || held_) return capture;
  held_ = Held{std::move(capture), deadline + kProbeHoldMargin, remote->ip};
  return std::nullopt;
}

std::optional<UdpCapture> UdpDestinationProbes::collect_destination_probes(UdpInstant now) {
  bool release = false;
  while (auto end = tasks_.take_finished()) {
    auto found = destinations_.find(end->task_id);
    if (found == destinations_.end()) continue;
    // The destination links a finished task to the held capture; another destination's probe
    // ending does not release it.
    if (held_ && held_->destination == found->second) release = true;
    destinations_.erase(found);
  }
  // The time limit releases the capture even if its probe never reports an end.
  if (!held_ || (!release && now < held_->until)) return std::nullopt;
  auto capture = std::move(held_->capture);
  held_.reset();
  return capture;
}

}  // namespace quorvan::v1_client_service
