/*
 * Ranks relay probe results and writes measurements and process candidates as text. A result is
 * reduced to two facts, whether enough of its probes came back and its median latency, and one
 * comparison orders these summaries for both searches over the interface measurements. A summary
 * only points at the result it came from, so the measurements must outlive it. The writers below
 * are independent of the ranking and append to plain strings.
 */
#include "route_rules/probe_results.hpp"

#include <algorithm>

#include "base/json/writer.hpp"

namespace quorvan::route_rules {

// The summary keeps the address of result, so passing a temporary would leave it dangling.
ProbeResultSummary summarize_probe_result(const api_types::PhysicalRelayProbeResult& result) {
  ProbeResultSummary summary;
  summary.result = &result;
  const std::uint64_t n = result.samples.size();
  // Without samples the median index below would be out of range, so the summary keeps its default
  // delivery flag and median.
  if (n == 0) return summary;
  // Low means fewer than 4 samples or under 60 % of the attempts: 5 of 8 gives 500 against 480 and
  // passes, 4 of 7 gives 400 against 420 and is low. Comparing products keeps the fraction an
  // integer division would drop.
  summary.low_delivery =
      n < 4 || n * 100 < static_cast<std::uint64_t>(result.attempted_samples) * 60;
  std::vector<std::uint32_t> latencies;
  latencies.reserve(result.samples.size());
  for (const auto& sample : result.samples) latencies.push_back(sample.latency_ms);
  std::sort(latencies.begin(), latencies.end());
  // For an even count this is the upper of the two middle values: 10, 20, 30, 40 gives 30.
  summary.median_latency_ms = latencies[latencies.size() / 2];
  return summary;
}

// Delivery outranks latency: a well delivered 80 ms beats a low-delivery 20 ms. Equal summaries
// give false, so in the searches below the first result met keeps its place.
bool is_better_probe_summary(const ProbeResultSummary& candidate, const ProbeResultSummary& best) {
  if (candidate.low_delivery != best.low_delivery) return !candidate.low_delivery;
  return candidate.median_latency_ms < best.median_latency_ms;
}

// The search starts from the caller's summary and returns it unchanged when no result for the
// probe beats it, so the returned pointer need not lead into groups.
ProbeResultSummary best_probe_result(std::string_view probe_id,
                                     const std::vector<api_types::InterfaceMeasurement>& groups,
                                     ProbeResultSummary start) {
  ProbeResultSummary best = start;
  for (const auto& group : groups) {
    for (const auto& result : group.latencies) {
      if (result.probe_id != probe_id) continue;
      auto summary = summarize_probe_result(result);
      if (is_better_probe_summary(summary, best)) best = summary;
    }
  }
  return best;
}

// The first match is taken without a comparison, so a probe whose only result has no samples still
// yields a candidate. Only an id without a result in the groups gives nullopt.
std::optional<MeasuredCandidate> best_measured_candidate(
    const std::vector<api_types::InterfaceMeasurement>& groups, std::string_view probe_id) {
  std::optional<ProbeResultSummary> best;
  for (const auto& group : groups) {
    for (const auto& result : group.latencies) {
      if (result.probe_id != probe_id) continue;
      auto summary = summarize_probe_result(result);
      if (!best || is_better_probe_summary(summary, *best)) best = summary;
    }
  }
  if (!best) return std::nullopt;
  return MeasuredCandidate{*best->result, best->low_delivery, best->median_latency_ms};
}

// A non-empty resolved list is returned as it is and the groups are not read; an empty one counts
// as absent. Otherwise the output follows the order of probe_ids, ids without a result are left
// out, and an id listed twice gives two entries.
std::vector<MeasuredCandidate> resolve_measured_candidates(
    const std::vector<api_types::InterfaceMeasurement>& groups,
    const std::vector<std::string>& probe_ids,
    const std::optional<std::vector<MeasuredCandidate>>& resolved) {
  if (resolved && !resolved->empty()) return *resolved;
  std::vector<MeasuredCandidate> out;
  for (const auto& id : probe_ids) {
    if (auto best = best_measured_candidate(groups, id)) out.push_back(std::move(*best));
  }
  return out;
}

std::string write_path_probe_summary(const std::vector<api_types::InterfaceMeasurement>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"interface\":";
    base::json::append_json_string(out, groups[i].interface_id);
    out += ",\"targets\":[";
    const auto& targets = groups[i].latencies;
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (t > 0) out += ',';
      out += "{\"relay_ip\":";
      base::json::append_json_string(out, targets[t].endpoint_ip);
      out += ",\"rtt_ms\":[";
      for (std::size_t s = 0; s < targets[t].samples.size(); ++s) {
        if (s > 0) out += ',';
        out += std::to_string(targets[t].samples[s].latency_ms);
      }
      // The success count is the number of samples received, so it equals the length of the rtt_ms
      // array before it.
      out += "],\"sampled_at\":" + std::to_string(targets[t].sampled_at) +
             ",\"success\":" + std::to_string(targets[t].samples.size()) + "}";
    }
    out += "]}";
  }
  out += "]";
  return out;
}

void describe_process_candidates(const std::vector<api_types::V1ProcessCandidate>& candidates,
                                 std::vector<std::string>& lines) {
  for (const auto& candidate : candidates) {
    std::vector<std::string> tags;
    if (candidate.routed) tags.emplace_back("routed");
    // The flag alone is not enough: the parent's name may be absent, and reading an empty optional
    // is undefined.
    if (candidate.launched_by_candidate && candidate.parent_executable) {
      tags.push_back("started by " + *candidate.parent_executable);
    }
    // The finished line reads like game.exe 412 (routed, started by launcher.exe), or just
    // game.exe 412 without tags.
    std::string line = candidate.executable + " " + std::to_string(candidate.pid);
    if (!tags.empty()) {
      line += " (";
      for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) line += ", ";
        line += tags[i];
      }
      line += ")";
    }
    lines.push_back(std::move(line));
  }
}

// Appends without clearing out, so several pieces can be folded into one text; AB-c adds abc.
void fold_identifier_text(std::string_view text, std::string& out) {
  // Bytes of a multi-byte UTF-8 sequence are never '-' or A-Z, so a byte walk keeps them whole.
  for (char c : text) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
}

}  // namespace quorvan::route_rules
