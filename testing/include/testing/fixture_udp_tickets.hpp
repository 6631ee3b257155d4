#pragma once

// The backend's UDP ticket route on a FixtureBackend: each "/v1/gen2/udp-ticket" request is
// answered with an offer the test relay accepts, its claims built from what the request asks
// (registered device, game, route, exit, relay path) and the account identity the backend
// knows, with a fresh session id per ticket. The ingress the offer names is the test's choice.
// A backend whose relays run as programs of their own is given the offers' maker instead.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api_types/transport_offer.hpp"
#include "testing/fixture_backend.hpp"
#include "testing/test_relay.hpp"

namespace quorvan::testing {

class FixtureUdpTickets {
 public:
  static constexpr const char* kUdpTicket = "/v1/gen2/udp-ticket";

  // Makes the offer for a ticket's claims: its relay's signed ticket, ingress and TLS name.
  using OfferMaker = std::function<api_types::V1TransportOffer(const api_types::V1RouteClaims&)>;

  // Registers the route on `backend`; `backend` and `relay` must outlive this object's use.
  FixtureUdpTickets(FixtureBackend& backend, const TestRelay& relay, std::string account_identity,
                    std::string ingress_address);
  // Offers made by `offer` (relays run apart from the backend); `backend` must outlive it.
  FixtureUdpTickets(FixtureBackend& backend, OfferMaker offer, std::string account_identity);

  // Changes each ticket's claims before they are signed.
  void set_claims_edit(std::function<void(api_types::V1RouteClaims&)> edit);
  // A refusal with this status instead of a ticket; none: tickets again.
  void set_refusal(std::optional<unsigned> status);
  void set_account_identity(std::string account_identity);
  // Each ticket's body padded with spaces to this many bytes; none: as written.
  void set_padded_to(std::optional<std::size_t> size);

  std::uint64_t requests() const;
  std::optional<FixtureRequest> last_request() const;
  // The session id of the latest ticket handed out.
  std::string last_session_id() const;

 private:
  FixtureResponse answer(const FixtureRequest& request);

  OfferMaker offer_;
  mutable std::mutex mutex_;
  std::string account_identity_;
  std::optional<std::size_t> padded_to_;
  std::function<void(api_types::V1RouteClaims&)> claims_edit_;
  std::optional<unsigned> refusal_;
  std::uint64_t requests_ = 0;
  std::optional<FixtureRequest> last_;
  std::string last_session_id_;
};

}  // namespace quorvan::testing
