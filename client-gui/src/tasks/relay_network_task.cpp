#include "relay_network_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>
#include <vector>

#include "client_core/routing/relay_network_requests.hpp"
#include "client_gui/tasks/backend_requests.hpp"
#include "route_rules/control_requests.hpp"
#include "route_rules/probe_results.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Loaded {
  api_types::RelayNetwork network;
  cc::RouteEstimates estimates;
};

// The map's results without an interface binding when there are any, else each catalogue
// relay's best interface-bound result.
std::vector<route_rules::MeasuredCandidate> measured_candidates(
    const route_rules::NetworkMap& map,
    const api_types::PhysicalRelayProbeCatalogResponse& catalog) {
  std::optional<std::vector<route_rules::MeasuredCandidate>> unbound;
  if (!map.client_latencies.empty()) {
    unbound.emplace();
    for (const auto& result : map.client_latencies) unbound->push_back({result});
  }
  std::vector<std::string> probe_ids;
  for (const auto& relay : catalog.relays) probe_ids.push_back(relay.probe_id);
  return route_rules::resolve_measured_candidates(map.measurements, probe_ids, unbound);
}

asio::awaitable<base::Result<Loaded>> load(SharedContextHandle context, bool with_estimates,
                                           route_rules::NetworkProbing probing) {
  std::optional<ApiRequestHandle> handle;
  {
    auto lock = co_await context->lock();
    auto refreshing = ensure_fresh_sign_in(*lock);
    auto fresh = co_await std::move(refreshing);
    if (!fresh) co_return base::fail(fresh.error().display());
    auto prepared = prepare_api_request(*lock);
    if (!prepared) co_return base::fail(prepared.error().display());
    handle = std::move(*prepared);
  }
  // A sign-in that changed, or a busy routing server, stops every request before it is sent.
  route_rules::ControlRequestGuard guard;
  guard.busy_gate = handle->routing_gate;
  guard.pre_request_check = [current = *handle]() -> base::Status {
    if (auto checked = check_current(current); !checked) {
      return base::fail(checked.error().display());
    }
    return {};
  };
  const auto& client = *handle->client;
  auto [network, catalog] =
      co_await (cc::fetch_relay_network(client, handle->routing_base, handle->bearer, guard) &&
                fetch_physical_relay_probe_catalog(*handle));
  if (!network) co_return base::fail(network.error());
  if (!catalog) co_return base::fail(catalog.error().display());
  if (!handle->network_map_cache) co_return base::fail("sign in first");
  auto mapping = route_rules::fresh_network_map(handle->network_map_cache, handle->cache_generation,
                                                *catalog, std::move(probing));
  auto map = co_await std::move(mapping);
  if (!map) co_return base::fail(map.error());
  Loaded out{std::move(*network), {}};
  if (!with_estimates) co_return out;
  auto candidates = measured_candidates(*map, *catalog);
  auto estimating = cc::request_route_estimates(client, handle->routing_base, handle->bearer,
                                                guard, out.network.enabled_routes,
                                                std::move(candidates));
  auto estimates = co_await std::move(estimating);
  if (!estimates) co_return base::fail(estimates.error());
  out.estimates = std::move(*estimates);
  co_return out;
}

}  // namespace

asio::awaitable<void> relay_network_task(AppMessageSender sender, SharedContextHandle context,
                                         bool with_estimates, std::uint64_t tag,
                                         route_rules::NetworkProbing probing) {
  app_message::RelayNetworkLoaded loaded;
  loaded.tag = tag;
  loaded.with_estimates = with_estimates;
  if (context != nullptr) {
    auto loading = load(std::move(context), with_estimates, std::move(probing));
    auto outcome = co_await std::move(loading);
    // Whatever failed is dropped: the shell learns only that no network came.
    if (outcome) {
      loaded.network = std::move(outcome->network);
      loaded.estimates = std::move(outcome->estimates);
    }
  }
  sender.send(std::move(loaded));
}

}  // namespace quorvan::client_gui
