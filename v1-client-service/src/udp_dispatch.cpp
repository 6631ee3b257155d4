/*
 * Turns a chosen destination into a UDP dispatch plan, and later combines that plan with a
 * published scope to start the scope's UDP worker. The plan is immutable once shared and may be
 * absent when the exit has no UDP profile. The worker inputs are mostly shared objects and
 * callbacks: one native scope serves capture and injection, and one association manager serves the
 * worker and its exit provisioning. The callbacks own the account and the clock because the
 * structures they pass on refer to them by plain pointer.
 */
#include "v1_client_service/udp_dispatch.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "v1_client_service/host_dispatcher.hpp"
#include "v1_client_service/selection_targets.hpp"
#include "v1_client_service/udp_native_capture.hpp"
#include "v1_client_service/udp_session_path.hpp"
#include "v1_data_plane/destination_plan.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace dp = v1_data_plane;

namespace {

// The text the probe pass compares a catalogue relay's address with.
std::string probe_address_text(const api_types::IpAddress& ip) {
  // An IPv4 address uses only the first four octets of the shared array.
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
    // The number takes bytes 0 to 7, lowest first: 0x0102 gives 2 in byte 0 and 1 in byte 1.
    identity[i] = static_cast<std::uint8_t>(scope_number >> (8 * i));
  }
  std::copy(plan.native_exit.begin(), plan.native_exit.end(), identity.begin() + 8);
  const auto& route = plan.route.profile.route_id;
  // The exit starts at byte 8 and the route id at byte 24, so the exit must fit in the 16 bytes
  // between. A longer route id is cut to the room left, and a shorter one leaves zeros behind it.
  std::copy_n(route.begin(), std::min(route.size(), identity.size() - 24), identity.begin() + 24);
  return identity;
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

// Has three outcomes: an error when no exit can be chosen, a null pointer when the chosen exit has
// no UDP profile, and otherwise a plan. Callers must tell the null success from a failure.
base::Result<std::shared_ptr<const UdpDispatchPlan>> udp_dispatch_plan(
    const DestinationTarget& target) {
  auto found = chosen_plan_exit(target);
  if (!found) return base::fail(std::move(found).error());
  const auto& chosen = **found;
  if (!chosen.udp_profile) return std::shared_ptr<const UdpDispatchPlan>();

  auto plan = std::make_shared<UdpDispatchPlan>();
  plan->route.profile = *chosen.udp_profile;
  plan->route.manual_path = chosen.manual_relay_path;
  // The configuration names no single-relay rule for a route; a fixed path pins its relays.
  plan->route.single_hop = false;
  plan->native_exit = chosen.physical_exit_id;
  plan->native_exit_name = chosen.exit_relay_id;
  plan->game.game_slug = target.slug;
  plan->game.matchers = target.binding->catalogue_entry.process_matchers;
  plan->approved = target.binding->approval.destinations;
  for (const auto& [exit, planned] : target.route_plan->targets) {
    plan->approved_targets.push_back(probe_address_text(planned.ingress.ip));
  }
  // unique() removes only neighbouring duplicates, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(plan->approved_targets.begin(), plan->approved_targets.end());
  plan->approved_targets.erase(
      std::unique(plan->approved_targets.begin(), plan->approved_targets.end()),
      plan->approved_targets.end());
  return std::shared_ptr<const UdpDispatchPlan>(std::move(plan));
}

// Expects the published scope, its opened handle, its owner and the road's clock to be set, since
// they are dereferenced without a test.
UdpWorkerInputs scope_udp_worker_inputs(const ScopeUdpRoad& road, const UdpDispatchPlan& plan,
                                        const PublishedUdpScope& published,
                                        asio::any_io_executor strand) {
  std::vector<v1_gen2_control::NativeUdpTarget> targets;
  for (const auto& target : published.targets) targets.push_back({target, target.key});
  // The capture source, the capture scope and the injector below share this one native scope,
  // which lives until the last of them lets go.
  auto native = std::make_shared<v1_gen2_control::NativeUdpScope>(
      road.device, *published.opened, plan.native_exit, std::move(targets));

  UdpWorkerInputs in;
  in.scope = published.scope;
  in.source = std::make_shared<DriverUdpCaptureSource>(published.scope, native);
  in.capture_scope = std::make_shared<NativeUdpCaptureScope>(
      native, scope_route_identity(published.scope->number, plan));
  in.injector = std::make_shared<DriverUdpInjector>(native, published.scope);
  in.associations = std::make_shared<UdpAssociationManager>();
  in.approved = plan.approved;
  in.native_exit = plan.native_exit;
  in.native_exit_name = plan.native_exit_name;
  in.blocking = road.blocking;
  in.route = plan.route;
  in.lookup_device = registered_device_lookup(*published.owner);
  in.game_slug = plan.game.game_slug;

  // The account's stop ends the worker's waits as the scope's does.
  {
    // The session's lock covers only the subscription. It must come before the provisioning is
    // built, which copies account_stop.
    std::lock_guard lock(published.owner->session->lock);
    in.account_stop = published.owner->session->session.stop_signal.subscribe();
  }

  UdpTicketInputs ticket;
  ticket.approved_targets = plan.approved_targets;
  ticket.route = plan.route;
  ticket.game = plan.game;
  // A plain pointer; the provision callback captures the shared clock, and the coroutine takes its
  // own reference, so it stays valid while a request runs.
  ticket.ticket_clock = road.clock.get();
  UdpExitProvisioning provisioning{published.scope, published.owner.get(), ticket,
                                   road.connect,    road.session_config,   in.associations,
                                   strand,          in.account_stop};
  in.provision = [provisioning, owner = published.owner, clock = road.clock](
                     UdpTicketRoute request, UdpExitTag exit, std::optional<std::uint16_t> previous,
                     std::shared_ptr<base::Waker> replies) {
    // Each request changes the route in its own copy, so the captured template stays the same for
    // the next one and for requests that overlap.
    auto asked = provisioning;
    asked.ticket.route = std::move(request);
    return provision(std::move(asked), owner, clock, exit, previous, std::move(replies));
  };
  // A session's path request is asked of the backend's path routes; the inputs keep the account
  // and the road's clock alive for as long as an answer runs.
  auto paths = std::make_shared<UdpSessionPathInputs>();
  paths->scope = published.scope;
  paths->account = published.owner;
  paths->session.route = plan.route;
  paths->session.game = plan.game;
  paths->clock = road.clock;
  // This plain pointer stays valid because the same structure holds the shared clock.
  paths->session.ticket_clock = road.clock.get();
  paths->connect = road.connect;
  // From here on the path inputs are read-only, so answers running at the same time can share
  // them.
  in.answer_path = [paths = std::shared_ptr<const UdpSessionPathInputs>(paths)](
                       const dp::RelaySessionHandle& session,
                       const api_types::V1PathRequest& request,
                       std::shared_ptr<UdpSessionGroup> group) {
    return request_udp_path(paths, session, request, std::move(group));
  };
  return in;
}

base::Status start_scope_udp_worker(const std::shared_ptr<const ScopeUdpRoad>& road,
                                    const DispatchRecord& record,
                                    const PublishedUdpScope& published,
                                    asio::any_io_executor strand) {
  // A record may lack a UDP plan, as it does for an exit without a profile; that is an error only
  // once a UDP worker is asked for.
  if (!record.udp_plan) return base::fail("start record carries no UDP plan");
  if (!road) return base::fail("UDP dispatcher not available in this build");
  // The strand is copied into the inputs here and moved only in the next call, so the provisioning
  // and the worker use the same one.
  auto inputs = scope_udp_worker_inputs(*road, *record.udp_plan, published, strand);
  return start_udp_worker(std::move(strand), std::move(inputs));
}

}  // namespace quorvan::v1_client_service
