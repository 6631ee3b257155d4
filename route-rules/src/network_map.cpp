#include "route_rules/network_map.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/async_wait.hpp"

namespace quorvan::route_rules {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using SteadyClock = std::chrono::steady_clock;

std::uint64_t read_network_map_generation(NetworkMapStore& store) {
  std::lock_guard lock(store.mutex);
  return store.generation;
}

void clear_account_cache(NetworkMapStore& store) {
  std::lock_guard lock(store.mutex);
  ++store.generation;
  store.map.reset();
  // Dropping the running mapping's record leaves its task the only sender; aborted, it ends and
  // its waiters learn so.
  if (store.build && store.build->abort) store.build->abort();
  store.build.reset();
}

bool is_network_map_reusable(const NetworkMap& map, std::string_view key,
                             SteadyClock::time_point now,
                             const std::vector<dp::NetworkInterface>& interfaces,
                             std::uint64_t catalog_sampled_at) {
  if (map.key != key || map.interfaces != interfaces || now < map.taken_at) return false;
  const auto age = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - map.taken_at).count());
  if (age >= static_cast<std::uint64_t>(kNetworkMapReuseAge.count())) return false;
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
  auto see = [&](const api_types::PhysicalRelayProbeResult& result) {
    oldest = std::min(oldest.value_or(result.sampled_at), result.sampled_at);
    newest = std::max(newest.value_or(result.sampled_at), result.sampled_at);
  };
  for (const auto& group : map.measurements) {
    for (const auto& result : group.latencies) see(result);
  }
  for (const auto& result : map.client_latencies) see(result);
  if (!newest || *newest > catalog_sampled_at) return false;
  // The backend's clock, seen in two catalogues, must have moved on with this machine's.
  const std::uint64_t expected =
      map.sampled_at > UINT64_MAX - age ? UINT64_MAX : map.sampled_at + age;
  const std::uint64_t drift =
      expected > catalog_sampled_at ? expected - catalog_sampled_at : catalog_sampled_at - expected;
  if (drift >= 6) return false;
  const std::uint64_t span = catalog_sampled_at > *oldest ? catalog_sampled_at - *oldest : 0;
  return span < 25;
}

asio::awaitable<NetworkMap> measure_network(
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at,
    std::vector<dp::NetworkInterface> interfaces, NetworkProbing probing) {
  NetworkMap map;
  map.taken_at = SteadyClock::now();
  map.interfaces = interfaces;
  if (interfaces.size() > kMaxProbedInterfaces) interfaces.resize(kMaxProbedInterfaces);
  auto executor = co_await asio::this_coro::executor;
  if (!interfaces.empty()) {
    using Op = decltype(asio::co_spawn(
        executor, probing.measure(interfaces.front(), targets, catalog_sampled_at),
        asio::deferred));
    std::vector<Op> ops;
    ops.reserve(interfaces.size());
    for (auto& interface : interfaces) {
      ops.push_back(asio::co_spawn(
          executor, probing.measure(std::move(interface), targets, catalog_sampled_at),
          asio::deferred));
    }
    auto [order, exceptions, values] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // A measurement cut short by cancellation ends the whole map with it.
    for (const auto& exception : exceptions) {
      if (exception) std::rethrow_exception(exception);
    }
    map.measurements = std::move(values);
  }
  // Interfaces that all stayed silent may be ones the system cannot pin to: the default route
  // still shows what the machine reaches.
  const bool answered = std::any_of(
      map.measurements.begin(), map.measurements.end(), [](const InterfaceMeasurement& m) {
        return std::any_of(m.latencies.begin(), m.latencies.end(),
                           [](const auto& result) { return !result.samples.empty(); });
      });
  if (!answered) {
    map.client_latencies = co_await probe_catalog_targets(std::move(targets), catalog_sampled_at,
                                                          probing.default_route_window);
  }
  map.took = SteadyClock::now() - map.taken_at;
  co_return map;
}

asio::awaitable<void> measure_network_map(
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::vector<dp::NetworkInterface> interfaces, std::string key,
    std::weak_ptr<NetworkMapStore> store, std::uint64_t generation, std::uint64_t build_sequence,
    std::shared_ptr<MappingChannel::Sender> sender, NetworkProbing probing) {
  auto adapters = probing.adapters;
  auto measured = co_await measure_network(std::move(sorted_targets), catalog_sampled_at,
                                           interfaces, std::move(probing));
  measured.key = std::move(key);
  measured.sampled_at = catalog_sampled_at;
  base::Result<NetworkMap> outcome = std::move(measured);
  auto again = dp::enumerate_network_interfaces(adapters);
  if (!again) {
    outcome = base::fail(again.error());
  } else if (*again != interfaces) {
    outcome = base::fail(std::string(kNetworkChanged));
  }
  auto strong = store.lock();
  if (!strong) co_return;
  std::lock_guard lock(strong->mutex);
  // A replaced mapping, or one begun before a clearing, publishes nothing.
  if (strong->generation != generation || !strong->build ||
      strong->build->build_sequence != build_sequence) {
    co_return;
  }
  if (outcome) strong->map = *outcome;
  strong->build.reset();
  // Sent under the lock: a request sees the old state or the new map with its published value.
  sender->send(MappingResult(std::move(outcome)));
}

namespace {

asio::awaitable<base::Result<NetworkMap>> await_mapping(MappingChannel::Receiver receiver) {
  auto waker = std::make_shared<base::Waker>();
  receiver.add_waker(waker);
  for (;;) {
    // The end is read before the value: a mapping that published and then ended is a result.
    const bool gone = receiver.sender_gone();
    auto value = receiver.borrow();
    if (value) co_return std::move(*value);
    if (gone) co_return base::fail(std::string(kMappingCancelled));
    co_await base::wait_notified(waker, base::kNoDeadline);
  }
}

}  // namespace

asio::awaitable<base::Result<NetworkMap>> request_network_map(
    std::shared_ptr<NetworkMapStore> store, std::uint64_t generation,
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::string key, std::vector<dp::NetworkInterface> interfaces,
    NetworkProbing probing, std::chrono::nanoseconds max_age) {
  auto executor = co_await asio::this_coro::executor;
  MappingChannel::Receiver subscription;
  {
    std::lock_guard lock(store->mutex);
    if (store->generation != generation) co_return base::fail(std::string(kMappingSignedOut));
    const auto now = SteadyClock::now();
    if (store->map &&
        is_network_map_reusable(*store->map, key, now, interfaces, catalog_sampled_at) &&
        now - store->map->taken_at < max_age) {
      co_return *store->map;
    }
    if (store->build && store->build->key == key && store->build->interfaces == interfaces &&
        !store->build->result.borrow().has_value() && !store->build->result.sender_gone()) {
      subscription = store->build->result;
    } else {
      if (store->build && store->build->abort) store->build->abort();
      store->build.reset();
      const auto build_sequence = ++store->build_sequence;
      auto sender = std::make_shared<MappingChannel::Sender>(MappingResult{});
      subscription = sender->subscribe();
      auto strand = asio::make_strand(executor);
      auto signal = std::make_shared<asio::cancellation_signal>();
      RunningMapping running;
      running.key = key;
      running.interfaces = interfaces;
      running.result = subscription;
      running.build_sequence = build_sequence;
      running.abort = [strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
      };
      store->build = std::move(running);
      auto task = measure_network_map(std::move(sorted_targets), catalog_sampled_at, interfaces,
                                      key, std::weak_ptr<NetworkMapStore>(store), generation,
                                      build_sequence, std::move(sender), std::move(probing));
      // The task outlives the request that started it; its end (or cancellation) closes the
      // channel for every waiting request. It is started from the strand's queue, never inline
      // under this lock, which its publication takes; an abort queued later still reaches it.
      asio::post(strand, [strand, signal, task = std::move(task)]() mutable {
        asio::co_spawn(
            strand, std::move(task),
            asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
      });
    }
  }
  co_return co_await await_mapping(std::move(subscription));
}

asio::awaitable<base::Result<NetworkMap>> obtain_network_map(
    std::shared_ptr<NetworkMapStore> store, std::uint64_t generation,
    api_types::PhysicalRelayProbeCatalogResponse catalog, std::chrono::nanoseconds max_age,
    NetworkProbing probing) {
  // The same targets in another order are the same measurement.
  std::stable_sort(catalog.relays.begin(), catalog.relays.end(),
                   [](const auto& a, const auto& b) { return a.probe_id < b.probe_id; });
  auto interfaces = dp::enumerate_network_interfaces(probing.adapters);
  if (!interfaces) co_return base::fail(interfaces.error());
  auto key = api_types::physical_relay_probe_catalog_key(catalog);
  co_return co_await request_network_map(
      std::move(store), generation, std::move(catalog.relays), catalog.sampled_at, std::move(key),
      std::move(interfaces).value(), std::move(probing), max_age);
}

asio::awaitable<base::Result<NetworkMap>> fresh_network_map(
    std::shared_ptr<NetworkMapStore> store, std::uint64_t generation,
    api_types::PhysicalRelayProbeCatalogResponse catalog, NetworkProbing probing) {
  co_return co_await obtain_network_map(std::move(store), generation, std::move(catalog),
                                        kFreshNetworkMapAge, std::move(probing));
}

}  // namespace quorvan::route_rules
