#include "route_rules/path_probe.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <span>
#include <string>

#include "api_types/relay_wire.hpp"
#include "base/hex.hpp"
#include "platform/network/socket_options.hpp"
#include "platform/security/system_random.hpp"
#include "udp_datagram_wait.hpp"

namespace quorvan::route_rules {

namespace asio = boost::asio;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint64_t random_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  if (!platform::fill_system_random(bytes)) {
    // Without the system's source a nonce still has to differ between requests.
    static std::atomic<std::uint64_t> fallback{0x9E3779B97F4A7C15ULL};
    return fallback.fetch_add(0x9E3779B97F4A7C15ULL);
  }
  std::uint64_t value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::uint8_t effective_sample_count(std::uint8_t recommended) {
  return std::clamp<std::uint8_t>(recommended, 5, 9);
}

std::chrono::milliseconds effective_reply_timeout(std::uint16_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint16_t>(timeout_ms, 100, 2000));
}

base::Status bind_socket_to_interface(platform::SocketHandle socket,
                                      const v1_data_plane::NetworkInterface& interface, bool ipv6) {
  if (!platform::bind_socket_to_interface(socket, ipv6,
                                          ipv6 ? interface.ipv6_index : interface.ipv4_index)) {
    return base::fail("binding the socket to interface " + interface.name + " failed");
  }
  return {};
}

asio::awaitable<api_types::PhysicalRelayProbeResult> run_path_probe(
    api_types::PhysicalRelayProbeTarget target, std::uint64_t catalog_sampled_at,
    SteadyClock::time_point start, SteadyClock::time_point window_end, ProbeSource source) {
  api_types::PhysicalRelayProbeResult result;
  result.probe_id = target.probe_id;
  result.endpoint_ip = target.endpoint_ip;
  const std::uint8_t count = effective_sample_count(target.recommended_samples);
  const auto reply_timeout = effective_reply_timeout(target.timeout_ms);
  result.attempted_samples = count;
  auto finish = [&] {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start);
    result.sampled_at = saturating_add(
        catalog_sampled_at, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
    return std::move(result);
  };

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.endpoint_ip, ec);
  if (ec) co_return finish();
  const udp::endpoint destination(address, target.endpoint_port);
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  socket.open(destination.protocol(), ec);
  if (ec) co_return finish();
  asio::ip::address local = destination.protocol() == udp::v4()
                                ? asio::ip::address(asio::ip::address_v4::any())
                                : asio::ip::address(asio::ip::address_v6::any());
  if (source) {
    const bool v6 = address.is_v6();
    const auto& addresses = v6 ? source->ipv6_addresses : source->ipv4_addresses;
    // An interface without an address of the target's family cannot reach it.
    if (addresses.empty()) co_return finish();
    local = asio::ip::make_address(api_types::to_string(addresses.front()), ec);
    if (ec) co_return finish();
    auto pinned =
        bind_socket_to_interface(platform::SocketHandle{socket.native_handle()}, *source, v6);
    if (!pinned) co_return finish();
  }
  socket.bind(udp::endpoint(local, 0), ec);
  if (!ec) socket.connect(destination, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return finish();

  struct Pending {
    SteadyClock::time_point sent;
    std::uint64_t nonce = 0;
    bool answered = false;
  };
  std::vector<Pending> pending;
  pending.reserve(count);
  result.samples.reserve(count);
  SteadyClock::time_point next_send = SteadyClock::now();
  // One byte over a reply, so a longer datagram is recognised as such.
  std::array<std::uint8_t, api_types::kProbeReplySize + 1> buffer{};
  asio::steady_timer timer(executor);
  base::RandomOrder order;

  while (true) {
    auto now = SteadyClock::now();
    if (now >= window_end) break;
    if (pending.size() < count && now >= next_send) {
      const auto nonce = random_nonce();
      const auto request = api_types::build_path_probe_request(nonce);
      pending.push_back({now, nonce, false});
      next_send = now + kProbeSendInterval;
      // A failed send still counts as sent; it is simply never answered.
      (void)co_await socket.async_send(asio::buffer(request), kTuple);
      continue;
    }
    SteadyClock::time_point wake = window_end;
    if (pending.size() < count) {
      wake = std::min(wake, next_send);
    } else {
      bool open = false;
      SteadyClock::time_point latest{};
      for (const auto& p : pending) {
        if (p.answered) continue;
        open = true;
        latest = std::max(latest, p.sent + reply_timeout);
      }
      if (!open || now >= latest) break;
      wake = std::min(wake, latest);
    }
    if (co_await wait_udp_datagram(socket, timer, wake, order) == UdpWake::sleep) continue;
    // The socket does not block: a readiness that went away reads as an error, not a wait.
    boost::system::error_code receive_ec;
    const std::size_t n = socket.receive(asio::buffer(buffer), 0, receive_ec);
    if (receive_ec || n != api_types::kProbeReplySize) continue;
    auto reply = api_types::parse_path_probe_reply(std::span<const std::uint8_t>(buffer.data(), n));
    if (!reply) continue;
    const auto arrived = SteadyClock::now();
    for (auto& p : pending) {
      if (p.answered || p.nonce != reply->probe_id) continue;
      const auto rtt = arrived - p.sent;
      if (rtt > reply_timeout) break;
      p.answered = true;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
      api_types::PhysicalRelayProbeSample sample;
      sample.latency_ms = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(ms, 1, std::numeric_limits<std::uint32_t>::max()));
      sample.nonce = p.nonce;
      sample.proof_hex = base::hex_encode(reply->proof);
      result.samples.push_back(std::move(sample));
      break;
    }
  }
  co_return finish();
}

asio::awaitable<std::vector<api_types::PhysicalRelayProbeResult>> probe_catalog_targets(
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at,
    std::chrono::nanoseconds window, ProbeSource source) {
  const auto start = SteadyClock::now();
  const auto window_end = start + window;
  std::vector<api_types::PhysicalRelayProbeResult> results;
  if (targets.empty()) co_return results;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(
      executor, run_path_probe(targets.front(), catalog_sampled_at, start, window_end, source),
      asio::deferred));
  std::vector<Op> ops;
  ops.reserve(targets.size());
  for (auto& target : targets) {
    ops.push_back(asio::co_spawn(
        executor, run_path_probe(std::move(target), catalog_sampled_at, start, window_end, source),
        asio::deferred));
  }
  auto [order, exceptions, values] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)exceptions;  // a probe reports its problems as a measurement without samples
  co_return std::move(values);
}

std::string_view interface_kind_text(v1_data_plane::InterfaceKind kind) {
  switch (kind) {
    case v1_data_plane::InterfaceKind::Ethernet:
      return "Ethernet";
    case v1_data_plane::InterfaceKind::WiFi:
      return "WiFi";
    case v1_data_plane::InterfaceKind::Cellular:
      return "Cellular";
    case v1_data_plane::InterfaceKind::Other:
      break;
  }
  return "Other";
}

asio::awaitable<InterfaceMeasurement> measure_interface(
    v1_data_plane::NetworkInterface interface,
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at) {
  InterfaceMeasurement measurement;
  measurement.interface_id = interface.id;
  measurement.interface_kind = std::string(interface_kind_text(interface.kind));
  ProbeSource source = std::move(interface);
  measurement.latencies = co_await probe_catalog_targets(std::move(targets), catalog_sampled_at,
                                                         kProbeWindow, std::move(source));
  co_return measurement;
}

}  // namespace quorvan::route_rules
