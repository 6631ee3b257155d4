#pragma once

// The backend's answer to a route estimate ("v1/routes/estimate"), read by the client's rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/backend/relay_network.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct RouteEstimateResponse {
  std::string route_id;
  std::vector<std::string> logical_regions;
  bool available = false;
  std::optional<std::uint32_t> estimated_rtt_ms;
  std::vector<std::string> physical_path;
  std::optional<std::uint32_t> customer_to_ingress_latency_ms;
  std::vector<RelayHopLatency> hops;
};

// The whole reply body, one value with only white space around it.
base::Result<RouteEstimateResponse, base::json::ReadError> read_route_estimate_response_json(
    std::string_view body);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::RouteEstimateResponse> {
  using T = api_types::RouteEstimateResponse;
  static constexpr std::string_view name = "RouteEstimateResponse";
  static constexpr auto fields = std::tuple{
      required("route_id", &T::route_id),
      required("logical_regions", &T::logical_regions),
      required("available", &T::available),
      optional("estimated_rtt_ms", &T::estimated_rtt_ms),
      defaulted("physical_path", &T::physical_path),
      absent_by_default("customer_to_ingress_latency_ms", &T::customer_to_ingress_latency_ms),
      defaulted("hops", &T::hops),
  };
};

}  // namespace quorvan::base::json
