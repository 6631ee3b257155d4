#pragma once

// The network map of one account: the round-trip times from every usable interface to every
// relay probe target, measured by one mapping task and shared by every path request of the
// account. A map serves again while it is young and the targets and interfaces are the same;
// requests arriving while a mapping with their targets and interfaces runs wait for it; clearing
// the account's cache (sign-in, sign-out) drops the map and the mapping and moves the store to a
// new generation, so that requests begun before it do not use the store.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/relay_probe.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "route_rules/path_probe.hpp"
#include "v1_data_plane/routing/netif.hpp"

namespace quorvan::route_rules {

inline constexpr std::chrono::seconds kNetworkMapReuseAge{25};
// The freshest a map must be for a route choice.
inline constexpr std::chrono::seconds kFreshNetworkMapAge{18};
// At most this many interfaces are measured in one mapping, the first ones of the listing.
inline constexpr std::size_t kMaxProbedInterfaces = 8;
inline constexpr std::string_view kNetworkChanged = "network changed during measurement";
inline constexpr std::string_view kMappingCancelled = "network mapping cancelled";
inline constexpr std::string_view kMappingSignedOut = "network mapping cancelled by sign-out";

struct NetworkMap {
  std::string key;  // the sorted targets it was measured against (the mapping key)
  std::vector<v1_data_plane::NetworkInterface> interfaces;  // the listing it was measured on
  std::vector<InterfaceMeasurement> measurements;           // interface order
  // Measured from the default route, only when no interface got a single sample.
  std::vector<api_types::PhysicalRelayProbeResult> client_latencies;
  std::chrono::steady_clock::time_point taken_at{};
  std::chrono::steady_clock::duration took{};
  std::uint64_t sampled_at = 0;  // the catalogue's, Unix seconds
};

// None while the mapping has published nothing yet.
using MappingResult = std::optional<base::Result<NetworkMap>>;
using MappingChannel = base::Broadcast<MappingResult>;

using InterfaceMeasurer = std::function<boost::asio::awaitable<InterfaceMeasurement>(
    v1_data_plane::NetworkInterface, std::vector<api_types::PhysicalRelayProbeTarget>,
    std::uint64_t catalog_sampled_at)>;

// How the machine's network is listed and measured; tests give their own.
struct NetworkProbing {
  v1_data_plane::AdapterSource adapters = platform::list_network_adapters;
  InterfaceMeasurer measure = [](v1_data_plane::NetworkInterface interface,
                                 std::vector<api_types::PhysicalRelayProbeTarget> targets,
                                 std::uint64_t sampled_at) {
    return measure_interface(std::move(interface), std::move(targets), sampled_at);
  };
  std::chrono::nanoseconds default_route_window = kProbeWindow;
};

struct RunningMapping {
  std::string key;
  std::vector<v1_data_plane::NetworkInterface> interfaces;
  MappingChannel::Receiver result;
  std::uint64_t build_sequence = 0;
  std::function<void()> abort;  // ends the mapping task at its next wait
};

// One per account, held by reference by every path request of it. The lock is held only for
// bookkeeping, never across a wait.
struct NetworkMapStore {
  std::mutex mutex;
  std::uint64_t generation = 0;  // one more at every clearing
  std::optional<NetworkMap> map;
  std::optional<RunningMapping> build;
  std::uint64_t build_sequence = 0;  // one more for every mapping started
};

std::uint64_t read_network_map_generation(NetworkMapStore& store);
// Sign-in and sign-out: the map and the running mapping are dropped (its waiters fail with
// "network mapping cancelled"), and a request that read the earlier generation no longer uses
// the store.
void clear_account_cache(NetworkMapStore& store);

// The same targets and interfaces (entry by entry), taken no later than now and younger than
// the reuse age in whole seconds; and, against the new catalogue's time, the map holds a result,
// none sampled after that time, the backend's clock moved on with this machine's (less than 6 s
// apart) and its oldest sample is less than 25 s old.
bool is_network_map_reusable(const NetworkMap& map, std::string_view key,
                             std::chrono::steady_clock::time_point now,
                             const std::vector<v1_data_plane::NetworkInterface>& interfaces,
                             std::uint64_t catalog_sampled_at);

// The first eight interfaces measured at once (results in interface order); when not one of
// them got a sample, the targets once more from the default route as the client latencies.
boost::asio::awaitable<NetworkMap> measure_network(
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at,
    std::vector<v1_data_plane::NetworkInterface> interfaces, NetworkProbing probing);

// The mapping task: measures, lists the interfaces again ("network changed during measurement"
// when they differ), and stores and publishes its result only while the store still exists with
// the same generation and build; otherwise the result is dropped and the channel closes.
boost::asio::awaitable<void> measure_network_map(
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::vector<v1_data_plane::NetworkInterface> interfaces,
    std::string key, std::weak_ptr<NetworkMapStore> store, std::uint64_t generation,
    std::uint64_t build_sequence, std::shared_ptr<MappingChannel::Sender> sender,
    NetworkProbing probing);

// The map for `key` from the store: the stored one when reusable and younger than `max_age`,
// the running mapping's when it has the same key and interfaces and has published nothing yet,
// otherwise that of a new mapping started on its own strand (replacing and aborting the running
// one). Fails with "network mapping cancelled by sign-out" when the store's generation is no
// longer `generation`, "network mapping cancelled" when the mapping ended without a result, or
// the mapping's error.
boost::asio::awaitable<base::Result<NetworkMap>> request_network_map(
    std::shared_ptr<NetworkMapStore> store, std::uint64_t generation,
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::string key,
    std::vector<v1_data_plane::NetworkInterface> interfaces, NetworkProbing probing,
    std::chrono::nanoseconds max_age = kNetworkMapReuseAge);

// The map for a catalogue: its targets sorted by probe id and keyed, the interfaces listed now
// (the listing's error), then `request_network_map` with `max_age`.
boost::asio::awaitable<base::Result<NetworkMap>> obtain_network_map(
    std::shared_ptr<NetworkMapStore> store, std::uint64_t generation,
    api_types::PhysicalRelayProbeCatalogResponse catalog, std::chrono::nanoseconds max_age,
    NetworkProbing probing = {});
// A route choice's map: no older than 18 s.
boost::asio::awaitable<base::Result<NetworkMap>> fresh_network_map(
    std::shared_ptr<NetworkMapStore> store, std::uint64_t generation,
    api_types::PhysicalRelayProbeCatalogResponse catalog, NetworkProbing probing = {});

}  // namespace quorvan::route_rules
