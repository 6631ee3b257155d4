#pragma once

// Before the backend is asked for a plan: the relay probe catalogue fetched with the account's
// bearer within its own deadline and bound, the busy gate every control-plane request passes,
// and the refusal texts of control-plane replies. The probes of the catalogue's targets are the
// client's own (client_core/path_probe.hpp).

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
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "client_core/busy_gate.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kProbeCatalogPath = "/v1/physical-relays/probes";
inline constexpr std::chrono::seconds kProbeCatalogDeadline{8};
inline constexpr std::size_t kControlReplyLimit = 262'144;
inline constexpr std::size_t kControlRefusalLimit = 4'096;
inline constexpr std::string_view kProbeCatalogDeadlineExceeded = "probe catalog deadline exceeded";
inline constexpr std::string_view kControlResponseTooLarge = "control response too large";

// A check the caller runs before anything is sent; its error stops the request.
using CancellationCheck = std::function<base::Status()>;

// The busy gate and the reading of busy replies are the client's, shared with the service.
using client_core::BusyGate;
using client_core::BusyReading;
using client_core::kMostBusyDelay;
using client_core::parse_busy_retry_after;
using client_core::random_per_mille;

// The busy error of a reading: "Quorvan routing busy; retry in <s> s (HTTP <status>)".
base::Error busy_error(const BusyReading& reading);

// Before any control-plane request is sent: the caller's check, then the gate; the check's
// error, or the busy error of a closed gate.
base::Status check_control_access(const CancellationCheck& cancelled, const BusyGate* gate);

// The control-plane requests the backend answered 401, oldest first: one log for the process,
// which keeps the last 64 with their sequence numbers (the first is 1).
inline constexpr std::size_t kUnauthorizedRepliesKept = 64;
struct UnauthorizedReply {
  std::uint64_t sequence = 0;
  std::string request;  // method and path, never a header
};
void log_unauthorized_reply(std::string request);
std::vector<UnauthorizedReply> read_unauthorized_replies();

// The catalogue, or: "probe catalog deadline exceeded", the cancellation's error, the gate's
// busy error (nothing sent), the transport failure, "control response too large", the JSON
// reader's error, or the refusal of `control_refusal_error`.
boost::asio::awaitable<base::Result<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_relay_probe_catalog(const backend_client::Client& backend, std::string bearer,
                          CancellationCheck cancelled = {},
                          std::shared_ptr<BusyGate> gate = nullptr);

// A refused control-plane reply to `request` (its method and path) as an error: a 429 (with its
// Retry-After, or 60 s) and a 503 with a Retry-After are busy errors, recorded in the gate when
// there is one; anything else is "control plane refused (<status>): " and the known refusal text
// the body is, "request refused" for one it is not or one over 4,096 bytes. A 401 is logged.
base::Error control_refusal_error(const backend_client::Response& reply, std::string_view request,
                                  BusyGate* gate = nullptr);

}  // namespace quorvan::v1_client_service
