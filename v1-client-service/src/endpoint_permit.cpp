/*
 * Trades an endpoint record for a parsed relay permit through one backend request. The session's
 * binding is checked before and after the request, since the session can change while the
 * coroutine is suspended. The permit parser is passed in by the caller.
 */
#include "v1_client_service/endpoint_permit.hpp"

#include <mutex>

#include "base/hex.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

// The lock is held for the check alone and never across a co_await.
base::Status check_binding(LockedAccountSession& session, const EndpointRecordBinding& binding) {
  std::lock_guard lock(session.lock);
  return check_endpoint_record_session(session.session, binding);
}

// RFC 4648 section 5, without padding.
std::string base64_url_unpadded(std::span<const std::uint8_t> bytes) {
  // For example the bytes FB FF encode to "+/8=" and leave here as "-_8".
  std::string text = base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

EndpointPermitParser unavailable_endpoint_permit_parser() {
  return [](std::span<const std::uint8_t>) -> base::Result<ParsedEndpointPermit> {
    return base::fail("relay permit parser not available in this build");
  };
}

asio::awaitable<base::Result<ParsedEndpointPermit>> request_endpoint_permit(
    Gen2AccountBackend& account, EndpointRecord record, EndpointRecordBinding binding,
    const EndpointPermitParser& parse) {
  if (auto bound = check_binding(*account.session, binding); !bound) {
    co_return base::fail(bound.error());
  }
  auto snapshot = snapshot_account_session(*account.session, account.backend);
  if (!snapshot) co_return base::fail(snapshot.error());
  SessionRequest request;
  request.method = "POST";
  request.path = std::string(kEndpointPermitPath);
  // Needs no JSON escaping: the encoded text holds only letters, digits, '-' and '_'.
  request.body = "{\"ticket\":\"" + base64_url_unpadded(record) + "\"}";
  request.own_limit = kBackendRequestLimit;
  request.bound = at::kEndpointPermitReplyBound;
  auto body = co_await run_session_request(*snapshot, std::move(request));
  if (!body) co_return base::fail(body.error());
  auto decoded = at::decode_endpoint_permit_reply(*body);
  if (!decoded) co_return base::fail(decoded.error());
  auto parsed = parse(*decoded);
  if (!parsed) co_return base::fail(parsed.error());
  // A well-formed permit issued for another record is refused here.
  if (auto same = at::check_permit_ticket(parsed->endpoint_record, record); !same) {
    co_return base::fail(same.error());
  }
  // The first check may be out of date by now; a permit for a replaced session must not be handed
  // out.
  if (auto bound = check_binding(*account.session, binding); !bound) {
    co_return base::fail(bound.error());
  }
  co_return std::move(parsed).value();
}

}  // namespace quorvan::v1_client_service
