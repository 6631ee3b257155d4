#pragma once

// The UDP exit provisioning's ticket step: the account session checked under its lock, then the
// backend's UDP route ticket exchange, abandoned when it is still running 8 s after the step
// began.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "v1_client_service/udp_ticket.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kUdpRouteTicketLimit{8};

using UdpTicketExchange =
    std::function<boost::asio::awaitable<base::Result<api_types::V1TransportOffer>>(
        Gen2AccountBackend&, UdpTicketInputs)>;

// "account session stopped" (or the identity check's error) before any exchange; "deadline has
// elapsed" when the limit passed first; else the exchange's own result. `account` must outlive
// the step. The caller's executor must be a strand.
boost::asio::awaitable<base::Result<api_types::V1TransportOffer>> request_udp_route_ticket(
    Gen2AccountBackend& account, UdpTicketInputs inputs,
    UdpTicketExchange exchange = request_udp_ticket,
    std::chrono::steady_clock::duration limit = kUdpRouteTicketLimit);

}  // namespace quorvan::v1_client_service
