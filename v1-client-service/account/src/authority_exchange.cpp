#include "v1_client_service/authority_exchange.hpp"

namespace quorvan::v1_client_service {

TransportFailure transport_failure_of(const backend_client::Failure& failure) {
  using backend_client::Step;
  using Kind = TransportFailureKind;
  switch (failure.step) {
    case Step::trust:
      return {Kind::other, "backend trust anchors"};
    case Step::connect:
      return {failure.timed_out ? Kind::timeout : Kind::connect, failure.detail};
    case Step::handshake:
      return {failure.timed_out ? Kind::timeout : Kind::other, failure.detail};
    case Step::send:
      return {failure.timed_out ? Kind::timeout : Kind::send, failure.detail};
    case Step::receive:
      return {failure.timed_out ? Kind::timeout : Kind::body, failure.detail};
  }
  return {Kind::other, failure.detail};
}

base::Result<void, BackendFailure> send_issued_identity_status_request(
    const backend_client::Client& backend, std::string_view bearer, const api_types::Issued& issued,
    const std::function<v1_data_plane::TicketClockEstimate()>& ticket_clock) {
  const auto estimate = ticket_clock ? ticket_clock() : v1_data_plane::TicketClockEstimate{};
  auto remaining = check_issued_identity_validity(issued, estimate);
  if (!remaining) return base::fail(BackendFailure(base::Error{"selected certificate expired"}));
  backend_client::Request post;
  post.method = "POST";
  post.target = std::string(kIssuedStatusPath);
  post.headers = {{"Authorization", "Bearer " + std::string(bearer)},
                  {"Cache-Control", "no-store"},
                  {"Content-Type", "application/json"}};
  post.body = "{\"installation\":" + base::json::write_json(issued.binding.installation) +
              ",\"leaf_sha256\":" + base::json::write_json(issued.leaf_sha256) + "}";
  const std::chrono::nanoseconds limit = std::min<std::chrono::nanoseconds>(*remaining, kIssuedStatusLimit);
  auto reply = backend.exchange(post, {limit, kIssuedStatusResponseLimit});
  if (!reply)
    return base::fail(classify_backend_transport_failure(transport_failure_of(reply.error())));
  if (reply->status < 200 || reply->status > 299) {
    std::optional<std::string> retry_after;
    if (auto value = reply->header("Retry-After")) retry_after = std::string(*value);
    return base::fail(classify_backend_status_failure(
        BackendStatusReply{reply->status, retry_after}, "issued identity status refused"));
  }
  if (reply->overflow != backend_client::Overflow::none) {
    return base::fail(BackendFailure(base::Error{"issued status response bound"}));
  }
  auto current = api_types::read_issued_json(reply->body);
  if (!current) return base::fail(BackendFailure(base::Error{current.error().text()}));
  if (!is_same_or_renewed_issued_identity(issued, *current)) {
    return base::fail(BackendFailure(base::Error{"issued identity replaced/revoked/expired"}));
  }
  auto again = check_issued_identity_validity(issued, ticket_clock ? ticket_clock()
                                                                   : v1_data_plane::TicketClockEstimate{});
  if (!again) return base::fail(BackendFailure(again.error()));
  return {};
}

AuthorityExchangeContext authority_exchange_context(const AccountSession& session) {
  return {session.backend_binding, session.issued_installation, session.ticket_clock,
          session.clock, nullptr};
}

base::Result<AuthorityReply, BackendFailure> send_authority_status_request(
    const backend_client::Client& backend, const AuthorityExchangeContext& context,
    const AuthorityRefreshRequest& request, std::chrono::nanoseconds limit) {
  const MonotonicInstant started = context.clock();
  const auto sent_at = std::chrono::steady_clock::now();
  backend_client::Request get;
  get.target = request.path;
  get.headers = {{"Authorization", "Bearer " + request.bearer_credential},
                 {"Cache-Control", "no-store"}};
  auto reply = backend.exchange(get, {limit, kAuthorityResponseLimit});
  const auto received_at = std::chrono::steady_clock::now();
  if (!reply)
    return base::fail(classify_backend_transport_failure(transport_failure_of(reply.error())));
  // An oversized reply still has its status and headers: a 503 keeps its Retry-After.
  if (reply->status < 200 || reply->status > 299) {
    std::optional<std::string> retry_after;
    if (auto value = reply->header("Retry-After")) retry_after = std::string(*value);
    return base::fail(classify_backend_status_failure(
        BackendStatusReply{reply->status, retry_after}, "backend session refused"));
  }
  if (reply->header("Age")) {
    return base::fail(BackendFailure(base::Error{"authority response was cached"}));
  }
  std::optional<std::uint64_t> server_seconds;
  if (context.control_plane_clock) {
    auto date = reply->header("Date");
    if (date) server_seconds = v1_data_plane::parse_date_header(*date);
    if (!server_seconds) {
      return base::fail(BackendFailure(base::Error{"authority response has no control-plane time"}));
    }
  }
  if (reply->overflow != backend_client::Overflow::none) {
    return base::fail(BackendFailure(base::Error{"authority response bound"}));
  }
  auto current = read_current_authority(reply->body);
  if (!current) return base::fail(BackendFailure(base::Error{current.error().text()}));
  if (current->sub != context.binding.account || current->dev != context.binding.device ||
      current->generation != context.binding.generation) {
    return base::fail(
        BackendFailure(base::Error{"backend Connect generation/session is not current"}));
  }
  if (context.control_plane_clock) {
    auto [agrees, bound] =
        context.control_plane_clock->check_control_plane_time(*server_seconds, sent_at, received_at);
    (void)bound;
    if (!agrees) return base::fail(BackendFailure(AuthorityClockDisagreement{}));
    context.control_plane_clock->record_control_plane_time(*server_seconds, sent_at, received_at);
  }
  MonotonicInstant deadline = started + kAuthorityProofLifetime;
  const MonotonicInstant now = context.clock();
  if (context.issued) {
    auto remaining = check_issued_identity_selection(
        **context.issued, expected_binding_of(context.binding),
        context.ticket_clock ? context.ticket_clock() : v1_data_plane::TicketClockEstimate{});
    if (!remaining) return base::fail(BackendFailure(remaining.error()));
    deadline = std::min(deadline, now + *remaining);
  }
  if (deadline <= now) {
    return base::fail(BackendFailure(base::Error{"backend proof expired during check"}));
  }
  return AuthorityReply{request.sequence_at_prepare, context.binding, request.bearer_credential,
                        deadline};
}

}  // namespace quorvan::v1_client_service
