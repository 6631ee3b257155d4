#include "v1_client_service/udp_ticket.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "api_types/backend/backend_requests.hpp"
#include "api_types/identifier_forms.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/try.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/destination_policy.hpp"
#include "v1_data_plane/routing/routing_config.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

bool lowercase_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool claims_end_at_exit(const at::V1RouteClaims& claims, const UdpTicketRoute& route) {
  return !claims.path.empty() && claims.path.back() == route.profile.exit_relay_id;
}

bool ipv4_mapped(const at::IpAddress& ip) {
  if (!ip.v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip.octets[i] != 0) return false;
  }
  return ip.octets[10] == 0xff && ip.octets[11] == 0xff;
}

}  // namespace

std::string account_identity_text(const AccountSession& session) {
  return session.backend_binding.account + "." + session.backend_binding.device + "@" +
         std::string(kAccountIdentityDomain);
}

base::Status check_udp_ticket_offer(const UdpTicketRoute& route, const at::V1TransportOffer& offer,
                                    const std::string& account_identity,
                                    const v1_data_plane::SessionApplication& game,
                                    v1_data_plane::TicketClock& clock,
                                    const std::optional<std::string>& bound_interface) {
  if (auto shape = at::gen2_config::validate_udp_route_shape(route.profile); !shape) return shape;
  if (!at::is_canonical_nonnil_uuid(route.profile.device_id)) {
    return base::fail("UDP registered device UUID shape");
  }
  if (auto path = v1_data_plane::check_path_offer(game, offer, nullptr, bound_interface, clock);
      !path) {
    return path;
  }
  const auto& claims = offer.ticket.claims;
  bool same = claims.account_id == account_identity && claims.device_id.size() == 36 &&
              claims.device_id == route.profile.device_id &&
              claims.logical_route == route.profile.route_id && claims_end_at_exit(claims, route);
  if (same && route.single_hop) same = claims.path.size() == 1;
  if (same && route.manual_path) same = claims.path == *route.manual_path;
  if (!same) return base::fail("UDP ticket account/device/route/physical exit changed");
  const auto ingress = at::parse_socket_address(offer.ingress_address);
  if (!ingress) return base::fail("invalid socket address syntax");
  if (!v1_data_plane::check_routable_destination(*ingress) ||
      (ingress->ip.v6 && (ingress->zone != 0 || ipv4_mapped(ingress->ip)))) {
    return base::fail("UDP public ingress required");
  }
  if (auto name = v1_data_plane::check_tls_server_name(offer.ingress_tls_name); !name) return name;
  if (offer.ticket.mac.size() != 64 || !lowercase_hex(offer.ticket.mac)) {
    return base::fail("UDP ticket MAC shape");
  }
  return {};
}

base::Result<route_rules::PathOfferRequest> check_udp_path_request(
    const UdpTicketRoute& route, const std::string& game_slug,
    const at::V1RouteClaims& current_claims, const at::V1PathRequest& request) {
  if (auto shape = at::gen2_config::validate_udp_route_shape(route.profile); !shape) {
    return base::fail(shape.error());
  }
  if (route.manual_path) return base::fail("manual route uses exact path recovery");
  if ((request.kind != "recovery" && request.kind != "optimize" && request.kind != "standby") ||
      request.seq == 0 || request.connecting) {
    return base::fail("UDP path request kind/sequence unsupported");
  }
  auto id_ok = [](const std::string& id) { return !id.empty() && id.size() <= 64; };
  bool bounded = request.attached_session_ids.size() <= 3 && request.primary_session_id &&
                 id_ok(*request.primary_session_id);
  for (const auto& id : request.attached_session_ids) bounded = bounded && id_ok(id);
  if (!bounded) return base::fail("UDP path request session bounds");
  if (current_claims.device_id != route.profile.device_id || current_claims.game_slug != game_slug ||
      current_claims.logical_route != route.profile.route_id ||
      !claims_end_at_exit(current_claims, route)) {
    return base::fail("UDP path session changed");
  }
  at::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = current_claims.game_slug;
  status.logical_route = current_claims.logical_route;
  status.physical_path = current_claims.path;
  status.transport_session_id = current_claims.session_id;
  at::V1MultipathStatus multipath;
  if (!current_claims.session_group.empty()) multipath.session_group = current_claims.session_group;
  multipath.path_request = request;
  status.multipath = std::move(multipath);
  // The service keeps no measurement context of its own; the client's is its device's.
  auto prepared = route_rules::prepare_v1_path_request(status, current_claims.device_id, {});
  if (!prepared) return base::fail("UDP same-exit path request unsupported");
  return std::move(*prepared);
}

namespace {

asio::awaitable<base::Result<at::V1TransportOffer>> udp_ticket_exchange(
    Gen2AccountBackend& account, const UdpTicketInputs& inputs) {
  auto session = account.session;
  auto first = snapshot_account_session(*session, account.backend);
  QUORVAN_CO_TRY(first);
  auto catalog = co_await fetch_relay_probe_catalog(*account.backend, first->bearer, {},
                                                    account.busy_gate);
  QUORVAN_CO_TRY(catalog);
  if (catalog->relays.size() > kUdpProbeCatalogueCapacity) {
    co_return base::fail("UDP probe catalogue capacity");
  }
  auto latencies =
      co_await measure_account_probes(std::move(catalog->relays), catalog->sampled_at,
                                      account.probes, inputs.approved_targets, account.measure);
  if (latencies.empty()) {
    co_return base::fail("approved UDP target measurement unavailable/budget exhausted");
  }
  if (auto confirmed = confirm_session_after_reply(*first, *session, "UDP probes"); !confirmed) {
    co_return base::fail(confirmed.error());
  }
  if (auto shape = at::gen2_config::validate_udp_route_shape(inputs.route.profile); !shape) {
    co_return base::fail(shape.error());
  }
  if (auto matchers = v1_data_plane::validate_process_matchers(inputs.game.matchers); !matchers) {
    co_return base::fail(matchers.error());
  }
  std::string identity;
  {
    std::lock_guard lock(session->lock);
    auto remaining = account_session_proof_remaining(session->session);
    QUORVAN_CO_TRY(remaining);
    identity = account_identity_text(session->session);
  }
  auto snapshot = snapshot_account_session(*session, account.backend);
  QUORVAN_CO_TRY(snapshot);

  at::Gen2UdpTicketRequest body;
  if (inputs.route.manual_path) body.relay_path = *inputs.route.manual_path;
  body.registered_device_id = inputs.route.profile.device_id;
  body.game_slug = inputs.game.game_slug;
  body.route_id = inputs.route.profile.route_id;
  body.exit_relay_id = inputs.route.profile.exit_relay_id;
  body.client_latencies = std::move(latencies);
  SessionRequest request;
  request.method = "POST";
  request.path = std::string(kUdpTicketPath);
  at::write_gen2_udp_ticket_request_json(body, request.body);
  request.udp_paths = inputs.udp_paths;
  request.own_limit = kBackendRequestLimit;
  request.bound = kUdpTicketReplyBound;
  const auto sent = snapshot->clock();
  auto reply = co_await run_session_request(*snapshot, std::move(request));
  if (!reply) {
    if (reply.error().message.starts_with("backend request refused")) {
      co_return base::fail("UDP route ticket refused/unavailable");
    }
    co_return base::fail(reply.error());
  }
  const auto received = snapshot->clock();
  auto offer = base::json::read_json<at::V1TransportOffer>(*reply);
  if (!offer) co_return base::fail(offer.error().text());
  const auto issued_at = offer->ticket.claims.issued_at;

  // The offer is judged against a clock holding only this reply's sample; the service's clock
  // takes the sample only once every check has passed.
  v1_data_plane::TicketClock scratch;
  scratch.record_control_plane_time(issued_at, sent, received);
  if (auto checked = check_udp_ticket_offer(inputs.route, *offer, identity, inputs.game, scratch);
      !checked) {
    co_return base::fail(checked.error());
  }
  if (account_proof_ended(*snapshot)) {
    co_return base::fail("account proof ended during UDP ticket request");
  }
  {
    std::lock_guard lock(session->lock);
    auto remaining = account_session_proof_remaining(session->session);
    QUORVAN_CO_TRY(remaining);
    if (account_identity_text(session->session) != identity) {
      co_return base::fail("UDP account identity changed");
    }
    inputs.ticket_clock->record_control_plane_time(issued_at, sent, received);
  }
  co_return std::move(offer).value();
}

}  // namespace

asio::awaitable<base::Result<at::V1TransportOffer>> request_udp_ticket(Gen2AccountBackend& account,
                                                                        UdpTicketInputs inputs) {
  if (inputs.ticket_clock == nullptr) co_return base::fail("UDP ticket clock missing");
  co_return co_await udp_ticket_exchange(account, inputs);
}

asio::awaitable<base::Result<std::vector<at::Gen2DestinationProbeGrant>>>
request_destination_probe(Gen2AccountBackend& account, at::Gen2DestinationProbeRequest body) {
  auto snapshot = snapshot_account_session(*account.session, account.backend);
  QUORVAN_CO_TRY(snapshot);
  SessionRequest request;
  request.method = "POST";
  request.path = std::string(kDestinationProbePath);
  at::write_gen2_destination_probe_request_json(body, request.body);
  request.bound = at::kDestinationProbeReplyBound;
  auto reply = co_await run_session_request(*snapshot, std::move(request));
  QUORVAN_CO_TRY(reply);
  if (!snapshot->running || !snapshot->running->load()) {
    co_return base::fail("destination probe account ended");
  }
  auto grants = at::read_gen2_destination_probe_grants_json(*reply);
  if (!grants) co_return base::fail(grants.error().text());
  co_return std::move(grants).value();
}

}  // namespace quorvan::v1_client_service
