#include "udp_dispatch.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "host_dispatcher.hpp"
#include "selection_targets.hpp"
#include "v1_client_service/destination_probe_pass.hpp"
#include "v1_client_service/udp_destination_binder.hpp"
#include "v1_client_service/udp_destination_probes.hpp"
#include "v1_client_service/udp_exit_selection.hpp"
#include "v1_client_service/udp_native_capture.hpp"
#include "v1_client_service/udp_session_path.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace dp = v1_data_plane;

namespace {

// The text the probe pass compares a catalogue relay's address with.
std::string probe_address_text(const api_types::IpAddress& ip) {
  if (!ip.v6) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(ip.octets.begin(), bytes.size(), bytes.begin());
    return asio::ip::address_v4(bytes).to_string();
  }
  return asio::ip::address_v6(ip.octets).to_string();
}

// The scope's own route identity: its number, its exit and its logical route, so that two
// scopes' associations are never taken for one another.
UdpRouteIdentity scope_route_identity(std::uint64_t scope_number, const UdpDispatchPlan& plan) {
  UdpRouteIdentity identity{};
  for (std::size_t i = 0; i < 8; ++i) {
    identity[i] = static_cast<std::uint8_t>(scope_number >> (8 * i));
  }
  std::copy(plan.native_exit.begin(), plan.native_exit.end(), identity.begin() + 8);
  const auto& route = plan.route.profile.route_id;
  std::copy_n(route.begin(), std::min(route.size(), identity.size() - 24), identity.begin() + 24);
  return identity;
}

// The ticket route of a plan exit that has a UDP route. The configuration names no single-relay
// rule for a route; a fixed path pins its relays.
UdpTicketRoute ticket_route_of(const dp::routing::DestinationTarget& exit) {
  UdpTicketRoute route;
  route.profile = *exit.udp_profile;
  route.manual_path = exit.manual_relay_path;
  route.single_hop = false;
  return route;
}

// The path request inputs of one route of the scope.
std::shared_ptr<const UdpSessionPathInputs> path_inputs_for(const ScopeUdpRoad& road,
                                                            const UdpDispatchPlan& plan,
                                                            const PublishedUdpScope& published,
                                                            const UdpTicketRoute& route) {
  auto paths = std::make_shared<UdpSessionPathInputs>();
  paths->scope = published.scope;
  paths->account = published.owner;
  paths->session.route = route;
  paths->session.game = plan.game;
  paths->clock = road.clock;
  paths->session.ticket_clock = road.clock.get();
  paths->connect = road.connect;
  return paths;
}

// The provisioning holds the account and the clock by address; the task keeps both alive.
asio::awaitable<base::Result<ProvisionedUdpExit>> provision(
    UdpExitProvisioning provisioning, std::shared_ptr<Gen2AccountBackend> owner,
    std::shared_ptr<dp::TicketClock> clock, UdpExitTag exit, std::optional<std::uint16_t> previous,
    std::shared_ptr<base::Waker> replies) {
  (void)owner;
  (void)clock;
  co_return co_await provision_udp_exit(std::move(provisioning), exit, previous,
                                        std::move(replies));
}

}  // namespace

base::Result<std::shared_ptr<const UdpDispatchPlan>> udp_dispatch_plan(
    const DestinationTarget& target) {
  auto found = chosen_plan_exit(target);
  if (!found) return base::fail(std::move(found).error());
  const auto& chosen = **found;
  if (!chosen.udp_profile) return std::shared_ptr<const UdpDispatchPlan>();

  auto plan = std::make_shared<UdpDispatchPlan>();
  plan->route = ticket_route_of(chosen);
  plan->native_exit = chosen.physical_exit_id;
  plan->native_exit_name = chosen.exit_relay_id;
  plan->game.game_slug = target.slug;
  plan->game.matchers = target.binding->catalogue_entry.process_matchers;
  plan->approved = target.binding->approval.destinations;
  for (const auto& [exit, planned] : target.route_plan->targets) {
    plan->approved_targets.push_back(probe_address_text(planned.ingress.ip));
  }
  std::sort(plan->approved_targets.begin(), plan->approved_targets.end());
  plan->approved_targets.erase(
      std::unique(plan->approved_targets.begin(), plan->approved_targets.end()),
      plan->approved_targets.end());
  return std::shared_ptr<const UdpDispatchPlan>(std::move(plan));
}

UdpRouteSelector link_route_selector(std::shared_ptr<GameRouterLink> link) {
  return [link = std::move(link)](const UdpCapture& capture, const UdpExitMap& exits) {
    refresh_bound_udp_plan(*link);
    return select_native_udp_exit(*link, capture, exits);
  };
}

std::map<UdpExitTag, UdpTicketRoute> link_exit_routes(const GameRouterLink& link) {
  std::map<UdpExitTag, UdpTicketRoute> routes;
  if (!link.source) return routes;
  for (const auto& [key, exit] : link.source->targets) {
    if (exit.udp_profile) routes.emplace(exit.physical_exit_id, ticket_route_of(exit));
  }
  return routes;
}

UdpWorkerInputs scope_udp_worker_inputs(const ScopeUdpRoad& road, const UdpDispatchPlan& plan,
                                        const PublishedUdpScope& published,
                                        asio::any_io_executor strand,
                                        const std::shared_ptr<GameRouterLink>& link) {
  // A link without a plan has nothing to choose from: the route's own exit serves.
  const bool linked = link && link->source;
  std::vector<v1_gen2_control::NativeUdpTarget> targets;
  for (const auto& target : published.targets) targets.push_back({target, target.key});
  auto native = std::make_shared<v1_gen2_control::NativeUdpScope>(
      road.device, *published.opened, plan.native_exit, std::move(targets));

  UdpWorkerInputs in;
  in.scope = published.scope;
  in.source = std::make_shared<DriverUdpCaptureSource>(published.scope, native);
  // The router's captures carry its identity, which its selection checks them against.
  in.capture_scope = std::make_shared<NativeUdpCaptureScope>(
      native, linked ? link->route_identity : scope_route_identity(published.scope->number, plan));
  in.injector = std::make_shared<DriverUdpInjector>(native, published.scope);
  in.associations = std::make_shared<UdpAssociationManager>();
  in.approved = plan.approved;
  in.native_exit = plan.native_exit;
  in.native_exit_name = plan.native_exit_name;
  in.blocking = road.blocking;
  in.route = plan.route;
  in.lookup_device = registered_device_lookup(*published.owner);
  in.game_slug = plan.game.game_slug;
  if (linked) {
    link->lane.call([&] { link->default_exit_tag = plan.native_exit; });
    in.select_route = link_route_selector(link);
    in.endpoint_marks = link->endpoint_marks;
    // A destination the driver does not relay is measured through the plan's exits first.
    in.probe_admission = link_probe_admission(link);
    in.run_probe = link_probe_runner(link, account_destination_probe_exchange(published.owner));
  }

  // The account's stop ends the worker's waits as the scope's does.
  {
    std::lock_guard lock(published.owner->session->lock);
    in.account_stop = published.owner->session->session.stop_signal.subscribe();
  }

  UdpTicketInputs ticket;
  ticket.approved_targets = plan.approved_targets;
  ticket.route = plan.route;
  ticket.game = plan.game;
  ticket.ticket_clock = road.clock.get();
  UdpExitProvisioning provisioning{
      published.scope,
      published.owner.get(),
      ticket,
      road.connect,
      road.session_config,
      in.associations,
      strand,
      in.account_stop,
      linked ? link_exit_routes(*link) : std::map<UdpExitTag, UdpTicketRoute>{}};
  in.provision = [provisioning, owner = published.owner, clock = road.clock](
                     UdpTicketRoute request, UdpExitTag exit, std::optional<std::uint16_t> previous,
                     std::shared_ptr<base::Waker> replies) {
    auto asked = provisioning;
    asked.ticket.route = std::move(request);
    return provision(std::move(asked), owner, clock, exit, previous, std::move(replies));
  };
  // A session's path request is asked of the backend's path routes on the route its group's
  // ticket names; the inputs keep the account and the road's clock alive for as long as an
  // answer runs.
  auto own = path_inputs_for(road, plan, published, plan.route);
  std::map<std::string, std::shared_ptr<const UdpSessionPathInputs>, std::less<>> by_route;
  for (const auto& [exit, route] : provisioning.exit_routes) {
    by_route.emplace(route.profile.route_id, path_inputs_for(road, plan, published, route));
  }
  in.answer_path = [own, by_route = std::move(by_route)](const dp::RelaySessionHandle& session,
                                                         const api_types::V1PathRequest& request,
                                                         std::shared_ptr<UdpSessionGroup> group) {
    auto found = by_route.find(group->claims.logical_route);
    return request_udp_path(found != by_route.end() ? found->second : own, session, request,
                            std::move(group));
  };
  return in;
}

base::Status start_scope_udp_worker(const std::shared_ptr<const ScopeUdpRoad>& road,
                                    const DispatchRecord& record,
                                    const PublishedUdpScope& published,
                                    asio::any_io_executor strand,
                                    const std::shared_ptr<GameRouterLink>& link) {
  if (!record.udp_plan) return base::fail("start record carries no UDP plan");
  if (!road) return base::fail("UDP dispatcher not available in this build");
  auto inputs = scope_udp_worker_inputs(*road, *record.udp_plan, published, strand, link);
  return start_udp_worker(std::move(strand), std::move(inputs));
}

}  // namespace quorvan::v1_client_service
