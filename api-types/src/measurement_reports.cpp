#include "api_types/backend/measurement_reports.hpp"

namespace quorvan::api_types {

void write_route_estimate_request_json(const RouteEstimateRequest& request, std::string& out) {
  base::json::append_json(out, request);
}

void write_route_performance_report_json(const RoutePerformanceReport& report, std::string& out) {
  base::json::append_json(out, report);
}

void write_game_suggestion_request_json(const GameSuggestionRequest& request, std::string& out) {
  base::json::append_json(out, request);
}

void write_physical_relay_probe_targets_json(const std::vector<PhysicalRelayProbeTarget>& targets,
                                             std::string& out) {
  base::json::append_json(out, targets);
}

}  // namespace quorvan::api_types
