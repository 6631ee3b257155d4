#pragma once

// Before the backend is asked for a plan: the relay probe catalogue fetched with the account's
// bearer under the service's guard of control-plane requests. The discipline itself (deadline,
// bounds, busy gate, refusal texts) and the probes of the catalogue's targets are the client's
// own (route_rules/control_requests.hpp, route_rules/path_probe.hpp).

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

#include "api_types/backend/relay_probe.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "route_rules/busy_gate.hpp"
#include "route_rules/control_requests.hpp"

namespace quorvan::v1_client_service {

using route_rules::kControlResponseLimit;
using route_rules::kControlResponseTooLarge;
using route_rules::kProbeCatalogDeadlineExceeded;

// A check the caller runs before anything is sent; its error stops the request.
using CancellationCheck = std::function<base::Status()>;

// The busy gate and the reading of busy replies are the client's, shared with the service.
using route_rules::BusyGate;
using route_rules::BusyReading;
using route_rules::kMostBusyDelay;
using route_rules::parse_busy_retry_after;
using route_rules::random_per_mille;

// The control-plane requests the backend answered 401, oldest first: one log for the process,
// which keeps the last 64 with their sequence numbers (the first is 1).
inline constexpr std::size_t kUnauthorizedRepliesKept = 64;
struct UnauthorizedReply {
  std::uint64_t sequence = 0;
  std::string request;  // method and path, never a header
};
void log_unauthorized_reply(std::string request);
std::vector<UnauthorizedReply> read_unauthorized_replies();

// The service's guard of one control-plane request (`request` its method and path): the
// caller's check, the gate, the service's texts, and a 401 logged.
route_rules::ControlRequestGuard route_service_guard(CancellationCheck cancelled,
                                                     std::shared_ptr<BusyGate> gate,
                                                     std::string request);

// The API base of the service's backend: its host's root over HTTPS.
route_rules::ApiUrl backend_api_base(const backend_client::Client& backend);

// The relay probe catalogue under the service's guard (route_rules/control_requests.hpp).
boost::asio::awaitable<base::Result<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_relay_probe_catalog(const backend_client::Client& backend, std::string bearer,
                          CancellationCheck cancelled = {},
                          std::shared_ptr<BusyGate> gate = nullptr);

}  // namespace quorvan::v1_client_service
