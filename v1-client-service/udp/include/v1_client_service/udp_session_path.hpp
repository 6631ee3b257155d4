#pragma once

// One UDP path a scope's relay session asked for (a first, standby or replacement path), carried
// from its check to an attached relay connection: the request checked against the session's
// group, the account's identity compared with the one the group was formed under, the backend's
// offer asked for within the account proof, checked, registered with the session, connected and
// attached. The session owns its paths; this request talks to it only through its commands.
// Brings in Asio: only the UDP worker's code and its tests include it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "api_types/status/multipath_status.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/result.hpp"
#include "route_rules/network_map.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/udp_path.hpp"
#include "v1_client_service/udp_path_request.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kPathScopeStoppedBefore = "UDP scope stopped before path request";
inline constexpr std::string_view kPathScopeStoppedDuring = "UDP scope stopped during path request";
inline constexpr std::string_view kPathAccountChanged = "UDP path account changed";

// A relay session's UDP session group as its worker keeps it: the account path identity the
// group was formed under and the claims of its current ticket. Read and written only on the
// worker's strand.
struct UdpSessionGroup {
  std::string account_identity;
  api_types::V1RouteClaims claims;
};

// What every path request of one scope shares.
struct UdpSessionPathInputs {
  std::shared_ptr<Gen2Scope> scope;
  std::shared_ptr<Gen2AccountBackend> account;
  // The route, the game and the service's ticket clock the offer is checked against; the clock
  // is kept alive with the inputs when `clock` holds it.
  UdpPathSession session;
  std::shared_ptr<v1_data_plane::TicketClock> clock;
  RelayPathConnector connect;
  route_rules::NetworkProbing probing;
};

// The request, in order: "UDP scope stopped before path request" unless the scope may still
// route; the path request check's refusal; the account proof's error; "UDP path account changed"
// when the account's identity is not the group's; the backend request within the endpoint's
// deadline and the proof's; "UDP scope stopped during path request" when the offer arrives on a
// scope that may no longer route; the offer check, registration with `session`, the relay
// connection and the attachment. An offer refused, a connection or an attachment that failed is
// reported to the session (its first 160 characters) before the request ends with it; a
// registration the session refused is not. On success the group's claims are the new ticket's.
// The caller races the request against the scope's and the account's stops.
boost::asio::awaitable<base::Status> request_udp_path(
    std::shared_ptr<const UdpSessionPathInputs> inputs, v1_data_plane::RelaySessionHandle session,
    api_types::V1PathRequest request, std::shared_ptr<UdpSessionGroup> group);

}  // namespace quorvan::v1_client_service
