#pragma once

// The host's side of the configuration fetch: the fetch task the main loop runs beside it, which
// downloads the approved configuration from the installation's backend (configuration_fetch.hpp
// of the data plane) and delivers each body to the loop's configuration channel, waiting for
// room while the channel is full.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "v1_client_service/host_sync.hpp"
#include "v1_data_plane/configuration/configuration_fetch.hpp"

namespace quorvan::v1_client_service {

using ConfigurationChannel = BoundedQueue<std::vector<std::uint8_t>>;

// Sends one body, waiting for room while the channel is full; false once the channel's receiver
// is closed or gone. The caller's executor must be a strand.
v1_data_plane::ConfigurationDelivery deliver_to_configuration_channel(
    ConfigurationChannel::Sender bodies);

struct ConfigurationFetchEnd {};

// With a backend, the fetch until the channel is closed or the task is cancelled. Without one
// (no backend API host is configured), nothing is downloaded: the task only keeps the channel
// open, so the configuration in force stays, until it is cancelled.
boost::asio::awaitable<ConfigurationFetchEnd> run_host_configuration_fetch(
    ConfigurationChannel::Sender bodies, std::optional<v1_data_plane::DownloadSettings> source);

}  // namespace quorvan::v1_client_service
