#include "v1_route_set_commands.hpp"

#include <iostream>

#include "v1_client_service/routing_checks.hpp"
#include "v1_data_plane/relay_route_set_tasks.hpp"
#include "v1_data_plane/relay_session.hpp"
#include "v1_data_plane/route_set.hpp"
#include "v1_route_task.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using api_types::V1ServiceCommand;

constexpr unsigned kBadRequest = 400;
constexpr unsigned kConflict = 409;
constexpr const char* kFurtherGroupsUnavailable = "further exit groups not available in this build";

// The running route's holder and its route set, or none when no route set runs.
struct ActiveRouteSet {
  std::shared_ptr<V1RouteHolder> holder;
  std::shared_ptr<dp::RouteSet> route_set;
};

std::optional<ActiveRouteSet> active_route_set(V1ServiceState& state) {
  std::shared_ptr<V1RouteHolder> holder;
  {
    std::lock_guard lock(state.route_mutex);
    if (!state.route) return std::nullopt;
    holder = state.route->holder;
  }
  if (!holder) return std::nullopt;
  std::lock_guard lock(holder->mutex);
  if (!holder->route_set) return std::nullopt;
  return ActiveRouteSet{holder, holder->route_set};
}

std::optional<dp::RelaySessionHandle> group_session(dp::RouteSet& route_set,
                                                    const std::optional<std::string>& group) {
  auto session = dp::find_group_offer(route_set, group);
  if (!session || !*session) return std::nullopt;
  const auto* relay = dynamic_cast<const dp::RelayExitSession*>(session->get());
  if (!relay) return std::nullopt;
  return relay->handle();
}

V1CommandOutcome answered(V1ServiceState& state) {
  bump_status_revision(state);
  return build_v1_status(state);
}

// A handed-over time serves the command's own checks; a refused one is said and not used.
std::optional<dp::AdoptedSampleGuard> adopt_answer_time(
    V1ServiceState& state, const std::optional<api_types::V1ServerTime>& time, const char* label) {
  if (!time) return std::nullopt;
  auto adopted =
      state.ticket_clock.adopt_exported_server_time(*time, std::chrono::steady_clock::now());
  if (!adopted) {
    std::cerr << "V1 " << label
              << ": control-plane time reference not used (stale, replayed or without "
                 "provenance)\n";
  }
  return adopted;
}

asio::awaitable<base::Status> attach_path(V1ServiceState& state, const ActiveRouteSet& active,
                                          const V1ServiceCommand::AddPath& add) {
  auto session = group_session(*active.route_set, add.session_group);
  if (!session) co_return base::fail("no such exit group");
  std::string game_slug;
  std::vector<api_types::ProcessMatcher> matchers;
  std::vector<api_types::Bytes> roots;
  V1StartEnvironment environment;
  {
    std::lock_guard lock(active.holder->mutex);
    if (!active.holder->used_tickets.insert(add.offer.ticket.claims.session_id).second) {
      co_return base::fail("ticket already used by this route set");
    }
    game_slug = active.holder->game_slug;
    matchers = active.holder->matchers;
    roots = active.holder->roots;
    environment = active.holder->environment;
  }
  const dp::SessionApplication application{game_slug, matchers};
  if (auto checked = dp::check_path_offer(application, add.offer, nullptr, add.offer.interface_id,
                                          state.ticket_clock);
      !checked.ok()) {
    std::string reason = checked.error().message;
    auto told = co_await session->report_path_request_failed(*add.request_seq, std::move(reason));
    (void)told;
    co_return checked;
  }
  auto transport = co_await connect_v1_offer(add.offer, state.ticket_clock, roots, environment);
  if (!transport.ok()) co_return base::fail(transport.error().message);
  dp::PathDescription description = dp::describe_offer(add.offer);
  std::shared_ptr<dp::PathTransport> path = transport.value();
  auto attached = co_await session->attach_path(std::move(path), std::move(description), true,
                                                *add.request_seq);
  co_return attached;
}

asio::awaitable<V1CommandOutcome> add_path(std::shared_ptr<V1ServiceState> state,
                                           V1ServiceCommand::AddPath add) {
  auto active = active_route_set(*state);
  if (!active) co_return kConflict;
  if (!add.request_seq) co_return kBadRequest;
  auto sample = adopt_answer_time(*state, add.server_time, "path answer");
  auto attached = co_await attach_path(*state, *active, add);
  if (!attached.ok()) {
    std::cerr << "V1 path request " << *add.request_seq
              << " not attached: " << attached.error().message << '\n';
    co_return kConflict;
  }
  co_return answered(*state);
}

asio::awaitable<V1CommandOutcome> path_request_failed(std::shared_ptr<V1ServiceState> state,
                                                      V1ServiceCommand::PathRequestFailed failed) {
  auto active = active_route_set(*state);
  if (!active) co_return kConflict;
  // An unknown session group is not an error: the path request has nobody left to answer.
  if (auto session = group_session(*active->route_set, failed.session_group)) {
    std::string reason = failed.reason;
    auto told = co_await session->report_path_request_failed(failed.request_seq, std::move(reason));
    (void)told;
  }
  co_return build_v1_status(*state);
}

V1CommandOutcome group_request_failed(V1ServiceState& state,
                                      const V1ServiceCommand::GroupRequestFailed& failed) {
  auto active = active_route_set(state);
  if (!active) return kConflict;
  dp::fail_group_request(*active->route_set, failed.request_seq, failed.reason);
  return build_v1_status(state);
}

V1CommandOutcome add_group(V1ServiceState& state, const V1ServiceCommand::AddGroup& add) {
  auto active = active_route_set(state);
  if (!active) return kConflict;
  const auto& id = active->route_set->settings.route_set_id;
  if (add.route_set_id && add.route_set_id != id) return kConflict;
  // This build cannot open a further exit group's session: the answer is refused as an offer
  // the route set could not take, so the group does not wait for it.
  std::cerr << "V1 exit group request " << add.request_seq
            << " not attached: " << kFurtherGroupsUnavailable << '\n';
  dp::fail_group_request(*active->route_set, add.request_seq, "offer refused");
  return kConflict;
}

V1CommandOutcome reset_routes(V1ServiceState& state) {
  auto active = active_route_set(state);
  if (!active) return kConflict;
  dp::reroute_route_set(*active->route_set);
  dp::broadcast_preferences_changed(*active->route_set);
  return answered(state);
}

V1CommandOutcome update_routing(V1ServiceState& state,
                                const V1ServiceCommand::UpdateRouting& update) {
  auto active = active_route_set(state);
  if (!active) return kConflict;
  auto& route_set = *active->route_set;
  const auto default_exit = dp::default_exit_region(route_set).value_or("");
  auto checked =
      check_routing_update(update.routing, route_set.settings.route_set_id, default_exit);
  EvidenceStore evidence = dp::snapshot_routing_evidence(route_set);
  auto routing = build_v1_routing_index(update.routing, default_exit, evidence);
  if (checked.ok() && routing->routes_by_exit_relay() != dp::routes_by_exit_relay(route_set)) {
    checked = base::fail("routing update changes the exit keying");
  }
  if (!checked.ok()) {
    std::cerr << "V1 routing update refused: " << checked.error().message << '\n';
    return kBadRequest;
  }
  {
    auto locked = route_set.lock();
    locked->routing = std::move(routing);
  }
  const auto ingress = ingress_preferences_of(update.routing);
  dp::apply_routing_preferences(
      route_set, [](dp::RouteRouting&) {},
      dp::RelayPreferences{ingress.excluded_relay_ids, ingress.preferred_ingress_relay_id});
  if (update.optimize) dp::broadcast_preferences_changed(route_set);
  return answered(state);
}

}  // namespace

bool is_v1_route_set_command(const V1ServiceCommand& command) {
  const auto& value = command.value;
  return std::holds_alternative<V1ServiceCommand::AddPath>(value) ||
         std::holds_alternative<V1ServiceCommand::PathRequestFailed>(value) ||
         std::holds_alternative<V1ServiceCommand::AddGroup>(value) ||
         std::holds_alternative<V1ServiceCommand::GroupRequestFailed>(value) ||
         std::holds_alternative<V1ServiceCommand::ResetRoutes>(value) ||
         std::holds_alternative<V1ServiceCommand::UpdateRouting>(value);
}

asio::awaitable<V1CommandOutcome> process_v1_route_set_command(
    std::shared_ptr<V1ServiceState> state, V1ServiceCommand command) {
  auto& value = command.value;
  if (auto* add = std::get_if<V1ServiceCommand::AddPath>(&value)) {
    co_return co_await add_path(state, std::move(*add));
  }
  if (auto* failed = std::get_if<V1ServiceCommand::PathRequestFailed>(&value)) {
    co_return co_await path_request_failed(state, std::move(*failed));
  }
  if (auto* add = std::get_if<V1ServiceCommand::AddGroup>(&value))
    co_return add_group(*state, *add);
  if (auto* failed = std::get_if<V1ServiceCommand::GroupRequestFailed>(&value)) {
    co_return group_request_failed(*state, *failed);
  }
  if (std::holds_alternative<V1ServiceCommand::ResetRoutes>(value)) co_return reset_routes(*state);
  if (auto* update = std::get_if<V1ServiceCommand::UpdateRouting>(&value)) {
    co_return update_routing(*state, *update);
  }
  co_return kConflict;
}

}  // namespace quorvan::v1_client_service
