#pragma once

// Which exit carries a destination: the pinned region first, then the preferred region or the
// default exit unless evidence clearly shows a better one, otherwise the best route estimate,
// with a margin for exits the caller already uses. Also which exits to keep prewarmed. Runs
// under the lock of the routing index's owner.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "v1_data_plane/routing/route_estimate.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_data_plane::routing {

// The one reason vocabulary of route choices (texts from `route_reason_word`).
using ChoiceReason = RouteReason;

struct ExitChoice {
  std::string exit_id;
  RouteEstimate estimate;
  ChoiceReason reason = ChoiceReason::unmeasured;
};

// One exit with its estimate. `favoured` and `score` are filled in by `pick_best_estimate`.
struct Candidate {
  std::string_view exit_id;
  RouteEstimate estimate;
  bool favoured = false;
  float score = 0;
};

inline constexpr float kDefaultChoiceMargin = 2;

// `allowed` null: no restriction; an empty set admits nothing.
std::optional<ExitChoice> choose_exit_for_destination(const RoutingIndex& index,
                                                      const api_types::IpAddress& destination,
                                                      const std::set<std::string>& favoured,
                                                      const std::set<std::string>* allowed,
                                                      RouteInstant now, float margin);
std::optional<ExitChoice> choose_exit_with_default_margin(
    const RoutingIndex& index, const api_types::IpAddress& destination,
    const std::set<std::string>& favoured, const std::set<std::string>* allowed,
    RouteInstant now);

// `candidates` must be sorted by exit id without repeats.
std::optional<ExitChoice> pick_best_estimate(const RoutingIndex& index,
                                             std::span<Candidate> candidates,
                                             const std::set<std::string>& favoured, float margin);
float estimate_regret(const RoutingIndex& index, std::string_view exit_id,
                      const RouteEstimate& estimate, std::span<const Candidate> candidates);

std::vector<std::string> choose_prewarm_exits(const RoutingIndex& index,
                                              const std::set<std::string>& warm, std::size_t count,
                                              RouteInstant now);

// IEEE total order of 32-bit floats (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
bool total_less(float a, float b);

}  // namespace quorvan::v1_data_plane::routing
