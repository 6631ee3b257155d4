#include "v1_client_service/v1_tcp_admission.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>

#include "base/async_wait.hpp"
#include "platform/model/redirect_context.hpp"
#include "platform/security/system_random.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint16_t kFamilyInet = 2;
constexpr std::uint16_t kFamilyInet6 = 23;
constexpr int kKeyDraws = 16;
constexpr auto kDeferredRecheck = 100ms;

std::uint16_t le16(std::span<const std::uint8_t> at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// The session of a relay exit group opens the flow; any other kind of exit cannot carry one.
asio::awaitable<base::Status> open_on_exit(const dp::ExitAssignment& exit,
                                           api_types::SocketAddress destination,
                                           tcp::socket connection, std::uint64_t key) {
  auto* relay = dynamic_cast<dp::RelayExitSession*>(exit.session.get());
  if (!relay) co_return base::fail("exit session cannot carry a stream flow");
  co_return co_await relay->handle().open_flow(destination, std::move(connection), key);
}

asio::awaitable<void> open_deferred_tcp_flow(std::shared_ptr<dp::RouteSet> route_set,
                                             tcp::socket connection,
                                             api_types::SocketAddress destination,
                                             std::uint64_t key,
                                             std::shared_ptr<TcpFlowOutcomes> outcomes) {
  struct Report {
    std::shared_ptr<TcpFlowOutcomes> outcomes;
    std::uint64_t key;
    bool opened = false;
    ~Report() { outcomes->push({key, opened}); }
  } report{outcomes, key};
  auto game = std::make_shared<tcp::socket>(std::move(connection));
  const RouteFlowStep open = [game, destination, key](const dp::ExitAssignment& exit) {
    return open_on_exit(exit, destination, std::move(*game), key);
  };
  auto opened = co_await await_destination_route(route_set, destination, key, open);
  if (!opened.ok()) {
    std::cerr << "V1 TCP flow not opened: " << opened.error().message << '\n';
    co_return;
  }
  report.opened = true;
}

void refuse(tcp::socket& connection, api_types::V1ServiceDiagnostics& diagnostics) {
  boost::system::error_code ignored;
  connection.close(ignored);
  diagnostics.tcp_flows_rejected += 1;
}

}  // namespace

asio::awaitable<base::Status> await_destination_route(std::shared_ptr<dp::RouteSet> route_set,
                                                      api_types::SocketAddress destination,
                                                      std::uint64_t flow_id, RouteFlowStep step,
                                                      std::chrono::steady_clock::duration limit) {
  auto waker = std::make_shared<base::Waker>();
  const auto waker_id = route_set->add_waker([weak = std::weak_ptr(waker)] {
    if (auto w = weak.lock()) w->notify();
  });
  struct Unhook {
    dp::RouteSet& route_set;
    std::uint64_t id;
    ~Unhook() { route_set.remove_waker(id); }
  } unhook{*route_set, waker_id};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool waited = false;
  for (;;) {
    auto selection = dp::select_exit_group_for_destination(*route_set, destination.ip);
    if (auto* exit = std::get_if<dp::ExitAssignment>(&selection)) {
      const dp::ExitAssignment chosen = *exit;
      auto outcome = co_await step(chosen);
      if (!outcome.ok()) co_return outcome;
      dp::record_destination_observation(*route_set, flow_id, chosen.region_key, destination.ip, 1);
      dp::touch_destination(*route_set, destination.ip);
      co_return outcome;
    }
    // A refusal does not pass with waiting: the destination's exit is blocked or the set stopped.
    if (auto* refused = std::get_if<dp::GroupRefused>(&selection)) {
      co_return base::fail(refused->reason);
    }
    if (!waited) {
      waited = true;
      dp::count_held_flow(*route_set);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      dp::count_tcp_hold_expired(*route_set);
      co_return base::fail(kRouteNotReadyInTime);
    }
    co_await base::wait_notified(waker, std::min(deadline, now + kDeferredRecheck));
  }
}

base::Result<api_types::SocketAddress, std::uint32_t> decode_redirect_context(
    std::span<const std::uint8_t> context) {
  if (context.size() != kRedirectContextBytes) return base::fail(kErrorInvalidData);
  if (context[0] != 'Q' || context[1] != 'V' || context[2] != 'G' || context[3] != 'P') {
    return base::fail(kErrorInvalidData);
  }
  if (le16(context.subspan(4)) != 1 || le16(context.subspan(6)) != kRedirectContextBytes) {
    return base::fail(kErrorInvalidData);
  }
  auto address = context.subspan(8, 28);
  std::uint16_t family = le16(address);
  // The development driver keeps an IPv6 destination apart, in the 28 bytes from 24, and leaves
  // the socket address at 8 empty.
  if (family != kFamilyInet && family != kFamilyInet6) {
    address = context.subspan(24, 28);
    family = le16(address);
    if (family != kFamilyInet6) return base::fail(kErrorInvalidData);
  }
  const std::uint16_t port = static_cast<std::uint16_t>((address[2] << 8) | address[3]);
  if (family == kFamilyInet) {
    return api_types::SocketAddress::ipv4({address[4], address[5], address[6], address[7]}, port);
  }
  // sockaddr_in6: flow information at 4, the address at 8, the scope at 24.
  std::array<std::uint8_t, 16> octets{};
  std::copy_n(address.begin() + 8, 16, octets.begin());
  const bool mapped =
      std::all_of(octets.begin(), octets.begin() + 10, [](auto b) { return b == 0; }) &&
      octets[10] == 0xFF && octets[11] == 0xFF;
  if (mapped) {
    return api_types::SocketAddress::ipv4({octets[12], octets[13], octets[14], octets[15]}, port);
  }
  const std::uint32_t zone = static_cast<std::uint32_t>(address[24]) |
                             (static_cast<std::uint32_t>(address[25]) << 8) |
                             (static_cast<std::uint32_t>(address[26]) << 16) |
                             (static_cast<std::uint32_t>(address[27]) << 24);
  return api_types::SocketAddress::ipv6(octets, port, zone);
}

RedirectContextQuery system_redirect_context_query() {
  return [](tcp::socket& accepted) {
    return platform::query_wfp_redirect_context(platform::SocketHandle{accepted.native_handle()});
  };
}

std::optional<std::uint64_t> draw_flow_key(const KeyDraw& draw, const KeyTaken& taken) {
  for (int attempt = 0; attempt < kKeyDraws; ++attempt) {
    const auto key = draw();
    if (!key) return std::nullopt;
    if (*key >= 2 && !(taken && taken(*key))) return key;
  }
  return std::nullopt;
}

FlowKeySource system_flow_keys() {
  return [](const KeyTaken& taken) {
    return draw_flow_key(
        []() -> std::optional<std::uint64_t> {
          std::array<std::uint8_t, 8> bytes{};
          if (!platform::fill_system_random(bytes)) return std::nullopt;
          std::uint64_t key = 0;
          for (auto byte : bytes) key = (key << 8) | byte;
          return key;
        },
        taken);
  };
}

asio::awaitable<void> admit_redirected_tcp_connection(tcp::socket connection,
                                                      V1AdmissionInputs inputs) {
  auto& diagnostics = inputs.diagnostics;
  auto context = inputs.query(connection);
  if (!context.ok()) {
    refuse(connection, diagnostics);
    co_return;
  }
  auto destination = decode_redirect_context(context.value());
  if (!destination.ok() || destination->port == 0 || inputs.flows.live.size() >= kMaxLiveTcpFlows) {
    refuse(connection, diagnostics);
    co_return;
  }
  const auto key = inputs.keys([&flows = inputs.flows](std::uint64_t k) {
    return flows.live.contains(k) || flows.udp_keys.contains(k);
  });
  if (!key) {
    refuse(connection, diagnostics);
    co_return;
  }
  boost::system::error_code ignored;
  connection.set_option(tcp::no_delay(true), ignored);

  auto& route_set = *inputs.route_set;
  auto selection = dp::select_exit_group_for_destination(route_set, destination->ip);
  if (std::holds_alternative<dp::GroupHold>(selection)) {
    inputs.flows.live.insert(*key);
    inputs.flows.opening.insert(*key);
    auto executor = co_await asio::this_coro::executor;
    inputs.deferred.spawn(executor,
                          open_deferred_tcp_flow(inputs.route_set, std::move(connection),
                                                 destination.value(), *key, inputs.outcomes));
    co_return;
  }
  auto* exit = std::get_if<dp::ExitAssignment>(&selection);
  if (!exit) {
    refuse(connection, diagnostics);
    co_return;
  }
  const dp::ExitAssignment assignment = *exit;
  auto opened = co_await open_on_exit(assignment, destination.value(), std::move(connection), *key);
  if (!opened.ok()) {
    std::cerr << "V1 TCP flow not opened on exit " << assignment.region_key << ": "
              << opened.error().message << '\n';
    diagnostics.tcp_flows_rejected += 1;
    co_return;
  }
  dp::record_destination_observation(route_set, *key, assignment.region_key, destination->ip, 1);
  const auto peer = dp::peer_key(destination->ip);
  if (inputs.flows.seen_destinations.size() < kMaxSeenDestinations &&
      inputs.flows.seen_destinations.insert(peer).second) {
    dp::touch_destination(route_set, destination->ip);
  }
  inputs.flows.live.insert(*key);
  diagnostics.tcp_flows_opened += 1;
}

}  // namespace quorvan::v1_client_service
