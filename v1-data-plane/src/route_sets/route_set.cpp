#include "v1_data_plane/route_sets/route_set.hpp"

#include <algorithm>

namespace quorvan::v1_data_plane {

bool RouteSetWatch::changed() const { return version_->load() != seen_; }
void RouteSetWatch::mark_seen() { seen_ = version_->load(); }

namespace {
RouteSetSettings forced_settings(RouteSetSettings settings) {
  settings.max_exit_groups = std::clamp<std::uint64_t>(settings.max_exit_groups, 1, 15);
  settings.prewarm_groups = std::min(settings.prewarm_groups, settings.max_exit_groups);
  return settings;
}
}  // namespace

RouteSet::RouteSet(RouteSetConfig config, RouteInstant created)
    : identity(std::move(config.identity)),
      settings(forced_settings(config.settings)),
      policy(config.policy),
      clock(config.clock ? config.clock : system_route_clock()),
      created_at(created),
      direct_prober(std::move(config.direct_prober)),
      version_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  state_.routing = std::move(config.routing);
  state_.affinity.mode = config.affinity_mode;
  state_.ingress_client = std::move(config.ingress_client);
}

RouteSet::Locked RouteSet::lock() { return Locked{std::unique_lock(mutex_), state_}; }

void RouteSet::notify_watchers() {
  version_->fetch_add(1);
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard guard(wakers_mutex_);
    for (const auto& [id, waker] : wakers_) wake.push_back(waker);
  }
  for (auto& waker : wake) waker();
}

RouteSetWatch RouteSet::subscribe() { return RouteSetWatch(version_, version_->load()); }

std::uint64_t RouteSet::add_waker(std::function<void()> wake) {
  std::lock_guard guard(wakers_mutex_);
  auto id = next_waker_++;
  wakers_.emplace(id, std::move(wake));
  return id;
}

void RouteSet::remove_waker(std::uint64_t id) {
  std::lock_guard guard(wakers_mutex_);
  wakers_.erase(id);
}

std::uint64_t RouteSet::state_version() const { return version_->load(); }

std::shared_ptr<RouteSet> create_route_set(RouteSetConfig config) {
  auto clock = config.clock ? config.clock : system_route_clock();
  auto created = clock->now();
  config.clock = clock;
  return std::make_shared<RouteSet>(std::move(config), created);
}

std::uint64_t route_set_age_ms(const RouteSet& route_set) {
  return whole_milliseconds(elapsed_since(route_set.created_at, route_set.clock->now()));
}

void count_udp_hold_expired(RouteSet& route_set) {
  auto locked = route_set.lock();
  locked->counters.refused_flows += 1;
  locked->counters.udp_hold_expired += 1;
}

void count_tcp_hold_expired(RouteSet& route_set) {
  auto locked = route_set.lock();
  locked->counters.refused_flows += 1;
  locked->counters.tcp_hold_expired += 1;
}

void count_held_datagram(RouteSet& route_set) { route_set.lock()->counters.held_datagrams += 1; }
void count_held_flow(RouteSet& route_set) { route_set.lock()->counters.held_flows += 1; }

base::Result<std::string> begin_route_set_start(RouteSet& route_set,
                                                const api_types::V1RouteClaims& start_claims) {
  auto now = route_set.clock->now();
  auto locked = route_set.lock();
  auto key = offer_region_key(*locked->routing, start_claims);
  if (key.empty()) return base::fail("start offer has no exit");
  if (!locked->groups.empty()) return base::fail("route set already started");
  ExitGroup group;
  group.state = GroupRequested{now, 0, true};
  group.requested_at = now;
  group.trigger = GroupTrigger::start;
  group.last_used = now;
  group.serial = locked->next_group_serial++;
  group.start_group = true;
  locked->groups.emplace(key, std::move(group));
  return key;
}

base::Status finish_route_set_start(RouteSet& route_set, const std::string& key,
                                    base::Status offer_result) {
  if (offer_result.ok()) return offer_result;
  route_set.lock()->groups.erase(key);
  return offer_result;
}

void set_group_connecting(RouteSetState& state, const std::string& key, bool connecting) {
  auto it = state.groups.find(key);
  if (it == state.groups.end()) return;
  if (auto* requested = std::get_if<GroupRequested>(&it->second.state)) {
    requested->connecting = connecting;
  }
}

void set_group_ready(RouteSetState& state, const std::string& key, ExitSessionHandle session,
                     std::optional<std::string> session_group,
                     std::optional<std::string> logical_route, RouteInstant ready_at,
                     std::optional<RouteInstant> offer_at) {
  auto it = state.groups.find(key);
  if (it == state.groups.end()) return;
  auto& group = it->second;
  group.state = GroupReady{std::move(session)};
  group.session_group = std::move(session_group);
  group.logical_route = std::move(logical_route);
  group.offer_at = offer_at.value_or(ready_at);
  group.ready_at = ready_at;
}

void set_group_offer_failed(RouteSetState& state, const RouteSetSettings& settings,
                            const std::string& key, std::string_view failure, RouteInstant now) {
  auto it = state.groups.find(key);
  if (it == state.groups.end()) return;
  auto text = shorten_failure_text(failure);
  it->second.state = GroupFailed{now + settings.failed_group_block};
  it->second.group_error = text;
  record_preparation_failure(state, key, text, now);
}

}  // namespace quorvan::v1_data_plane
