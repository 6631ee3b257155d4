#include "v1_data_plane/routing/exit_choice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace quorvan::v1_data_plane::routing {

namespace {

constexpr float kInf = INFINITY;
constexpr float kEvidenceMargin = 10;
constexpr float kPrewarmRadiusKm = 250;

std::int32_t total_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// -1, 0 or 1 under the total order.
int total_compare(float a, float b) {
  const std::int32_t ka = total_key(a);
  const std::int32_t kb = total_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Sets each candidate's `favoured` flag by one merge walk of two sorted sequences.
void mark_favoured(std::span<Candidate> candidates, const std::set<std::string>& favoured) {
  auto f = favoured.begin();
  for (Candidate& candidate : candidates) {
    while (f != favoured.end() && std::string_view(*f) < candidate.exit_id) ++f;
    candidate.favoured = f != favoured.end() && std::string_view(*f) == candidate.exit_id;
  }
}

bool contains(const std::set<std::string>& set, std::string_view id) {
  auto found = std::lower_bound(set.begin(), set.end(), id,
                                [](const std::string& a, std::string_view b) { return a < b; });
  return found != set.end() && std::string_view(*found) == id;
}

void score_candidates(const RoutingIndex& index, std::span<Candidate> candidates) {
  const bool any_bounded = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) {
    return c.estimate.state == kEstimateBounded;
  });
  for (Candidate& candidate : candidates) {
    const RouteEstimate& e = candidate.estimate;
    if (!any_bounded) {
      candidate.score = estimate_regret(index, candidate.exit_id, e, candidates);
    } else if (e.state == kEstimateBounded) {
      const float high = e.selected_high();
      candidate.score =
          std::isfinite(high)
              ? e.center_ms +
                    0.25F * std::min(std::max((high - e.selected_low()) / 2, 0.0F), 240.0F)
              : e.center_ms + 30;
    } else {
      candidate.score = e.selected_low() + 150;
    }
  }
}

ChoiceReason reason_of(const RouteEstimate& estimate) {
  switch (estimate.basis) {
    case EstimateBasis::unknown:
      return ChoiceReason::unmeasured;
    case EstimateBasis::geographic:
      return estimate.network_bounded == 1 ? ChoiceReason::network_bounded_location
                                           : ChoiceReason::destination_location;
    default:
      return ChoiceReason::best_estimate;
  }
}

// Best under: score, midpoint, low, favoured first, smaller id.
bool better_pick(const Candidate& a, const Candidate& b) {
  if (int c = total_compare(a.score, b.score)) return c < 0;
  const float mid_a = (a.estimate.selected_low() + a.estimate.selected_high()) * 0.5F;
  const float mid_b = (b.estimate.selected_low() + b.estimate.selected_high()) * 0.5F;
  if (int c = total_compare(mid_a, mid_b)) return c < 0;
  if (int c = total_compare(a.estimate.selected_low(), b.estimate.selected_low())) return c < 0;
  if (a.favoured != b.favoured) return a.favoured;
  return a.exit_id < b.exit_id;
}

// Front-runner under: high, low, favoured first, smaller id.
bool better_front(const Candidate& a, const Candidate& b) {
  if (int c = total_compare(a.estimate.selected_high(), b.estimate.selected_high())) return c < 0;
  if (int c = total_compare(a.estimate.selected_low(), b.estimate.selected_low())) return c < 0;
  if (a.favoured != b.favoured) return a.favoured;
  return a.exit_id < b.exit_id;
}

// The filtered exits of one choice: every id that passed the filter, and the listed ones
// (estimate of state 0 or 1) as candidates. Reused per thread so that a choice allocates no
// per-candidate storage once warmed up.
struct Scratch {
  std::vector<std::string_view> ids;
  std::vector<Candidate> candidates;
};
Scratch& scratch() {
  thread_local Scratch s;
  s.ids.clear();
  s.candidates.clear();
  return s;
}

void gather(const RoutingIndex& index, const DestinationView& view,
            std::span<const std::string> exits, const std::set<std::string>* allowed,
            RouteInstant now, Scratch& s) {
  for (const std::string& id : exits) {
    if (!exit_available(index, id, now)) continue;
    if (allowed && !contains(*allowed, id)) continue;
    s.ids.push_back(id);
    RouteEstimate estimate = estimate_exit_route(index, view, id);
    if (estimate.state != kEstimateNone) s.candidates.push_back(Candidate{id, estimate});
  }
}

// The same over the index's own sorted exits, reading what their slots worked out in advance.
void gather_sorted(const RoutingIndex& index, const DestinationView& view,
                   const std::set<std::string>* allowed, RouteInstant now, Scratch& s) {
  const bool marks = !index.unavailable_until.empty();
  const bool measured = !index.measured_client_to_exit.empty();
  for (std::size_t i = 0; i < index.sorted_exit_ids.size(); ++i) {
    const std::string& id = index.sorted_exit_ids[i];
    const RoutingIndex::ExitSlot& slot = index.exit_slots[i];
    if (!slot.usable) continue;
    if (marks) {
      auto mark = index.unavailable_until.find(id);
      if (mark != index.unavailable_until.end() && now < mark->second) continue;
    }
    if (allowed && !contains(*allowed, id)) continue;
    s.ids.push_back(id);
    std::optional<float> cx;
    if (measured) {
      cx = client_to_exit_ms(index, id);
    } else if (non_negative(slot.configured)) {
      cx = slot.configured + index.client_to_exit_offset;
    }
    RouteEstimate estimate = estimate_exit_route(index, view, id, cx);
    if (estimate.state != kEstimateNone) s.candidates.push_back(Candidate{id, estimate});
  }
}

std::optional<float> cx_or_none(const RoutingIndex& index, std::string_view id) {
  return client_to_exit_ms(index, id);
}

ExitChoice make_choice(std::string_view id, const RouteEstimate& estimate, ChoiceReason reason) {
  return ExitChoice{std::string(id), estimate, reason};
}

std::optional<ExitChoice> choose_pinned(const RoutingIndex& index, const DestinationView& view,
                                        const std::string& pinned,
                                        const std::set<std::string>& favoured,
                                        const std::set<std::string>* allowed, RouteInstant now,
                                        float margin) {
  if (index.region_map.empty()) {
    return make_choice(pinned, estimate_exit_route(index, view, pinned), ChoiceReason::pinned);
  }
  std::vector<std::string> region_exits;
  for (const ExitEntry& exit : index.inputs.exits) {
    if (exit.region == pinned) region_exits.push_back(exit.exit_id);
  }
  std::sort(region_exits.begin(), region_exits.end());
  region_exits.erase(std::unique(region_exits.begin(), region_exits.end()), region_exits.end());
  Scratch& s = scratch();
  gather(index, view, region_exits, allowed, now, s);
  if (auto pick = pick_best_estimate(index, s.candidates, favoured, margin)) {
    pick->reason = ChoiceReason::pinned;
    return pick;
  }
  if (region_exits.empty()) return std::nullopt;
  const std::string* quickest = nullptr;
  float quickest_ms = kInf;
  for (const std::string& id : region_exits) {
    const float ms = cx_or_none(index, id).value_or(kInf);
    if (!quickest || total_compare(ms, quickest_ms) < 0) {
      quickest = &id;
      quickest_ms = ms;
    }
  }
  return make_choice(*quickest, estimate_exit_route(index, view, *quickest), ChoiceReason::pinned);
}

}  // namespace

bool total_less(float a, float b) {
  return total_compare(a, b) < 0;
}

float estimate_regret(const RoutingIndex& index, std::string_view exit_id,
                      const RouteEstimate& estimate, std::span<const Candidate> candidates) {
  const float cx = client_to_exit_ms(index, exit_id).value_or(kInf);
  const float high = estimate.selected_high();
  float regret = 0;
  for (const Candidate& other : candidates) {
    if (other.exit_id == exit_id) continue;
    float d = high - other.estimate.selected_low();
    if (!index.link_map.empty()) {
      auto link = index.link_map.find(std::pair<std::string_view, std::string_view>(
          exit_id, other.exit_id));
      if (link != index.link_map.end()) {
        if (auto cy = client_to_exit_ms(index, other.exit_id)) {
          d = std::fmin(d, link->second + cx - *cy);  // fmin ignores a NaN term
        }
      }
    }
    regret = std::fmax(regret, std::fmax(d, 0.0F));
  }
  return regret;
}

std::optional<ExitChoice> pick_best_estimate(const RoutingIndex& index,
                                             std::span<Candidate> candidates,
                                             const std::set<std::string>& favoured, float margin) {
  if (candidates.empty()) return std::nullopt;
  mark_favoured(candidates, favoured);
  score_candidates(index, candidates);
  const Candidate* best = &candidates.front();
  for (const Candidate& candidate : candidates) {
    if (better_pick(candidate, *best)) best = &candidate;
  }
  const Candidate* chosen = best;
  if (!favoured.empty() && !best->favoured) {
    const float limit = best->score + margin;
    const Candidate* kept = nullptr;
    for (const Candidate& candidate : candidates) {
      if (!candidate.favoured || !(candidate.score <= limit)) continue;
      if (!kept || total_compare(candidate.score, kept->score) < 0 ||
          (total_compare(candidate.score, kept->score) == 0 &&
           candidate.exit_id < kept->exit_id)) {
        kept = &candidate;
      }
    }
    if (kept) chosen = kept;
  }
  return make_choice(chosen->exit_id, chosen->estimate, reason_of(chosen->estimate));
}

std::optional<ExitChoice> choose_exit_for_destination(const RoutingIndex& index,
                                                      const api_types::IpAddress& destination,
                                                      const std::set<std::string>& favoured,
                                                      const std::set<std::string>* allowed,
                                                      RouteInstant now, float margin) {
  if (!(margin > 0)) margin = 0;
  const DestinationView view = view_destination(index, destination);
  if (const auto& pinned = index.preferences.pinned_exit_region_id) {
    return choose_pinned(index, view, *pinned, favoured, allowed, now, margin);
  }
  Scratch& s = scratch();
  gather_sorted(index, view, allowed, now, s);
  const auto fixed = fixed_exit_of(index);
  if (!fixed) return pick_best_estimate(index, s.candidates, favoured, margin);
  const std::string_view m = *fixed;

  mark_favoured(s.candidates, favoured);
  const Candidate* front = nullptr;
  for (const Candidate& candidate : s.candidates) {
    if (!front || better_front(candidate, *front)) front = &candidate;
  }

  const bool m_usable = exit_available(index, m, now) && (!allowed || contains(*allowed, m)) &&
                        client_to_exit_ms(index, m).has_value();
  if (m_usable) {
    const RouteEstimate own = estimate_exit_route(index, view, m);
    if (front && own.state != kEstimateNone && front->exit_id != m &&
        own.basis != EstimateBasis::geographic &&
        front->estimate.basis != EstimateBasis::geographic &&
        own.selected_low() > front->estimate.selected_high() + kEvidenceMargin) {
      return make_choice(front->exit_id, front->estimate, ChoiceReason::evidence);
    }
    return make_choice(m, own, ChoiceReason::default_exit);
  }
  if (front && std::isfinite(front->estimate.selected_high())) {
    return make_choice(front->exit_id, front->estimate, ChoiceReason::fallback);
  }
  if (s.ids.empty()) return std::nullopt;
  // Favoured first, then the quicker client-to-exit latency, then the earlier id.
  std::string_view chosen = s.ids.front();
  bool chosen_favoured = contains(favoured, chosen);
  float chosen_ms = cx_or_none(index, chosen).value_or(kInf);
  for (std::size_t i = 1; i < s.ids.size(); ++i) {
    const std::string_view id = s.ids[i];
    const bool is_favoured = contains(favoured, id);
    const float ms = cx_or_none(index, id).value_or(kInf);
    const bool wins = is_favoured != chosen_favoured ? is_favoured
                                                     : total_compare(ms, chosen_ms) < 0;
    if (wins) {
      chosen = id;
      chosen_favoured = is_favoured;
      chosen_ms = ms;
    }
  }
  return make_choice(chosen, estimate_exit_route(index, view, chosen), ChoiceReason::fallback);
}

std::optional<ExitChoice> choose_exit_with_default_margin(
    const RoutingIndex& index, const api_types::IpAddress& destination,
    const std::set<std::string>& favoured, const std::set<std::string>* allowed,
    RouteInstant now) {
  return choose_exit_for_destination(index, destination, favoured, allowed, now,
                                     kDefaultChoiceMargin);
}

std::vector<std::string> choose_prewarm_exits(const RoutingIndex& index,
                                              const std::set<std::string>& warm, std::size_t count,
                                              RouteInstant now) {
  std::vector<std::string> result;
  if (count == 0 || index.preferences.pinned_exit_region_id || fixed_exit_of(index)) {
    return result;
  }
  std::vector<std::string_view> open;
  for (const std::string& id : index.sorted_exit_ids) {
    if (exit_open_to_estimate(index, id, now)) open.push_back(id);
  }
  std::vector<std::vector<Candidate>> destinations;
  for (std::string_view x : open) {
    auto point = region_coordinates(exit_site_of(index, x));
    if (!point) continue;
    point->radius_km = kPrewarmRadiusKm;
    std::vector<Candidate> list;
    for (std::string_view y : open) {
      RouteEstimate estimate = estimate_from_location(index, *point, y);
      if (estimate.state != kEstimateNone) list.push_back(Candidate{y, estimate});
    }
    destinations.push_back(std::move(list));
  }
  std::vector<Candidate> unlocated;
  for (std::string_view y : open) {
    const auto cx = client_to_exit_ms(index, y);
    if (!cx) continue;
    RouteEstimate estimate;
    estimate.state = kEstimateUnbounded;
    estimate.own_low_ms = *cx;
    estimate.own_high_ms = kInf;
    unlocated.push_back(Candidate{y, estimate});
  }
  destinations.push_back(std::move(unlocated));

  std::set<std::string> chosen = warm;
  while (result.size() < count) {
    std::optional<ExitChoice> best_pick;
    float best_gain = 0;
    for (auto& list : destinations) {
      auto pick = pick_best_estimate(index, list, chosen, kDefaultChoiceMargin);
      if (!pick || chosen.contains(pick->exit_id)) continue;
      float picked_score = kInf;
      float served = kInf;
      for (const Candidate& candidate : list) {
        if (candidate.exit_id == pick->exit_id) picked_score = candidate.score;
        if (candidate.favoured && total_compare(candidate.score, served) < 0) {
          served = candidate.score;
        }
      }
      float gain = served - picked_score;
      if (std::isnan(gain)) gain = -kInf;  // both unbounded: no measurable gain
      const bool wins = !best_pick || gain > best_gain ||
                        (gain == best_gain && pick->exit_id < best_pick->exit_id);
      if (wins) {
        best_gain = gain;
        best_pick = std::move(pick);
      }
    }
    if (!best_pick) break;
    chosen.insert(best_pick->exit_id);
    result.push_back(std::move(best_pick->exit_id));
  }
  return result;
}

}  // namespace quorvan::v1_data_plane::routing
