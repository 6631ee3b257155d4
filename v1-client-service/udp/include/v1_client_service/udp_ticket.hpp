#pragma once

// Ticketed UDP paths: the backend's UDP route ticket for a game's route, asked for with fresh
// measurements of the relays the game may use and accepted only once it matches the route, the
// game, the account and the control-plane clock; and the check a later path request of the same
// UDP session passes before it is sent.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_types/gen2_config.hpp"
#include "api_types/status/multipath_status.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/result.hpp"
#include "route_rules/route_requests.hpp"
#include "v1_client_service/initial_route_plan.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kUdpTicketPath = "/v1/gen2/udp-ticket";
inline constexpr std::string_view kDestinationProbePath = "/v1/gen2/destination-probe";
inline constexpr api_types::ReplyBound kUdpTicketReplyBound{16'384,
                                                            "UDP route ticket response bound"};
inline constexpr std::size_t kUdpProbeCatalogueCapacity = 128;
// The domain part of the account identity that ticket claims carry; the backend writes the same.
inline constexpr std::string_view kAccountIdentityDomain = "gen2.quorvan";

// The Gen2 UDP route held for a game.
struct UdpTicketRoute {
  api_types::gen2_config::Profile profile;  // logical route, physical exit, registered device
  std::optional<std::vector<std::string>> manual_path;
  bool single_hop = false;
};

// The binding account id, ".", the binding device id, "@" and the fixed domain.
std::string account_identity_text(const AccountSession& session);

// `bound_interface`: the interface the offered path will be bound to (an offer naming another,
// or naming one without this, is refused).
base::Status check_udp_ticket_offer(const UdpTicketRoute& route,
                                    const api_types::V1TransportOffer& offer,
                                    const std::string& account_identity,
                                    const v1_data_plane::SessionApplication& game,
                                    v1_data_plane::TicketClock& clock,
                                    const std::optional<std::string>& bound_interface = std::nullopt);

// The checks of a path request on the current UDP session, then its preparation for sending by
// the client route control's rules, as an active route of the current ticket's claims asks for
// it: the ticket's session group and registered device, its game, and the destination region its
// logical route names; no measurement context ("UDP same-exit path request unsupported" when the
// preparation yields nothing).
base::Result<route_rules::PathOfferRequest> check_udp_path_request(
    const UdpTicketRoute& route, const std::string& game_slug,
    const api_types::V1RouteClaims& current_claims, const api_types::V1PathRequest& request);

struct UdpTicketInputs {
  std::vector<std::string> approved_targets;  // sorted address texts, the probe pass's filter
  UdpTicketRoute route;
  v1_data_plane::SessionApplication game;
  bool udp_paths = false;
  v1_data_plane::TicketClock* ticket_clock = nullptr;  // the service's; must be set
};

boost::asio::awaitable<base::Result<api_types::V1TransportOffer>> request_udp_ticket(
    Gen2AccountBackend& account, UdpTicketInputs inputs);

boost::asio::awaitable<base::Result<std::vector<api_types::Gen2DestinationProbeGrant>>>
request_destination_probe(Gen2AccountBackend& account,
                          api_types::Gen2DestinationProbeRequest body);

}  // namespace quorvan::v1_client_service
