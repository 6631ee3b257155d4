#pragma once

// The configuration fetch as a task of the runtime: download, deliver, pause, repeat. It ends
// when the delivery refuses a body (the channel is closed) or when it is cancelled; failed
// attempts are dropped.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include "v1_data_plane/configuration/configuration_download.hpp"

namespace quorvan::v1_data_plane {

// Sends one body on the host's configuration channel, waiting for room while it is full; false
// once that channel is closed.
using ConfigurationDelivery =
    std::function<boost::asio::awaitable<bool>(std::vector<std::uint8_t>)>;

boost::asio::awaitable<void> run_configuration_fetch(DownloadSettings settings,
                                                     backend_client::TransportWrap wrap,
                                                     ConfigurationDelivery deliver);

}  // namespace quorvan::v1_data_plane
