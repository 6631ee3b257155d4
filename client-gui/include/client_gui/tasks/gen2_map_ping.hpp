#pragma once

// The route map's figures for one game: the backend's estimate from this PC to each exit relay,
// its measured relay-to-relay links, and, when the route service already carries the game, the
// round trip from each exit relay to the game's server as the relay itself reports it in a
// verified destination result. One run asks the backend for the registered device, the relay
// probe catalogue and the game's initial route plan, learns the game server from the route
// service's diagnostic pages, and probes the destination through every granted exit at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/backend/relay_probe.hpp"
#include "base/result.hpp"
#include "client_core/routing/route_estimates.hpp"
#include "client_gui/tasks/backend_requests.hpp"
#include "client_gui/window/gui_runtime.hpp"
#include "client_gui/views/route_map.hpp"
#include "client_gui/tasks/shared_context.hpp"
#include "route_rules/network_map.hpp"

namespace quorvan::client_gui {

struct Gen2PipeTarget;

struct Gen2MapPing {
  std::map<std::string, std::uint32_t> exit_estimates_ms;
  std::map<std::pair<std::string, std::string>, std::uint32_t> relay_links_ms;
  std::map<std::string, std::uint16_t> destination_ms;
  friend bool operator==(const Gen2MapPing&, const Gen2MapPing&) = default;
};

// Where the game's diagnostic page is asked for: the route service instance and the request.
struct Gen2DiagnosticTarget {
  api_types::Bytes16 service_epoch{};
  api_types::V1Gen2DiagnosticRequest request;
};

inline constexpr std::string_view kMissingGameRoutePlan = "missing game route plan";
inline constexpr std::string_view kMapLoginChanged = "map login changed";
inline constexpr std::chrono::milliseconds kDiagnosticPageGap{450};
inline constexpr std::chrono::seconds kDestinationProbeWindow{2};
// A link counts when sampled at most this far from the catalogue, either way.
inline constexpr std::uint64_t kLinkSampleSkewSeconds = 45;
inline constexpr std::chrono::seconds kRouteMapTaskLimit{12};

// One diagnostic page of the route service, or why there is none.
using DiagnosticPageReader =
    std::function<boost::asio::awaitable<base::Result<api_types::V1Gen2DiagnosticPage>>(
        api_types::Bytes16 service_epoch, api_types::V1Gen2DiagnosticRequest request)>;

// The page over the route service's request pipe: the proven request, then the page that the
// acknowledgement carries while its instance still runs.
DiagnosticPageReader pipe_diagnostic_pages(const Gen2PipeTarget& target);

// How a run reaches the route service and measures the relays; tests give their own.
struct Gen2MapPingServices {
  DiagnosticPageReader read_page;
  route_rules::NetworkProbing probing;
};

// Every measured round trip of the map: each interface's, then the default route's.
std::vector<api_types::PhysicalRelayProbeResult> network_map_latencies(
    const route_rules::NetworkMap& map);

// The relays the map can show, in the order of its site table.
std::vector<std::string> gen2_map_relay_ids();

// The run against the prepared request handle. The registered device, catalogue, network map
// and plan end it with their failure, no plan for the game with "missing game route plan", and
// a sign-in other than the handle's with "map login changed"; from the destination on, failures
// only leave figures out. Dropping it aborts the destination probes it started.
boost::asio::awaitable<ApiResult<Gen2MapPing>> run_gen2_map_ping(
    ApiRequestHandle context, std::string game_slug, std::vector<std::string> eligible_relay_ids,
    std::optional<Gen2DiagnosticTarget> target, Gen2MapPingServices services);

// The task of one game: the context's lock only while the sign-in is refreshed and the request
// handle made ("sign in first" without a sign-in), then the run over the map's ten relays.
boost::asio::awaitable<ApiResult<Gen2MapPing>> gen2_map_ping_task(
    SharedContextHandle context, std::string game_slug, std::optional<Gen2DiagnosticTarget> target,
    Gen2MapPingServices services);

// The figures as the route map reads them.
client_core::RouteLatencies route_latencies_of(const Gen2MapPing& ping);

// The route map's data task: the game's task bounded by 12 s; its figures, or empty maps on any
// failure or when the bound passes, are handed to `deliver` once.
boost::asio::awaitable<void> route_map_task(SharedContextHandle context, std::string game_slug,
                                            std::optional<Gen2DiagnosticTarget> target,
                                            Gen2MapPingServices services,
                                            std::function<void(Gen2MapPing)> deliver);

// The window's side of the route map's task: which game and sign-in it runs for, and where its
// figures arrive.
struct RouteMapFeed {
  struct Delivery {
    std::mutex mutex;
    std::optional<std::pair<std::string, Gen2MapPing>> ping;  // the game's slug and its figures
  };
  std::optional<std::string> slug;
  SharedContextHandle context;
  std::optional<std::string> account;
  std::optional<AbortHandle> task;
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
};

using RouteMapStarter = std::function<AbortHandle(boost::asio::awaitable<void>)>;

// Once a frame: takes in the figures delivered for the game the map shows, and starts the task
// once for each game the map comes to show under each sign-in (the one running for another game
// is aborted); nothing runs while the map shows no game or nobody is signed in.
void supervise_route_map(RouteMapFeed& feed, RouteMapState& state, const SharedContextHandle& context,
                         const std::optional<std::string>& account,
                         const std::optional<Gen2DiagnosticTarget>& target,
                         const Gen2MapPingServices& services, const RouteMapStarter& start,
                         const std::function<void()>& repaint);

}  // namespace quorvan::client_gui
