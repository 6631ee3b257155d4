#pragma once

// The relay permit for one relayed TCP endpoint: the 448-byte endpoint record sent as "ticket",
// the backend's permit decoded and parsed, and accepted only when it carries exactly the record
// that was sent and the session is still the one the record is bound to, before and after.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/backend/backend_replies.hpp"
#include "base/result.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/initial_route_plan.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kEndpointPermitPath = "/v1/gen2/endpoint-permit";

using EndpointRecord = std::array<std::uint8_t, api_types::kEndpointRecordSize>;

// A parsed relay permit: its bytes and the validated endpoint record it carries.
struct ParsedEndpointPermit {
  std::vector<std::uint8_t> permit;
  EndpointRecord endpoint_record{};
};

// A decoded permit read by the TCP transport's permit reader: its fixed length and an embedded
// endpoint record that validates and can forward, then the TLS identity, window, sequence and
// ingress rules, each refusal with its own text. The record returned is the one the reader
// validated.
base::Result<ParsedEndpointPermit> parse_endpoint_permit(std::span<const std::uint8_t> bytes);

// The validated permit, or: the session binding check's error (nothing sent), the frame's
// failures, "backend request refused (HTTP <status>)", "permit response bound", the JSON error,
// "permit encoding bound", the decoder's error, the permit reader's error, "backend changed
// native ticket", or the binding check's error after the reply.
boost::asio::awaitable<base::Result<ParsedEndpointPermit>> request_endpoint_permit(
    Gen2AccountBackend& account, EndpointRecord record, EndpointRecordBinding binding);

}  // namespace quorvan::v1_client_service
