#pragma once

// The relay permits a scope's TCP endpoints are opened and renewed with, taken from the account's
// backend session: the endpoint record is checked against the session it is bound to, sent to
// the backend, and the reply read by the transport's permit reader. Include only in the scope
// code's sources and tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "v1_client_service/endpoint_permit.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::v1_client_service {

// The session an endpoint record is bound to: its binding kind, account and session digests and
// generation, or the record rules' error.
base::Result<EndpointRecordBinding> endpoint_record_binding(
    const std::array<std::uint8_t, 448>& record);

// The HTTP status a refused permit request names, when the failure is such a refusal.
std::optional<std::uint16_t> refused_permit_status(std::string_view failure);

// Every request goes to the account's backend session; a refusal keeps its HTTP status.
v1_gen2_tcp::PermitSource backend_endpoint_permits(Gen2AccountBackend account);

}  // namespace quorvan::v1_client_service
