#include "v1_client_service/udp_path_request.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/try.hpp"
#include "route_rules/probe_results.hpp"
#include "route_rules/remote_api_policy.hpp"
#include "v1_client_service/backend_session.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;
namespace dp = v1_data_plane;
using SteadyClock = std::chrono::steady_clock;

base::Result<std::chrono::seconds> path_request_deadline(std::string_view endpoint) {
  if (endpoint == kRecoverPath) return kRecoverPathRequestDeadline;
  if (endpoint == kOptimizePath || endpoint == kStandbyPath) return kPathRequestDeadline;
  return base::fail(std::string(kInvalidPathEndpoint));
}

namespace {

// Steps under the request's deadline: measurements, the request and its reply.
asio::awaitable<base::Result<at::V1TransportOffer>> exchange_path_request(
    Gen2AccountBackend& account, const SessionSnapshot& snapshot, PreparedPathRequest request,
    std::shared_ptr<route_rules::NetworkMapStore> cell, route_rules::NetworkProbing probing,
    CancellationCheck cancelled, SteadyClock::time_point deadline, dp::TicketClock& clock) {
  auto catalog = co_await fetch_relay_probe_catalog(*account.backend, snapshot.bearer, cancelled,
                                                    account.busy_gate);
  QUORVAN_CO_TRY(catalog);
  route_rules::NetworkMap map;
  if (cell) {
    const auto epoch = route_rules::read_network_map_generation(*cell);
    auto sorted = catalog->relays;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.probe_id < b.probe_id; });
    auto interfaces = dp::enumerate_network_interfaces(probing.adapters);
    QUORVAN_CO_TRY(interfaces);
    auto key = at::physical_relay_probe_catalog_key(*catalog);
    auto taken = co_await route_rules::request_network_map(cell, epoch, std::move(sorted),
                                                           catalog->sampled_at, std::move(key),
                                                           std::move(interfaces).value(), probing);
    QUORVAN_CO_TRY(taken);
    map = std::move(taken).value();
  } else {
    auto interfaces = dp::enumerate_network_interfaces(probing.adapters);
    QUORVAN_CO_TRY(interfaces);
    map = co_await route_rules::measure_network(std::move(catalog->relays), catalog->sampled_at,
                                                std::move(interfaces).value(), probing);
  }
  request.body.interface_measurements = std::move(map.measurements);
  request.body.client_latencies = std::move(map.client_latencies);
  if (std::getenv(kPathProbeDiagnostics.data()) != nullptr) {
    std::cerr << "path probe summary: "
              << route_rules::write_path_probe_summary(request.body.interface_measurements) << '\n';
  }

  const auto guard = route_service_guard(std::move(cancelled), account.busy_gate,
                                         "POST /" + request.endpoint);
  if (auto access = route_rules::check_control_access(guard); !access) {
    co_return base::fail(access.error());
  }
  backend_client::Request post;
  post.method = "POST";
  post.target = "/" + request.endpoint;
  post.headers.push_back({"Authorization", "Bearer " + snapshot.bearer});
  post.headers.push_back({"Content-Type", "application/json"});
  at::write_v1_path_route_request_json(request.body, post.body);
  const auto sent = SteadyClock::now();
  auto reply = co_await route_rules::control_exchange(
      *account.backend, std::move(post),
      std::max<SteadyClock::duration>(deadline - SteadyClock::now(), SteadyClock::duration::zero()),
      kPathRequestDeadlineExceeded);
  QUORVAN_CO_TRY(reply);
  if (reply->status < 200 || reply->status > 299) {
    co_return base::fail(route_rules::control_refusal_error(*reply, guard));
  }
  auto body = route_rules::read_control_response_body(*reply, kControlResponseLimit);
  QUORVAN_CO_TRY(body);
  auto offer = base::json::read_json<at::V1TransportOffer>(*body);
  if (!offer) co_return base::fail(offer.error().text());
  if (auto date = reply->header("Date")) {
    if (auto server = dp::parse_date_header(*date)) {
      clock.record_control_plane_time(*server, sent, SteadyClock::now());
    }
  }
  co_return std::move(offer).value();
}

}  // namespace

asio::awaitable<base::Result<UdpPathReply>> exchange_udp_path_request(
    Gen2AccountBackend& account, PreparedPathRequest request,
    std::shared_ptr<route_rules::NetworkMapStore> cell, dp::TicketClock& clock,
    route_rules::NetworkProbing probing, CancellationCheck cancelled,
    std::optional<SteadyClock::time_point> outer) {
  const auto start = SteadyClock::now();
  if (auto policy = route_rules::check_remote_api_policy(backend_api_base(*account.backend));
      !policy) {
    co_return base::fail(policy.error());
  }
  auto limit = path_request_deadline(request.endpoint);
  QUORVAN_CO_TRY(limit);
  auto deadline = start + *limit;
  if (outer) deadline = std::min(deadline, *outer);
  auto snapshot = snapshot_account_session(*account.session, account.backend);
  QUORVAN_CO_TRY(snapshot);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto work = exchange_path_request(account, *snapshot, std::move(request), cell, probing,
                                    std::move(cancelled), deadline, clock);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(work) || std::move(expiry));
  if (raced.index() != 0) co_return base::fail(std::string(kPathRequestDeadlineExceeded));
  auto offer = std::get<0>(std::move(raced));
  QUORVAN_CO_TRY(offer);
  co_return UdpPathReply{std::move(offer).value(), start, std::move(snapshot).value()};
}

base::Result<CheckedPathOffer> check_udp_path_reply(Gen2AccountBackend& account, UdpPathReply reply,
                                                    UdpPathSession session,
                                                    const route_rules::NetworkProbing& probing) {
  if (session.ticket_clock == nullptr) return base::fail("UDP path ticket clock missing");
  CheckedPathOffer checked;
  const auto& offer = reply.offer;
  if (offer.interface_id) {
    auto interfaces = dp::enumerate_network_interfaces(probing.adapters);
    QUORVAN_TRY(interfaces);
    auto found = std::find_if(interfaces->begin(), interfaces->end(),
                              [&](const auto& entry) { return entry.id == *offer.interface_id; });
    if (found == interfaces->end()) return base::fail(std::string(kOfferedInterfaceGone));
    checked.interface = *found;
  }
  std::string identity;
  {
    std::lock_guard lock(account.session->lock);
    identity = account_identity_text(account.session->session);
  }
  std::optional<std::string> bound;
  if (checked.interface) bound = checked.interface->id;
  if (auto ticket = check_udp_ticket_offer(session.route, offer, identity, session.game,
                                           *session.ticket_clock, bound);
      !ticket) {
    return base::fail(ticket.error());
  }
  if (account_proof_ended(reply.snapshot)) return base::fail(std::string(kPathProofEnded));
  {
    std::lock_guard lock(account.session->lock);
    auto remaining = account_session_proof_remaining(account.session->session);
    QUORVAN_TRY(remaining);
    if (session.server_seconds) {
      session.ticket_clock->record_control_plane_time(*session.server_seconds, reply.started,
                                                      SteadyClock::now());
    }
  }
  checked.offer = std::move(reply.offer);
  return checked;
}

asio::awaitable<base::Result<CheckedPathOffer>> backend_udp_path_request(
    Gen2AccountBackend& account, PreparedPathRequest request,
    std::shared_ptr<route_rules::NetworkMapStore> cell, UdpPathSession session,
    route_rules::NetworkProbing probing, CancellationCheck cancelled) {
  if (session.ticket_clock == nullptr) co_return base::fail("UDP path ticket clock missing");
  auto exchange = exchange_udp_path_request(account, std::move(request), std::move(cell),
                                            *session.ticket_clock, probing, std::move(cancelled));
  auto reply = co_await std::move(exchange);
  QUORVAN_CO_TRY(reply);
  co_return check_udp_path_reply(account, std::move(reply).value(), std::move(session), probing);
}

}  // namespace quorvan::v1_client_service
