#include "v1_client_service/network_map.hpp"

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

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using SteadyClock = std::chrono::steady_clock;

std::uint64_t read_network_map_epoch(NetworkMapCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.epoch;
}

void replace_network_map_epoch(NetworkMapCell& cell) {
  std::lock_guard lock(cell.mutex);
  ++cell.epoch;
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
  if (map.measurements.empty()) {
    map.client_latencies = co_await probe_interface_targets(std::move(targets), catalog_sampled_at,
                                                            probing.default_route_window);
  }
  map.took = SteadyClock::now() - map.taken_at;
  co_return map;
}

asio::awaitable<void> run_network_mapping(
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::vector<dp::NetworkInterface> interfaces, std::string key,
    std::weak_ptr<NetworkMapCell> cell, std::uint64_t epoch, std::uint64_t generation,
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
  auto strong = cell.lock();
  if (!strong) co_return;
  {
    std::lock_guard lock(strong->mutex);
    // A replaced mapping, or one begun before a sign-out, publishes nothing.
    if (strong->epoch != epoch || !strong->running || strong->running->generation != generation) {
      co_return;
    }
    if (outcome) strong->stored = *outcome;
    strong->running.reset();
  }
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

asio::awaitable<base::Result<NetworkMap>> network_map_from_cell(
    std::shared_ptr<NetworkMapCell> cell, std::uint64_t epoch,
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::string key, std::vector<dp::NetworkInterface> interfaces,
    NetworkProbing probing) {
  auto executor = co_await asio::this_coro::executor;
  MappingChannel::Receiver subscription;
  {
    std::lock_guard lock(cell->mutex);
    if (cell->epoch != epoch) co_return base::fail(std::string(kMappingSignedOut));
    if (cell->stored &&
        is_network_map_reusable(*cell->stored, key, SteadyClock::now(), interfaces)) {
      co_return *cell->stored;
    }
    if (cell->running && cell->running->key == key && cell->running->interfaces == interfaces &&
        !cell->running->result.borrow().has_value() && !cell->running->result.sender_gone()) {
      subscription = cell->running->result;
    } else {
      if (cell->running && cell->running->abort) cell->running->abort();
      cell->running.reset();
      const auto generation = ++cell->generations;
      auto sender = std::make_shared<MappingChannel::Sender>(MappingResult{});
      subscription = sender->subscribe();
      auto strand = asio::make_strand(executor);
      auto signal = std::make_shared<asio::cancellation_signal>();
      RunningMapping running;
      running.key = key;
      running.interfaces = interfaces;
      running.result = subscription;
      running.generation = generation;
      running.abort = [strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
      };
      cell->running = std::move(running);
      auto task = run_network_mapping(std::move(sorted_targets), catalog_sampled_at, interfaces,
                                      key, std::weak_ptr<NetworkMapCell>(cell), epoch, generation,
                                      std::move(sender), std::move(probing));
      // The task outlives the request that started it; its end (or cancellation) closes the
      // channel for every waiting request.
      asio::co_spawn(strand, std::move(task),
                     asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    }
  }
  co_return co_await await_mapping(std::move(subscription));
}

}  // namespace quorvan::v1_client_service
