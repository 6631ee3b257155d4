#pragma once

// The network map of one account session: the round-trip times from every usable interface to
// every relay probe target, measured by one mapping task and shared by all UDP path requests
// of the session. A map serves again while it is young and the targets and interfaces are the
// same; requests arriving while a mapping with their targets and interfaces runs wait for it;
// sign-out replaces the cell's epoch so that requests begun before it do not use the cell.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/relay_probe.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/relay_probes.hpp"
#include "v1_data_plane/netif.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kNetworkMapReuseAge{25};
inline constexpr std::string_view kNetworkChanged = "network changed during measurement";
inline constexpr std::string_view kMappingCancelled = "network mapping cancelled";
inline constexpr std::string_view kMappingSignedOut = "network mapping cancelled by sign-out";

struct NetworkMap {
  std::string key;  // the sorted targets it was measured against (the mapping key)
  std::vector<v1_data_plane::NetworkInterface> interfaces;
  std::vector<InterfaceMeasurement> measurements;  // interface order
  // Measured from the default route, only when no interface was measured.
  std::vector<api_types::PhysicalRelayProbeResult> client_latencies;
  std::chrono::steady_clock::time_point taken_at{};
  std::chrono::steady_clock::duration took{};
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
  std::uint64_t generation = 0;
  std::function<void()> abort;  // ends the mapping task at its next wait
};

// One per account session, held by reference by every path request of it. The lock is held only
// for bookkeeping, never across a wait.
struct NetworkMapCell {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  std::optional<NetworkMap> stored;
  std::optional<RunningMapping> running;
  std::uint64_t generations = 0;  // one more for every mapping started
};

std::uint64_t read_network_map_epoch(NetworkMapCell& cell);
// Sign-out: a request that read the earlier epoch no longer uses the cell.
void replace_network_map_epoch(NetworkMapCell& cell);

// The same targets and interfaces (entry by entry), taken no later than now and younger than
// the reuse age.
bool is_network_map_reusable(const NetworkMap& map, std::string_view key,
                             std::chrono::steady_clock::time_point now,
                             const std::vector<v1_data_plane::NetworkInterface>& interfaces);

// Every interface measured at once (results in interface order); when there is none, the targets
// once from the default route as the client latencies.
boost::asio::awaitable<NetworkMap> measure_network(
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at,
    std::vector<v1_data_plane::NetworkInterface> interfaces, NetworkProbing probing);

// The mapping task: measures, lists the interfaces again ("network changed during measurement"
// when they differ), and stores and publishes its result only while the cell still exists with
// the same epoch and generation; otherwise the result is dropped and the channel closes.
boost::asio::awaitable<void> run_network_mapping(
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::vector<v1_data_plane::NetworkInterface> interfaces,
    std::string key, std::weak_ptr<NetworkMapCell> cell, std::uint64_t epoch,
    std::uint64_t generation, std::shared_ptr<MappingChannel::Sender> sender,
    NetworkProbing probing);

// The map for `key` from the cell: the stored one when reusable, the running mapping's when it
// has the same key and interfaces and has published nothing yet, otherwise that of a new mapping
// started on its own strand (replacing and aborting the running one). Fails with
// "network mapping cancelled by sign-out" when the cell's epoch is no longer `epoch`, "network
// mapping cancelled" when the mapping ended without a result, or the mapping's error.
boost::asio::awaitable<base::Result<NetworkMap>> network_map_from_cell(
    std::shared_ptr<NetworkMapCell> cell, std::uint64_t epoch,
    std::vector<api_types::PhysicalRelayProbeTarget> sorted_targets,
    std::uint64_t catalog_sampled_at, std::string key,
    std::vector<v1_data_plane::NetworkInterface> interfaces, NetworkProbing probing);

}  // namespace quorvan::v1_client_service
