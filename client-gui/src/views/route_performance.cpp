#include "client_gui/views/route_performance.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/first_of.hpp"
#include "base/json/writer.hpp"
#include "base/run_blocking.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/service/system_probes.hpp"
#include "client_gui/tasks/gen2_map_ping.hpp"
#include "client_gui/tasks/map_transfer.hpp"
#include "route_rules/control_requests.hpp"
#include "route_rules/network_map.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;
namespace cc = client_core;
using Clock = RoutePerformanceClock;

namespace {

std::string dotted(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

struct HeldSample {
  GameServerSample sample;
  Clock::time_point at;
};

ApiError text_error(std::string text) {
  ApiError error;
  error.chain.emplace_back(std::move(text));
  return error;
}

}  // namespace

asio::awaitable<void> run_route_performance(base::Broadcast<RoutePerformanceGames>::Receiver games,
                                            RoutePerformanceServices services) {
  GameLogCursor cursor;
  std::optional<HeldSample> sample;
  std::optional<Clock::time_point> next_report_at;
  for (;;) {
    auto ticking = services.next_tick();
    const Clock::time_point now = co_await std::move(ticking);
    if (!next_report_at) next_report_at = now;  // the first tick already reports
    RoutePerformanceGames list = games.borrow_and_update();
    const bool tolvar = std::any_of(list.begin(), list.end(),
                                    [](const auto& game) { return game.slug == "tolvar"; });
    if (!tolvar) {
      cursor = {};
      sample.reset();
    } else if (services.log_path) {
      // The cursor is out while the read runs: a read that fails leaves it empty.
      auto reading = services.read_sample(*services.log_path, std::exchange(cursor, {}));
      auto read = co_await std::move(reading);
      cursor = read.cursor;
      if (read.sample) sample = HeldSample{*read.sample, now};
    }
    if (now < *next_report_at) continue;
    next_report_at = now + kRoutePerformanceReportEvery;

    api_types::RoutePerformanceReport report;
    report.reporting_version = api_types::kRoutePerformanceReportingVersion;
    report.windows_build = services.windows_build;
    report.client_version = std::string(kClientVersion);
    report.games = std::move(list);
    // A sample serves one report only, and only while it is at most 300 s old.
    if (auto held = std::exchange(sample, std::nullopt);
        held && now - held->at <= kRoutePerformanceReportEvery) {
      report.battle = api_types::GameServerPing{dotted(held->sample.server),
                                                held->sample.game_ping_ms,
                                                held->sample.os_default_icmp_ms};
    }
    auto uploading = services.upload(std::move(report));
    co_await std::move(uploading);
  }
}

RoutePerformanceServices route_performance_services(SharedContextHandle context,
                                                    base::BlockingSpawner blocking_pool) {
  RoutePerformanceServices services;
  services.log_path = game_log_path();
  services.windows_build = cc::windows_build_number();
  auto next_deadline = std::make_shared<std::optional<Clock::time_point>>();
  services.next_tick = [next_deadline]() -> asio::awaitable<Clock::time_point> {
    const auto now = Clock::now();
    if (!*next_deadline) {
      *next_deadline = now + kRoutePerformanceTick;
      co_return now;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, **next_deadline);
    co_await timer.async_wait(asio::use_awaitable);
    const auto woke = Clock::now();
    // Ticks missed while the machine slept are skipped, not caught up.
    *next_deadline = std::max(**next_deadline + kRoutePerformanceTick, woke);
    if (**next_deadline == woke) *next_deadline = woke + kRoutePerformanceTick;
    co_return woke;
  };
  services.read_sample = [blocking_pool](std::filesystem::path path, GameLogCursor cursor)
      -> asio::awaitable<GameServerRead> {
    auto job = [path = std::move(path), cursor] { return read_game_server_sample(path, cursor); };
    auto waited = base::run_blocking(blocking_pool, std::move(job));
    auto read = co_await std::move(waited);
    if (!read) co_return GameServerRead{};  // the blocking pool refused: the cursor stays empty
    co_return std::move(*read);
  };
  services.upload = [context](api_types::RoutePerformanceReport report) -> asio::awaitable<void> {
    asio::steady_timer limit(co_await asio::this_coro::executor, kRoutePerformanceUploadLimit);
    auto sending = upload_route_performance(std::move(report), context);
    auto expiry = limit.async_wait(asio::use_awaitable);
    auto raced = base::first_of(std::move(sending), std::move(expiry));
    (void)co_await std::move(raced);  // success, failure or time-out: nothing is retried
  };
  return services;
}

asio::awaitable<ApiResult<void>> upload_route_performance(api_types::RoutePerformanceReport report,
                                                          SharedContextHandle context) {
  if (!context) co_return base::fail(text_error("sign in first"));
  ApiRequestHandle handle;
  {
    // The lock is held only while the sign-in is refreshed and the request context is built.
    auto locking = context->lock();
    auto lock = co_await std::move(locking);
    if (!lock->refresh_token && !lock->access_token) co_return base::fail(text_error("sign in first"));
    auto freshening = ensure_fresh_sign_in(*lock);
    if (auto fresh = co_await std::move(freshening); !fresh) {
      co_return base::fail(std::move(fresh.error()));
    }
    auto prepared = prepare_api_request(*lock);
    if (!prepared) co_return base::fail(std::move(prepared.error()));
    handle = std::move(*prepared);
  }

  // Fresh relay measurements; without them the report still goes, with none.
  auto fetching = fetch_physical_relay_probe_catalog(handle);
  if (auto catalog = co_await std::move(fetching); catalog && handle.network_map_cache) {
    auto mapping =
        route_rules::obtain_network_map(handle.network_map_cache, handle.cache_generation,
                                        std::move(*catalog), route_rules::kNetworkMapReuseAge);
    if (auto map = co_await std::move(mapping)) report.client_latencies = network_map_latencies(*map);
  }

  auto request = build_api_post(handle, "v1/route-performance");
  if (!request) co_return base::fail(std::move(request.error()));
  request->headers.push_back({"Content-Type", "application/json"});
  api_types::write_route_performance_report_json(report, request->body);
  auto sending = send_routing_request(handle, std::move(*request), handle.credential,
                                      {cc::kClientRequestLimit, kApiReplyLimit});
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return ApiResult<void>{};
}

void supervise_route_performance(RoutePerformanceFeed& feed, const SharedContextHandle& context,
                                 const std::optional<std::string>& account,
                                 const std::function<RoutePerformanceGames()>& build_games,
                                 const RoutePerformanceStarter& start, Clock::time_point now) {
  if (!context || !account) {
    if (feed.task) feed.task->abort();
    feed = RoutePerformanceFeed{};
    return;
  }
  const bool kept = feed.task && feed.account == account && feed.context == context &&
                    !feed.task->finished();
  if (kept) {
    if (feed.next_refresh && now < *feed.next_refresh) return;
    feed.next_refresh = now + kRoutePerformanceFeedEvery;
    feed.games->send(build_games());
    return;
  }
  if (feed.task) feed.task->abort();
  feed.games.reset();
  feed.next_refresh = now + kRoutePerformanceFeedEvery;
  feed.games.emplace(build_games());
  feed.task = start(feed.games->subscribe_unseen(), context);
  feed.account = account;
  feed.context = context;
}

RoutePerformanceGames route_performance_games(const client_core::AutoRoutingSettings& settings,
                                              const GameCardTables& tables) {
  RoutePerformanceGames games;
  for (const auto& [slug, saved] : settings.games) {
    api_types::GameRoutePerformance game;
    game.slug = slug;
    if (auto routes = tables.routes.find(slug); routes != tables.routes.end()) {
      for (const auto& destination : routes->second) {
        if (destination.direct_icmp_ms) game.direct_icmp_ms.push_back(*destination.direct_icmp_ms);
        if (!destination.relays.empty()) game.paths.push_back(destination.relays);
      }
    }
    if (auto ping = tables.latency_ms.find(slug); ping != tables.latency_ms.end()) {
      game.relay_ping_ms = ping->second;
    }
    games.push_back(std::move(game));
  }
  return games;
}

RoutePerformanceStarter route_performance_starter(GuiRuntime& runtime) {
  return [&runtime](base::Broadcast<RoutePerformanceGames>::Receiver games,
                    SharedContextHandle context) {
    auto services = route_performance_services(context, runtime.blocking_pool());
    return runtime.spawn(run_route_performance(std::move(games), std::move(services)));
  };
}

}  // namespace quorvan::client_gui
