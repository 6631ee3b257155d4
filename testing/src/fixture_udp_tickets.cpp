#include "testing/fixture_udp_tickets.hpp"

#include "api_types/backend_requests.hpp"
#include "base/json/record.hpp"

namespace quorvan::testing {

FixtureUdpTickets::FixtureUdpTickets(FixtureBackend& backend, const TestRelay& relay,
                                     std::string account_identity, std::string ingress_address)
    : FixtureUdpTickets(
          backend,
          [&relay, ingress = std::move(ingress_address)](const api_types::V1RouteClaims& claims) {
            // The relay is captured by reference and must outlive this object; the ingress address
            // is an owned copy.
            auto offer = relay.offer(claims);
            offer.ingress_address = ingress;
            return offer;
          },
          std::move(account_identity)) {}

FixtureUdpTickets::FixtureUdpTickets(FixtureBackend& backend, OfferMaker offer,
                                     std::string account_identity)
    : offer_(std::move(offer)), account_identity_(std::move(account_identity)) {
  backend.route("POST", kUdpTicket, [this](const FixtureRequest& request) { return answer(request); });
}

void FixtureUdpTickets::set_claims_edit(std::function<void(api_types::V1RouteClaims&)> edit) {
  std::lock_guard lock(mutex_);
  claims_edit_ = std::move(edit);
}

void FixtureUdpTickets::set_refusal(std::optional<unsigned> status) {
  std::lock_guard lock(mutex_);
  refusal_ = status;
}

void FixtureUdpTickets::set_account_identity(std::string account_identity) {
  std::lock_guard lock(mutex_);
  account_identity_ = std::move(account_identity);
}

std::uint64_t FixtureUdpTickets::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<FixtureRequest> FixtureUdpTickets::last_request() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::string FixtureUdpTickets::last_session_id() const {
  std::lock_guard lock(mutex_);
  return last_session_id_;
}

// The request is counted and kept before a refusal or a parse error can end the call, so
// requests() and last_request() cover those as well.
FixtureResponse FixtureUdpTickets::answer(const FixtureRequest& request) {
  std::lock_guard lock(mutex_);
  ++requests_;
  last_ = request;
  FixtureResponse response;
  if (refusal_) {
    response.status = *refusal_;
    return response;
  }
  auto asked = base::json::read_json<api_types::Gen2UdpTicketRequest>(request.body);
  if (!asked) {
    response.status = 400;
    response.body = asked.error().text();
    return response;
  }
  auto claims = test_route_claims();
  claims.session_id = "udp-ticket-" + std::to_string(requests_);
  claims.account_id = account_identity_;
  claims.device_id = asked->registered_device_id;
  claims.game_slug = asked->game_slug;
  claims.logical_route = asked->route_id;
  // An empty relay path means a single hop, through the exit relay alone.
  claims.path = asked->relay_path.empty() ? std::vector<std::string>{asked->exit_relay_id}
                                          : asked->relay_path;
  // The edit runs last, so it can override any claim, and before the session id is saved, so
  // last_session_id() reports the edited one. It runs under the lock and must not call this
  // object's locking methods.
  if (claims_edit_) claims_edit_(claims);
  last_session_id_ = claims.session_id;
  base::json::append_json(response.body, offer_(claims));
  if (padded_to_ && response.body.size() < *padded_to_) {
    // Spaces after a JSON value do not change it. A body of 300 bytes padded to 1000 gains 700; a
    // longer one stays as it is.
    response.body.append(*padded_to_ - response.body.size(), ' ');
  }
  response.headers["content-type"] = "application/json";
  return response;
}

void FixtureUdpTickets::set_padded_to(std::optional<std::size_t> size) {
  std::lock_guard lock(mutex_);
  padded_to_ = size;
}

}  // namespace quorvan::testing
