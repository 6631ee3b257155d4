/*
 * Carries out commands against a running route set: answering its requests for paths and exit
 * groups, resetting its routes and replacing its routing. Commands enter through
 * process_v1_route_set_command, which hands each to a helper that first looks up the active route
 * set and answers 409 when there is none. Two states are shared: the holder's fields, such as
 * spent tickets and group claims, are touched only inside its lane, and the route set's groups and
 * routing only under its lock. Neither is held across a co_await, so a step that resumes after
 * connecting must check again that its request is still current.
 */
#include "v1_route_set_commands.hpp"

#include <iostream>

#include "routing_checks.hpp"
#include "v1_client_service/exit_readiness.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_ingress_links.hpp"
#include "v1_route_task.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using api_types::V1ServiceCommand;

// Refusals are answered with HTTP status numbers: 400 when the command's own content is
// unacceptable, 409 when the running route cannot take it.
constexpr unsigned kBadRequest = 400;
constexpr unsigned kConflict = 409;

// The running route's holder and its route set, or none when no route set runs.
struct ActiveRouteSet {
  // Both are shared owners, so a command suspended in a connect keeps them alive even if the route
  // ends meanwhile.
  std::shared_ptr<V1RouteHolder> holder;
  std::shared_ptr<dp::RouteSet> route_set;
};

// The route set pointer is copied inside the holder's lane, so the caller gets either a complete
// pair or none. The pair is a snapshot: the route may end right after, which is why later steps
// such as install_group_session look at the stopped flag themselves.
std::optional<ActiveRouteSet> active_route_set(V1ServiceState& state) {
  std::shared_ptr<V1RouteHolder> holder;
  {
    if (!state.route) return std::nullopt;
    holder = state.route->holder;
  }
  if (!holder) return std::nullopt;
  return holder->lane.call([&]() -> std::optional<ActiveRouteSet> {
    if (!holder->route_set) return std::nullopt;
    return ActiveRouteSet{holder, holder->route_set};
  });
}

// The relay session of the exit group `group` names (the route set's choice when none), with
// the session group it was opened for.
struct GroupSession {
  dp::RelaySessionHandle handle;
  std::optional<std::string> session_group;
};

// Only a relay session has a handle that paths can be attached to, so any other kind of session
// gives none. The session group is found by comparing session pointers among the ready groups; it
// stays empty when no ready group holds this session, and attach_path then checks the offer
// without a primary to compare it with.
std::optional<GroupSession> group_session(dp::RouteSet& route_set,
                                          const std::optional<std::string>& group) {
  auto session = dp::find_group_offer(route_set, group);
  if (!session || !*session) return std::nullopt;
  const auto* relay = dynamic_cast<const dp::RelayExitSession*>(session->get());
  if (!relay) return std::nullopt;
  GroupSession found{relay->handle(), std::nullopt};
  auto locked = route_set.lock();
  for (const auto& [key, entry] : locked->groups) {
    const auto* ready = std::get_if<dp::GroupReady>(&entry.state);
    if (ready && ready->session == *session) found.session_group = entry.session_group;
  }
  return found;
}

// The revision is bumped before the status is built, so the answer is made from the state after
// the bump. Commands that only report a failure build their status without a bump here.
V1CommandOutcome answered(V1ServiceState& state) {
  bump_status_revision(state);
  return build_v1_status(state);
}

// A handed-over time serves the command's own checks; a refused one is said and not used.
std::optional<dp::AdoptedSampleGuard> adopt_answer_time(
    V1ServiceState& state, const std::optional<api_types::V1ServerTime>& time, const char* label) {
  return adopt_v1_client_time(state.ticket_clock, time, label);
}

// Answers one path request of an open session. The steps run in a fixed order: spend the ticket,
// check the offer, register it with the session, connect, attach. A failed check, connect or
// attach is reported to the session under the request number; an unknown group, a spent ticket or
// a refused registration is only returned to the caller. The request number must be set, which
// add_path ensures before calling.
asio::awaitable<base::Status> attach_path(V1ServiceState& state, const ActiveRouteSet& active,
                                          const V1ServiceCommand::AddPath& add) {
  auto found = group_session(*active.route_set, add.session_group);
  if (!found) co_return base::fail("no such exit group");
  const dp::RelaySessionHandle& session = found->handle;
  std::vector<std::string> executables;
  V1IngressKind ingress;
  std::optional<dp::PathDescription> replaced;
  V1GroupSessionContext context;
  // Everything needed later is copied out in this one lane call, because the holder may not be
  // read outside its lane once the coroutine suspends.
  const bool spent = active.holder->lane.call([&, holder = active.holder.get()] {
    // Inserting is both the test and the mark: of two commands with the same session id, only the
    // first gets true from insert. The ticket is spent even if a later check refuses the offer, so
    // a retry needs a new ticket.
    if (!holder->used_tickets.insert(add.offer.ticket.claims.session_id).second) return true;
    executables = dp::collect_distinct_executables(holder->matchers);
    ingress = holder->ingress;
    // The new path must converge on the exit the group's primary was opened for.
    if (found->session_group) {
      if (auto primary = holder->group_claims.find(*found->session_group);
          primary != holder->group_claims.end()) {
        replaced = dp::PathDescription{primary->second, std::nullopt, nullptr};
      }
    }
    context.application = {holder->game_slug, holder->matchers};
    context.roots = holder->roots;
    context.environment = holder->environment;
    return false;
  });
  if (spent) co_return base::fail("ticket already used by this route set");
  // The first check also yields the network interface, which the second needs as input. Both
  // finish before anything is registered or connected.
  auto checked = [&]() -> base::Result<std::optional<std::string>> {
    auto interface = check_session_path_offer(add.offer, executables, ingress, state.ticket_clock,
                                              context.environment);
    if (!interface.ok()) return interface;
    auto offer =
        dp::check_path_offer(context.application, add.offer, replaced ? &*replaced : nullptr,
                             interface.value(), state.ticket_clock);
    if (!offer.ok()) return base::fail(offer.error().message);
    return interface;
  }();
  if (!checked.ok()) {
    co_await report_path_request_failure(session, *add.request_seq, checked.error().message);
    co_return base::fail(checked.error().message);
  }
  // The session takes the offer as the answer to its request before the path is connected; it
  // attaches a path only for a request so answered.
  auto registering = session.offer_path(*add.request_seq, add.offer.ticket.claims.issued_at);
  auto registered = co_await std::move(registering);
  if (!registered.ok()) co_return base::fail(registered.error().message);
  auto connecting =
      connect_v1_offer(add.offer, state.ticket_clock, context.roots, context.environment);
  auto transport = co_await std::move(connecting);
  base::Status attached;
  if (!transport.ok()) {
    attached = base::fail(transport.error().message);
  } else {
    dp::PathDescription description = dp::describe_offer(add.offer);
    std::shared_ptr<dp::PathTransport> path = transport.value();
    auto attaching =
        session.attach_path(std::move(path), std::move(description), true, *add.request_seq);
    attached = co_await std::move(attaching);
  }
  // An answered request that got no path is failed, so the session asks again.
  if (!attached.ok()) {
    auto reporting =
        report_path_request_failure(session, *add.request_seq, attached.error().message);
    co_await std::move(reporting);
  }
  co_return attached;
}

// The route set is looked up before the request number is tested, so a command that lacks both is
// answered 409 and not 400.
asio::awaitable<V1CommandOutcome> add_path(std::shared_ptr<V1ServiceState> state,
                                           V1ServiceCommand::AddPath add) {
  auto active = active_route_set(*state);
  if (!active) co_return kConflict;
  if (!add.request_seq) co_return kBadRequest;
  // The guard is never read. It is held as a local so that it lives until the command is done,
  // covering the ticket checks inside attach_path.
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
  if (auto found = group_session(*active->route_set, failed.session_group)) {
    co_await report_path_request_failure(found->handle, failed.request_seq, failed.reason);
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

// Marks the still unanswered request `seq` answered and gives its group's key.
base::Result<std::string> take_group_request(dp::RouteSet& route_set, std::uint64_t seq) {
  std::string key;
  {
    auto locked = route_set.lock();
    const auto now = route_set.clock->now();
    for (auto& [group_key, group] : locked->groups) {
      auto* requested = std::get_if<dp::GroupRequested>(&group.state);
      if (!requested || requested->seq != seq || requested->connecting) continue;
      requested->connecting = true;
      // The arrival time of the offer, on the route set's clock; install_group_session hands it on
      // when the group becomes ready.
      group.offer_at = now;
      key = group_key;
      break;
    }
  }
  if (key.empty()) return base::fail("no current group request with that number");
  // Called after the lock's scope has closed, so a watcher that reacts by locking the route set
  // does not meet the lock held here.
  route_set.notify_watchers();
  return key;
}

asio::awaitable<V1CommandOutcome> add_group(std::shared_ptr<V1ServiceState> state,
                                            V1ServiceCommand::AddGroup add) {
  auto active = active_route_set(*state);
  if (!active) co_return kConflict;
  const auto& id = active->route_set->settings.route_set_id;
  // A command that names no route set is still accepted; one that names another is refused before
  // it can touch a request.
  if (add.route_set_id && add.route_set_id != id) co_return kConflict;
  // Only an answer naming this route set, for a request still waiting, may bring a time.
  std::optional<dp::AdoptedSampleGuard> sample;
  if (add.route_set_id && dp::is_request_pending(*active->route_set, add.request_seq)) {
    sample = adopt_answer_time(*state, add.server_time, "group answer");
  }
  base::Status attached;
  // From here on the request is marked as connecting and no second answer can take it, so each way
  // out must either install a session or fail the request. Otherwise the group would stay waiting
  // on an answer that is already used up.
  auto key = take_group_request(*active->route_set, add.request_seq);
  if (!key.ok()) {
    attached = base::fail(key.error().message);
  } else {
    attached = co_await route_set_offer(std::move(add.primary), std::move(add.standby),
                                        active->holder, active->route_set, key.value(),
                                        add.request_seq, state->ticket_clock);
    // The route set could not take the answer: the request fails as if the client said so.
    if (!attached.ok()) {
      dp::fail_group_request(*active->route_set, add.request_seq, "offer refused");
    }
  }
  if (!attached.ok()) {
    std::cerr << "V1 exit group request " << add.request_seq
              << " not attached: " << attached.error().message << '\n';
    co_return kConflict;
  }
  co_return answered(*state);
}

V1CommandOutcome reset_routes(V1ServiceState& state) {
  auto active = active_route_set(state);
  if (!active) return kConflict;
  dp::reroute_route_set(*active->route_set);
  dp::broadcast_preferences_changed(*active->route_set);
  return answered(state);
}

// Replaces the routing as a whole or not at all: the new index is built and checked beside the
// running one, and a refusal returns before anything is changed. The evidence gathered so far is
// passed into the new index, so it is not lost with the old one.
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
  // Group keys are exit relay ids in one mode and regions in the other, and route_set_offer reads
  // them by the mode in force. Switching the mode while groups exist would make their present keys
  // mean something else, so such an update is refused. An earlier refusal keeps its own message.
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
  // The routing itself was already swapped under the lock, so the callback that could edit it does
  // nothing and only the relay preferences are applied.
  dp::apply_routing_preferences(
      route_set, [](dp::RouteRouting&) {},
      dp::RelayPreferences{ingress.excluded_relay_ids, ingress.preferred_ingress_relay_id});
  if (update.optimize) dp::broadcast_preferences_changed(route_set);
  return answered(state);
}

// Takes the group's place in the route set once its session is open: false when the answer is
// no longer current (the group answered, removed, failed or asked again meanwhile, or the route
// set stopped).
bool install_group_session(dp::RouteSet& route_set, const std::string& key, std::uint64_t seq,
                           const dp::ExitSessionHandle& session,
                           const api_types::V1RouteClaims& claims) {
  {
    auto locked = route_set.lock();
    auto& state = locked.state;
    auto found = state.groups.find(key);
    const auto* requested = found == state.groups.end()
                                ? nullptr
                                : std::get_if<dp::GroupRequested>(&found->second.state);
    if (!requested || requested->seq != seq || state.stopped) return false;
    const auto now = route_set.clock->now();
    const std::string exit = claims.path.empty() ? std::string() : claims.path.back();
    // An exit already recorded for this key is kept; try_emplace writes only when there is none.
    state.exit_for_region.try_emplace(key, exit);
    state.routing->unblock_region(key);
    auto& group = found->second;
    const auto offer_at = group.offer_at;
    dp::set_group_ready(state, key, session, claims.session_group, claims.logical_route, now,
                        offer_at);
    group.exit_relay_id = exit;
    group.group_error.reset();
    // The route set's overall error is cleared only if its text mentions this group's key, so an
    // error about another group stays.
    if (state.error && state.error->find(key) != std::string::npos) state.error.reset();
    dp::note_preparation_progress(state, now);
  }
  route_set.notify_watchers();
  return true;
}

// The standby path of a group just opened; its outcome changes nothing of the answer.
asio::awaitable<void> attach_group_standby(const api_types::V1TransportOffer& standby,
                                           const dp::ExitSessionHandle& session,
                                           const std::vector<std::string>& executables,
                                           V1IngressKind ingress, dp::TicketClock& clock,
                                           const V1GroupSessionContext& context) {
  // When the session is not a relay session there is nothing to attach to, and the standby is
  // passed over without a message.
  const auto* relay = dynamic_cast<const dp::RelayExitSession*>(session.get());
  base::Status attached;
  auto interface =
      check_session_path_offer(standby, executables, ingress, clock, context.environment);
  if (!interface.ok()) {
    attached = base::fail(interface.error().message);
  } else if (relay) {
    auto transport = co_await connect_v1_offer(standby, clock, context.roots, context.environment);
    if (!transport.ok()) {
      attached = base::fail(transport.error().message);
    } else {
      dp::PathDescription description = dp::describe_offer(standby);
      std::shared_ptr<dp::PathTransport> path = transport.value();
      attached =
          co_await relay->handle().attach_path(std::move(path), std::move(description), false, 0);
    }
  }
  if (!attached.ok()) {
    std::cerr << "V1 exit group standby not attached: " << attached.error().message << '\n';
  }
}

}  // namespace

// Opens the session for one group request and installs it. The offer is checked first against the
// group, then against the holder's spent tickets, then against the interface; up to there a
// refusal leaves the ticket unspent. The claims are a reference into the primary offer, which the
// coroutine owns, so the offer must not be moved from while they are used.
asio::awaitable<base::Status> route_set_offer(api_types::V1TransportOffer primary,
                                              std::optional<api_types::V1TransportOffer> standby,
                                              std::shared_ptr<V1RouteHolder> holder,
                                              std::shared_ptr<dp::RouteSet> route_set,
                                              std::string key, std::uint64_t request_seq,
                                              dp::TicketClock& clock) {
  const auto& claims = primary.ticket.claims;
  const std::string primary_exit = claims.path.empty() ? std::string() : claims.path.back();
  // Validation: a refused answer changes nothing.
  {
    auto locked = route_set->lock();
    auto found = locked->groups.find(key);
    if (found == locked->groups.end()) co_return base::fail("unknown exit group");
    const bool by_relay = locked->routing->routes_by_exit_relay();
    // With keying by relay, the region comes from the key's alias: for key "r7" with alias "eu",
    // the offer's logical route must belong to "eu" and its path must end in "r7". With keying by
    // region, the key itself is the region and the path's end is not compared with it.
    const std::string site = by_relay ? locked->routing->region_alias(key).value_or(key) : key;
    if (dp::region_key_of(claims.logical_route) != site) {
      co_return base::fail("offer is for a different exit region");
    }
    if (by_relay && (claims.path.empty() || primary_exit != key)) {
      co_return base::fail("offer is for a different exit relay");
    }
    // A group that was ready before keeps its exit: a replacement session may enter elsewhere but
    // must end at the same relay.
    const auto& served_by = found->second.exit_relay_id;
    if (served_by && (claims.path.empty() || primary_exit != *served_by)) {
      co_return base::fail("replacement must keep the same exit relay");
    }
  }
  std::vector<std::string> executables;
  V1IngressKind ingress;
  V1GroupSessionContext context;
  std::shared_ptr<V1IngressLinks> links;
  const auto refused = holder->lane.call([&]() -> std::optional<std::string> {
    links = holder->ingress_links;
    if (holder->used_tickets.contains(claims.session_id) ||
        holder->used_session_groups.contains(claims.session_group)) {
      return "ticket or session group already used by this route set";
    }
    if (standby) {
      const auto& other = standby->ticket.claims;
      const std::string standby_exit = other.path.empty() ? std::string() : other.path.back();
      // The two paths serve one session, so they must meet at one exit. A primary over a, x and a
      // standby over b, x fit together; a standby over b, y is refused, and the primary with it.
      if (other.session_group != claims.session_group || standby_exit != primary_exit ||
          holder->used_tickets.contains(other.session_id)) {
        return "standby must share the group and exit";
      }
    }
    executables = dp::collect_distinct_executables(holder->matchers);
    ingress = holder->ingress;
    context =
        V1GroupSessionContext{dp::SessionApplication{holder->game_slug, holder->matchers},
                              holder->roots, holder->environment, holder->tasks, holder->datagrams};
    return std::nullopt;
  });
  if (refused) co_return base::fail(*refused);
  auto interface =
      check_session_path_offer(primary, executables, ingress, clock, context.environment);
  if (!interface.ok()) co_return base::fail(interface.error().message);
  // The ingress relay's recipe is kept, and a link opened ahead for exactly it is taken. An
  // interface that cannot be resolved has no recipe: the connect meets the same failure.
  std::unique_ptr<dp::RelayConnection> prepared;
  if (auto choice = v1_interface_choice(interface.value(), context.environment);
      links && choice.ok()) {
    if (auto recipe = ingress_recipe_of(primary, choice.value())) {
      prepared = links->take_for(claims.path.front(), *recipe);
    }
  }
  auto opening =
      open_v1_group_session(primary, std::move(prepared), interface.value(), clock, context);
  auto opened = co_await std::move(opening);
  // Whatever became of it, the offer is spent.
  holder->lane.call([&] {
    holder->used_tickets.insert(claims.session_id);
    // The session group is recorded only for a session that opened, so after a failed connect a
    // new ticket for the same group is still accepted. The claims kept here are what attach_path
    // later compares further paths with.
    if (opened.ok()) {
      holder->used_session_groups.insert(claims.session_group);
      holder->group_claims.insert_or_assign(claims.session_group, claims);
    }
  });
  if (!opened.ok()) {
    dp::fail_group_request(*route_set, request_seq, opened.error().message);
    route_set->notify_watchers();
    co_return base::fail(opened.error().message);
  }
  const dp::ExitSessionHandle session = opened.value();
  if (!install_group_session(*route_set, key, request_seq, session, claims)) {
    // No group took the session, so it is closed here; its ticket stays spent.
    session->close_in_background();
    co_return base::fail("group request is no longer current");
  }
  if (standby) {
    // Spent before the connect, so a standby that fails cannot be offered again with the same
    // ticket. The attempt is awaited, so the command's answer comes only after it has ended,
    // whatever its outcome.
    holder->lane.call([&] { holder->used_tickets.insert(standby->ticket.claims.session_id); });
    co_await attach_group_standby(*standby, session, executables, ingress, clock, context);
  }
  co_return base::Status{};
}

// Must name the same alternatives as process_v1_route_set_command handles; one accepted here but
// not handled there would be answered 409.
bool is_v1_route_set_command(const V1ServiceCommand& command) {
  const auto& value = command.value;
  return std::holds_alternative<V1ServiceCommand::AddPath>(value) ||
         std::holds_alternative<V1ServiceCommand::PathRequestFailed>(value) ||
         std::holds_alternative<V1ServiceCommand::AddGroup>(value) ||
         std::holds_alternative<V1ServiceCommand::GroupRequestFailed>(value) ||
         std::holds_alternative<V1ServiceCommand::ResetRoutes>(value) ||
         std::holds_alternative<V1ServiceCommand::UpdateRouting>(value);
}

// The command is held by value in the coroutine, so the pointers into its variant stay valid until
// the chosen alternative is moved into its helper. The shared state is passed on to the helpers
// that suspend, and by reference to those that finish at once.
asio::awaitable<V1CommandOutcome> process_v1_route_set_command(
    std::shared_ptr<V1ServiceState> state, V1ServiceCommand command) {
  auto& value = command.value;
  if (auto* add = std::get_if<V1ServiceCommand::AddPath>(&value)) {
    co_return co_await add_path(state, std::move(*add));
  }
  if (auto* failed = std::get_if<V1ServiceCommand::PathRequestFailed>(&value)) {
    co_return co_await path_request_failed(state, std::move(*failed));
  }
  if (auto* add = std::get_if<V1ServiceCommand::AddGroup>(&value)) {
    co_return co_await add_group(state, std::move(*add));
  }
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
