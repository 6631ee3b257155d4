#pragma once

// Reading measured probe results: how well one relay answered (the summary path choice compares),
// the best result of a target across a network map's interfaces, the diagnostic summary of a
// map's results, the labels of the route service's process candidates, and the folding of
// identifier text.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/path_offer_request.hpp"
#include "api_types/backend/relay_probe.hpp"
#include "api_types/status/service_diagnostics.hpp"

namespace quorvan::route_rules {

inline constexpr std::uint32_t kNoMedianLatency = std::numeric_limits<std::uint32_t>::max();

// Low delivery: fewer than 4 samples, or fewer than 60 % of the attempted ones. The median is
// the upper of the two middle values for an even count, `kNoMedianLatency` without samples.
struct ProbeResultSummary {
  bool low_delivery = true;
  std::uint32_t median_latency_ms = kNoMedianLatency;
  const api_types::PhysicalRelayProbeResult* result = nullptr;
};

ProbeResultSummary summarize_probe_result(const api_types::PhysicalRelayProbeResult& result);

// Better: delivering beats low delivery, then the lower median.
bool is_better_probe_summary(const ProbeResultSummary& candidate, const ProbeResultSummary& best);

// The best of `start` and every result of `probe_id` in the records' order; ties keep the
// earlier one.
ProbeResultSummary best_probe_result(std::string_view probe_id,
                                     const std::vector<api_types::InterfaceMeasurement>& groups,
                                     ProbeResultSummary start);

// A relay's best measurement across measurement groups: a copy of the result with its summary.
struct MeasuredCandidate {
  api_types::PhysicalRelayProbeResult result;
  bool low_delivery = true;
  std::uint32_t median_latency_ms = kNoMedianLatency;
};

// The first result of `probe_id` in group order, replaced by each later one that ranks better;
// none when no group holds it.
std::optional<MeasuredCandidate> best_measured_candidate(
    const std::vector<api_types::InterfaceMeasurement>& groups, std::string_view probe_id);
// `resolved` when it is not empty; otherwise each id's best in order, ids without one left out.
std::vector<MeasuredCandidate> resolve_measured_candidates(
    const std::vector<api_types::InterfaceMeasurement>& groups,
    const std::vector<std::string>& probe_ids,
    const std::optional<std::vector<MeasuredCandidate>>& resolved = std::nullopt);

// One JSON array, one object per record: its "interface" and its "targets", each with
// "relay_ip", "rtt_ms", "sampled_at" and "success" in that order.
std::string write_path_probe_summary(const std::vector<api_types::InterfaceMeasurement>& groups);

// One line per candidate: "<executable> <pid>", with " (routed, started by <parent>)" or the one
// of the two tags that applies.
void describe_process_candidates(const std::vector<api_types::V1ProcessCandidate>& candidates,
                                 std::vector<std::string>& lines);

// Every '-' dropped and the ASCII capitals made small; everything else kept as it is.
void fold_identifier_text(std::string_view text, std::string& out);

}  // namespace quorvan::route_rules
