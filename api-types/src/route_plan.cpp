#include "api_types/backend/route_plan.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace quorvan::api_types {

using base::json::read_buffered;
using base::json::read_json;
using base::json::ReadError;
using base::json::Value;

base::Result<Gen2InitialRouteResponse, ReadError> read_gen2_initial_route_response_json(
    std::string_view bytes) {
  return read_json<Gen2InitialRouteResponse>(bytes);
}

base::Result<Gen2InitialRouteChoice, ReadError> read_gen2_initial_route_choice_json(
    const Value& value) {
  return read_buffered<Gen2InitialRouteChoice>(value);
}

base::Result<Gen2DestinationPlan, ReadError> read_gen2_destination_plan_json(const Value& value) {
  return read_buffered<Gen2DestinationPlan>(value);
}

base::Result<Gen2UdpPath, ReadError> read_gen2_udp_path_json(const Value& value) {
  return read_buffered<Gen2UdpPath>(value);
}

base::Result<std::vector<Gen2DestinationProbeGrant>, ReadError>
read_gen2_destination_probe_grants_json(std::string_view bytes) {
  return read_json<std::vector<Gen2DestinationProbeGrant>>(bytes);
}

base::Result<Gen2DestinationProbeGrant, ReadError> read_gen2_destination_probe_grant_json(
    const Value& value) {
  return read_buffered<Gen2DestinationProbeGrant>(value);
}

namespace {

// An IPv4 address in its IPv4-mapped IPv6 form; IPv6 as it is.
std::array<std::uint8_t, 16> mapped(const IpAddress& ip) {
  if (ip.v6) return ip.octets;
  std::array<std::uint8_t, 16> out{};
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::copy_n(ip.octets.begin(), 4, out.begin() + 12);
  return out;
}

}  // namespace

std::optional<PreparedDestinationProbe> prepare_destination_probe(
    const Gen2DestinationProbeGrant& grant, const IpAddress& expected) {
  auto request = base::hex_decode(grant.request_hex);
  auto key = base::hex_decode(grant.reply_key_hex);
  if (!request || !key || request->size() != kDestinationProbeRequestSize || key->size() != 32) {
    return std::nullopt;
  }
  if (!std::equal(request->begin(), request->begin() + 4, "QVD1")) return std::nullopt;
  const auto named = mapped(expected);
  if (!std::equal(named.begin(), named.end(), request->begin() + 20)) return std::nullopt;
  PreparedDestinationProbe out;
  std::copy(request->begin(), request->end(), out.request.begin());
  std::copy(key->begin(), key->end(), out.reply_key.begin());
  return out;
}

}  // namespace quorvan::api_types
