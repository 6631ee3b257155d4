#include "v1_client_service/endpoint_permit.hpp"

#include <mutex>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

base::Status check_binding(LockedAccountSession& session, const EndpointRecordBinding& binding) {
  std::lock_guard lock(session.lock);
  return check_endpoint_record_session(session.session, binding);
}

// RFC 4648 section 5, without padding.
std::string base64_url_unpadded(std::span<const std::uint8_t> bytes) {
  std::string text = base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

base::Result<ParsedEndpointPermit> parse_endpoint_permit(std::span<const std::uint8_t> bytes) {
  auto permit = v1_gen2_tcp::check_relay_permit_shape(bytes);
  QUORVAN_TRY(permit);
  ParsedEndpointPermit parsed;
  parsed.permit.assign(permit->bytes.begin(), permit->bytes.end());
  // The reader validated the embedded record; its bytes, not a re-encoding, are compared with
  // what was sent.
  (void)v1_gen2_tcp::expect_validated_epb(*permit);
  const auto record = permit->endpoint_record();
  std::copy(record.begin(), record.end(), parsed.endpoint_record.begin());
  return parsed;
}

asio::awaitable<base::Result<ParsedEndpointPermit>> request_endpoint_permit(
    Gen2AccountBackend& account, EndpointRecord record, EndpointRecordBinding binding) {
  if (auto bound = check_binding(*account.session, binding); !bound) {
    co_return base::fail(bound.error());
  }
  auto snapshot = snapshot_account_session(*account.session, account.backend);
  QUORVAN_CO_TRY(snapshot);
  SessionRequest request;
  request.method = "POST";
  request.path = std::string(kEndpointPermitPath);
  request.body = "{\"ticket\":\"" + base64_url_unpadded(record) + "\"}";
  request.own_limit = kBackendRequestLimit;
  request.bound = at::kEndpointPermitReplyBound;
  auto body = co_await run_session_request(*snapshot, std::move(request));
  QUORVAN_CO_TRY(body);
  auto decoded = at::decode_endpoint_permit_reply(*body);
  QUORVAN_CO_TRY(decoded);
  auto parsed = parse_endpoint_permit(*decoded);
  QUORVAN_CO_TRY(parsed);
  if (auto same = at::check_permit_ticket(parsed->endpoint_record, record); !same) {
    co_return base::fail(same.error());
  }
  if (auto bound = check_binding(*account.session, binding); !bound) {
    co_return base::fail(bound.error());
  }
  co_return std::move(parsed).value();
}

}  // namespace quorvan::v1_client_service
