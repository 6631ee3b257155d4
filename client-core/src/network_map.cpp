#include "client_core/network_map.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>

#include "base/async_wait.hpp"

namespace quorvan::client_core {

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
                             const std::vector<dp::NetworkInterface>& interfaces) {
  return map.key == key && map.interfaces == interfaces && now >= map.taken_at &&
         now - map.taken_at < kNetworkMapReuseAge;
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
    co_await base::wait_notified(waker, SteadyClock::time_point::max());
  }
}

}  // namespace

asio::awaitable<base::Result<NetworkMap>> request_network_map(
    std::shared_ptr<NetworkMapStore> store, std::uint64_t generation,
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::string key, std::vector<dp::NetworkInterface> interfaces,
    NetworkProbing probing) {
  auto executor = co_await asio::this_coro::executor;
  MappingChannel::Receiver subscription;
  {
    std::lock_guard lock(store->mutex);
    if (store->generation != generation) co_return base::fail(std::string(kMappingSignedOut));
    if (store->map && is_network_map_reusable(*store->map, key, SteadyClock::now(), interfaces)) {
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
        asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(
                                                    signal->slot(), [signal](std::exception_ptr) {}));
      });
    }
  }
  co_return co_await await_mapping(std::move(subscription));
}

}  // namespace quorvan::client_core
