#include "client_gui/tasks/gen2_map_ping.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_types/backend/backend_replies.hpp"
#include "api_types/backend/backend_requests.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/json/record.hpp"
#include "base/task_set.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/routing/relay_sites.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "route_rules/control_requests.hpp"
#include "v1_data_plane/destination_policy.hpp"
#include "v1_data_plane/routing/destination_probe.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace at = api_types;
namespace cc = client_core;

namespace {

ApiError text_error(std::string_view text) {
  ApiError error;
  error.chain.emplace_back(std::string(text));
  return error;
}

ApiError base_error(const base::Error& error) { return text_error(error.message); }

struct MapPingInputs {
  ApiRequestHandle context;
  std::string game_slug;
  std::vector<std::string> eligible;
  std::optional<Gen2DiagnosticTarget> target;
  Gen2MapPingServices services;
};

bool is_eligible(const MapPingInputs& in, const std::string& relay) {
  return std::find(in.eligible.begin(), in.eligible.end(), relay) != in.eligible.end();
}

// The sign-in the run started under is still the current one. A credential of that sign-in
// refused or retired since keeps the routing request sender's own error.
ApiResult<void> still_signed_in(const ApiRequestHandle& handle) {
  auto current = check_current(handle);
  if (current) return {};
  if (handle.floor && handle.generation < handle.floor->sign_in()) {
    return base::fail(text_error(kMapLoginChanged));
  }
  return current;
}

// One routing request: refused while the routing gate is closed, a busy reply recorded in it,
// a refused status as the error; the body whole.
asio::awaitable<ApiResult<std::string>> send_routing(const ApiRequestHandle& handle,
                                                     backend_client::Request request) {
  if (auto current = still_signed_in(handle); !current) co_return base::fail(current.error());
  auto sending = send_routing_request(handle, std::move(request), handle.credential,
                                      {cc::kClientRequestLimit, kApiReplyLimit});
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return std::move(sent->body);
}

ApiResult<backend_client::Request> json_post(const ApiRequestHandle& handle, std::string_view path,
                                             std::string body) {
  auto request = build_api_post(handle, path);
  if (!request) return request;
  request->headers.push_back({"Content-Type", "application/json"});
  request->body = std::move(body);
  return request;
}

// The plan's candidates and links that count in a run.
struct PlanFigures {
  std::map<std::string, at::SocketAddress> probe_endpoints;
};

PlanFigures take_plan(const MapPingInputs& in, const at::Gen2DestinationPlan& plan,
                      const at::PhysicalRelayProbeCatalogResponse& catalog, Gen2MapPing& out) {
  PlanFigures figures;
  for (const auto& candidate : plan.candidates) {
    if (!is_eligible(in, candidate.exit_relay_id)) continue;
    const auto relay = std::find_if(catalog.relays.begin(), catalog.relays.end(), [&](const auto& r) {
      return r.endpoint_ip == candidate.measured_ip;
    });
    if (relay == catalog.relays.end()) continue;
    const auto address = at::parse_ip_address(relay->endpoint_ip);
    if (!address) continue;
    figures.probe_endpoints[candidate.exit_relay_id] = at::SocketAddress{*address, relay->endpoint_port};
    out.exit_estimates_ms[candidate.exit_relay_id] = candidate.estimated_client_to_exit_ms;
  }
  for (const auto& link : plan.links) {
    const std::uint64_t skew = link.sampled_at > catalog.sampled_at
                                   ? link.sampled_at - catalog.sampled_at
                                   : catalog.sampled_at - link.sampled_at;
    if (!link.healthy || !link.latency_ms || skew > kLinkSampleSkewSeconds) continue;
    if (!is_eligible(in, link.from_relay_id) || !is_eligible(in, link.to_relay_id)) continue;
    out.relay_links_ms[{link.from_relay_id, link.to_relay_id}] = *link.latency_ms;
  }
  return figures;
}

// The game server of the second page: the one address and port of every qualifying injection
// acknowledgement, none when two disagree.
std::optional<at::SocketAddress> destination_of(const at::V1Gen2DiagnosticPage& page) {
  std::optional<at::SocketAddress> found;
  for (const auto& event : page.service.events) {
    if (event.kind != "native_udp_injection_ack" || event.result != 0 || !event.destination ||
        event.destination->ip.v6 || !v1_data_plane::check_routable_destination(*event.destination)) {
      continue;
    }
    const at::SocketAddress address{event.destination->ip, event.destination->port};
    if (found && *found != address) return std::nullopt;
    found = address;
  }
  return found;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<at::SocketAddress>> discover_destination(const MapPingInputs& in) {
  if (!in.services.read_page) co_return std::nullopt;
  const auto& target = *in.target;
  auto reading = in.services.read_page(target.service_epoch, target.request);
  auto first = co_await std::move(reading);
  if (!first) co_return std::nullopt;
  co_await pause(kDiagnosticPageGap);
  // Continued after the first page, so the second holds only what came since.
  auto next = target.request;
  next.driver_epoch = first->driver_epoch;
  next.native_after = first->native_next;
  next.service_after = first->service.next;
  auto reading_next = in.services.read_page(target.service_epoch, next);
  auto second = co_await std::move(reading_next);
  if (!second) co_return std::nullopt;
  co_return destination_of(*second);
}

// A coroutine of its own, so that the grant lives in its frame.
asio::awaitable<std::optional<v1_data_plane::DestinationProbeResult>> probe_one(
    at::Gen2DestinationProbeGrant grant, at::IpAddress destination) {
  auto probing = v1_data_plane::probe_destination(std::move(grant), destination);
  co_return co_await std::move(probing);
}

bool same_endpoint(const at::SocketAddress& a, const at::SocketAddress& b) {
  return a.ip == b.ip && a.port == b.port && (!a.ip.v6 || a.zone == b.zone);
}

// The grants, one probe per grant at its exit's endpoint, collected for 2 s
// after the last has started.
asio::awaitable<void> probe_destinations(const MapPingInputs& in, const PlanFigures& figures,
                                         const at::SocketAddress& destination, Gen2MapPing& out) {
  at::Gen2DestinationProbeRequest body{in.game_slug, destination, {}};
  for (const auto& [exit, endpoint] : figures.probe_endpoints) body.exits.push_back(exit);
  std::string json;
  at::write_gen2_destination_probe_request_json(body, json);
  auto request = json_post(in.context, "v1/gen2/destination-probe", std::move(json));
  if (!request) co_return;
  auto asking = send_routing(in.context, std::move(*request));
  auto replied = co_await std::move(asking);
  if (!replied) co_return;
  auto grants = at::read_gen2_destination_probe_grants_json(*replied);
  if (!grants || grants->size() > figures.probe_endpoints.size()) co_return;

  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<base::Waker>();
  base::TaskSet<std::optional<v1_data_plane::DestinationProbeResult>> probes(executor, waker);
  for (auto& grant : *grants) {
    const auto endpoint = figures.probe_endpoints.find(grant.exit);
    if (endpoint == figures.probe_endpoints.end() || !same_endpoint(endpoint->second, grant.endpoint)) {
      continue;
    }
    probes.spawn(probe_one(std::move(grant), destination.ip));
  }
  const auto deadline = base::Clock::now() + kDestinationProbeWindow;
  while (!probes.empty()) {
    while (auto end = probes.take_finished()) {
      const auto* value = std::get_if<std::optional<v1_data_plane::DestinationProbeResult>>(&end->outcome);
      if (value != nullptr && *value) out.destination_ms[(*value)->exit] = (*value)->value;
    }
    if (probes.empty() || base::Clock::now() >= deadline) break;
    co_await base::wait_notified(waker, deadline);
  }
  // Probes still running at the deadline end with the set.
  probes.cancel_all();
}

asio::awaitable<ApiResult<Gen2MapPing>> run_map_ping(std::shared_ptr<const MapPingInputs> inputs) {
  const MapPingInputs& in = *inputs;
  const ApiRequestHandle& handle = in.context;
  Gen2MapPing out;

  // The registered device.
  auto device_request = build_api_get(handle, "v1/gen2/registered-device");
  if (!device_request) co_return base::fail(std::move(device_request.error()));
  auto asking_device = send_routing(handle, std::move(*device_request));
  auto device_body = co_await std::move(asking_device);
  if (!device_body) co_return base::fail(std::move(device_body.error()));
  // The client's reading of the device skips keys it does not list.
  auto device = at::read_registered_device_reply_json(*device_body, base::json::ReadRules::client);
  if (!device) co_return base::fail(text_error(device.error().text()));

  // The relay probe catalogue, refused once the sign-in changed.
  if (auto current = still_signed_in(handle); !current) co_return base::fail(current.error());
  auto fetching = fetch_physical_relay_probe_catalog(handle);
  auto catalog = co_await std::move(fetching);
  if (!catalog) co_return base::fail(std::move(catalog.error()));

  // The network map of the catalogue's relays.
  if (!handle.network_map_cache) co_return base::fail(text_error("sign in first"));
  auto mapping =
      route_rules::obtain_network_map(handle.network_map_cache, handle.cache_generation, *catalog,
                                      route_rules::kNetworkMapReuseAge, in.services.probing);
  auto map = co_await std::move(mapping);
  if (!map) co_return base::fail(base_error(map.error()));

  // The initial route plan of the game over the eligible relays.
  at::Gen2InitialRouteRequest plan_body;
  plan_body.registered_device_id = device->registered_device_id;
  plan_body.games.push_back({{}, in.game_slug, in.eligible});
  plan_body.client_latencies = network_map_latencies(*map);
  auto encoded = at::encode_gen2_initial_route_request_body(plan_body);
  if (!encoded) co_return base::fail(base_error(encoded.error()));
  auto plan_request = json_post(handle, "v1/gen2/initial-route-plan", std::move(*encoded));
  if (!plan_request) co_return base::fail(std::move(plan_request.error()));
  plan_request->headers.push_back({"x-quorvan-gen2-udp-paths", "1"});
  auto asking_plan = send_routing(handle, std::move(*plan_request));
  auto plan_reply = co_await std::move(asking_plan);
  if (!plan_reply) co_return base::fail(std::move(plan_reply.error()));
  auto plans = at::read_gen2_initial_route_response_json(*plan_reply);
  if (!plans) co_return base::fail(text_error(plans.error().text()));

  // The game's plan: its estimates, endpoints and links.
  const auto plan = std::find_if(plans->plans.begin(), plans->plans.end(),
                                 [&](const auto& p) { return p.slug == in.game_slug; });
  if (plan == plans->plans.end()) co_return base::fail(text_error(kMissingGameRoutePlan));
  const PlanFigures figures = take_plan(in, *plan, *catalog, out);

  // The destination through the route service, then the relays' own figures.
  if (!in.target) co_return out;
  auto discovering = discover_destination(in);
  const auto destination = co_await std::move(discovering);
  if (!destination || figures.probe_endpoints.empty()) co_return out;
  auto probing = probe_destinations(in, figures, *destination, out);
  co_await std::move(probing);
  co_return out;
}

struct MapTaskInputs {
  SharedContextHandle context;
  std::string game_slug;
  std::optional<Gen2DiagnosticTarget> target;
  Gen2MapPingServices services;
  std::function<void(Gen2MapPing)> deliver;  // the route map's task only
};

asio::awaitable<ApiResult<Gen2MapPing>> run_map_task(std::shared_ptr<const MapTaskInputs> in) {
  if (!in->context) co_return base::fail(text_error("sign in first"));
  ApiRequestHandle handle;
  {
    // The lock is held while the sign-in is refreshed and the handle made, never across the run.
    auto locking = in->context->lock();
    auto lock = co_await std::move(locking);
    if (!lock->refresh_token && !lock->access_token) co_return base::fail(text_error("sign in first"));
    auto freshening = ensure_fresh_sign_in(*lock);
    if (auto fresh = co_await std::move(freshening); !fresh) co_return base::fail(std::move(fresh.error()));
    auto prepared = prepare_api_request(*lock);
    if (!prepared) co_return base::fail(std::move(prepared.error()));
    handle = std::move(*prepared);
  }
  auto running = run_gen2_map_ping(std::move(handle), in->game_slug, gen2_map_relay_ids(),
                                   in->target, in->services);
  co_return co_await std::move(running);
}

asio::awaitable<void> run_route_map(std::shared_ptr<const MapTaskInputs> in) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kRouteMapTaskLimit);
  auto running = run_map_task(in);
  auto expiry = limit.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(running), std::move(expiry));
  auto outcome = co_await std::move(raced);
  Gen2MapPing ping;
  if (auto* ran = std::get_if<0>(&outcome); ran != nullptr && *ran) ping = std::move(**ran);
  in->deliver(std::move(ping));
}

}  // namespace

DiagnosticPageReader pipe_diagnostic_pages(const Gen2PipeTarget& target) {
  return [target](at::Bytes16 epoch,
                  at::V1Gen2DiagnosticRequest request) -> asio::awaitable<base::Result<at::V1Gen2DiagnosticPage>> {
    auto asking = request_gen2_diagnostics(target, epoch, request);
    auto reply = co_await std::move(asking);
    if (!reply) co_return base::fail("diagnostic page absent");
    co_return cc::current_gen2_diagnostic_page(*reply);
  };
}

std::vector<at::PhysicalRelayProbeResult> network_map_latencies(
    const route_rules::NetworkMap& map) {
  std::vector<at::PhysicalRelayProbeResult> latencies;
  for (const auto& measured : map.measurements) {
    latencies.insert(latencies.end(), measured.latencies.begin(), measured.latencies.end());
  }
  latencies.insert(latencies.end(), map.client_latencies.begin(), map.client_latencies.end());
  return latencies;
}

std::vector<std::string> gen2_map_relay_ids() {
  std::vector<std::string> ids;
  for (const auto& site : cc::relay_sites()) ids.emplace_back(site.relay_id);
  return ids;
}

asio::awaitable<ApiResult<Gen2MapPing>> run_gen2_map_ping(ApiRequestHandle context,
                                                          std::string game_slug,
                                                          std::vector<std::string> eligible_relay_ids,
                                                          std::optional<Gen2DiagnosticTarget> target,
                                                          Gen2MapPingServices services) {
  return run_map_ping(std::make_shared<const MapPingInputs>(
      MapPingInputs{std::move(context), std::move(game_slug), std::move(eligible_relay_ids),
                    std::move(target), std::move(services)}));
}

asio::awaitable<ApiResult<Gen2MapPing>> gen2_map_ping_task(SharedContextHandle context,
                                                           std::string game_slug,
                                                           std::optional<Gen2DiagnosticTarget> target,
                                                           Gen2MapPingServices services) {
  return run_map_task(std::make_shared<const MapTaskInputs>(MapTaskInputs{
      std::move(context), std::move(game_slug), std::move(target), std::move(services), {}}));
}

cc::RouteLatencies route_latencies_of(const Gen2MapPing& ping) {
  cc::RouteLatencies latencies;
  latencies.client_relay_ms = ping.exit_estimates_ms;
  latencies.relay_pair_ms = ping.relay_links_ms;
  for (const auto& [relay, ms] : ping.destination_ms) latencies.relay_destination_ms[relay] = ms;
  return latencies;
}

asio::awaitable<void> route_map_task(SharedContextHandle context, std::string game_slug,
                                     std::optional<Gen2DiagnosticTarget> target,
                                     Gen2MapPingServices services,
                                     std::function<void(Gen2MapPing)> deliver) {
  return run_route_map(std::make_shared<const MapTaskInputs>(
      MapTaskInputs{std::move(context), std::move(game_slug), std::move(target),
                    std::move(services), std::move(deliver)}));
}

void supervise_route_map(RouteMapFeed& feed, RouteMapState& state, const SharedContextHandle& context,
                         const std::optional<std::string>& account,
                         const std::optional<Gen2DiagnosticTarget>& target,
                         const Gen2MapPingServices& services, const RouteMapStarter& start,
                         const std::function<void()>& repaint) {
  std::optional<std::pair<std::string, Gen2MapPing>> delivered;
  {
    std::lock_guard lock(feed.delivery->mutex);
    delivered = std::exchange(feed.delivery->ping, std::nullopt);
  }
  if (delivered && feed.slug == delivered->first && state.shown_slug == delivered->first) {
    state.latencies = route_latencies_of(delivered->second);
    // Taken in after this frame's draw: the next one shows them.
    if (repaint) repaint();
  }
  const bool wanted = context && account && state.shown_slug;
  if (wanted && feed.slug == state.shown_slug && feed.context == context && feed.account == account) {
    return;
  }
  if (feed.task) feed.task->abort();
  // A task let go may still deliver: its figures go to a slot nobody reads.
  feed = RouteMapFeed{};
  if (!wanted) return;
  feed.slug = state.shown_slug;
  feed.context = context;
  feed.account = account;
  state.latencies = {};
  auto deliver = [delivery = feed.delivery, slug = *state.shown_slug, repaint](Gen2MapPing ping) {
    {
      std::lock_guard lock(delivery->mutex);
      delivery->ping.emplace(slug, std::move(ping));
    }
    if (repaint) repaint();
  };
  feed.task = start(route_map_task(context, *state.shown_slug, target, services, std::move(deliver)));
}

}  // namespace quorvan::client_gui
