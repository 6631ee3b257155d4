#pragma once

// One destination probe pass of a backend session: the backend's probe grants for a set of
// candidate exits, one destination probe for each grant that names a candidate at its address,
// and the results collected until the pass's deadline. Every failure yields a shorter or empty
// list. Include only in sources of tasks on the runtime.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/backend_requests.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_data_plane/routing/destination_probe.hpp"

namespace quorvan::v1_client_service {

struct Gen2AccountBackend;

using DestinationProbeExchange = std::function<
    boost::asio::awaitable<base::Result<std::vector<api_types::Gen2DestinationProbeGrant>>>(
        api_types::Gen2DestinationProbeRequest)>;
using DestinationProber =
    std::function<boost::asio::awaitable<std::optional<v1_data_plane::DestinationProbeResult>>(
        api_types::Gen2DestinationProbeGrant, api_types::IpAddress)>;

struct DestinationProbePass {
  // Exit name to that exit's address, in name order.
  std::map<std::string, api_types::IpAddress> candidates;
  base::Clock::time_point deadline{};
  // The game and destination asked about; its exits are the candidates' names.
  api_types::Gen2DestinationProbeRequest request;
  // Every probe request must name this address; its port is not used.
  api_types::SocketAddress expected;
  DestinationProbeExchange exchange;
  DestinationProber probe = v1_data_plane::probe_destination;
};

// The account session's backend exchange of probe grants.
DestinationProbeExchange account_destination_probe_exchange(
    std::shared_ptr<Gen2AccountBackend> account);

// Results in the order the probes finished. The caller's executor must be a strand.
boost::asio::awaitable<std::vector<v1_data_plane::DestinationProbeResult>>
run_destination_probe_pass(DestinationProbePass pass);

}  // namespace quorvan::v1_client_service
