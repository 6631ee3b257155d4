#pragma once

// The discipline every first-generation control-plane request follows, shared by the client's
// route control and the route service: the policy check of the API base, the caller's check
// before anything is sent, the busy gate that keeps both quiet after the backend said it is
// busy, the bounded reading of a reply body and the one mapping of a refused reply to an error.
// The two sides differ only in the texts they give and in what a 401 leaves behind, so a guard
// names its side. Here too is the one request only this discipline makes: the relay probe
// catalogue.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api_types/backend/relay_probe.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "route_rules/api_url.hpp"
#include "route_rules/busy_gate.hpp"

namespace quorvan::route_rules {

inline constexpr std::string_view kControlOperationLabel = "Quorvan routing";
inline constexpr std::size_t kControlResponseLimit = 262'144;
inline constexpr std::size_t kControlRefusalLimit = 4'096;
inline constexpr std::chrono::seconds kProbeCatalogDeadline{8};
inline constexpr std::string_view kControlResponseTooLarge = "control response too large";
inline constexpr std::string_view kProbeCatalogDeadlineExceeded = "probe catalog deadline exceeded";

// The client shows a refused status with its reason phrase and a busy wait as the busy texts of
// its views; the route service shows the status in decimal and its own busy text.
enum class ControlSide : std::uint8_t { client, route_service };

struct ControlRequestGuard {
  ControlSide side = ControlSide::client;
  // Run before anything is sent; its error ends the request.
  std::function<base::Status()> pre_request_check;
  std::shared_ptr<BusyGate> busy_gate;
  // What a 401 leaves behind: the client remembers the credential as refused, the route service
  // logs the request.
  std::function<void()> on_unauthorized;
};

// The standard reason phrase of an HTTP status, empty for a code without one.
std::string_view http_reason_phrase(unsigned status);

// The busy error of a reading, in the side's words.
base::Error control_busy_error(ControlSide side, const BusyReading& reading);

// The pre-request check, then the gate: the check's error, or the busy error of a closed gate.
base::Status check_control_access(const ControlRequestGuard& guard);

// The body when it came whole within `limit` bytes, else "control response too large".
base::Result<std::string> read_control_response_body(const backend_client::Response& reply,
                                                     std::size_t limit);

// A refused reply (status outside 200..299) as an error: a 429 (with its Retry-After, or 60 s)
// and a 503 with a usable Retry-After are busy errors, recorded in the gate with a fresh jitter;
// anything else is "control plane refused (<status>): " and the known refusal text the body is,
// "request refused" for one it is not or one over 4,096 bytes. A 401 is handed to the guard.
base::Error control_refusal_error(const backend_client::Response& reply,
                                  const ControlRequestGuard& guard);

// The catalogue from "v1/physical-relays/probes" on `api_base` with the bearer: the policy's
// refusal (before the deadline starts), "probe catalog deadline exceeded" after 8 s, the access
// check's error (nothing sent), the transport failure, the refusal, "control response too
// large" or the JSON reader's error.
boost::asio::awaitable<base::Result<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_physical_relay_probe_catalog(const backend_client::Client& client, ApiUrl api_base,
                                   std::string bearer, ControlRequestGuard guard);

// The backend exchange of a control-plane request, its transport failure as an error text: the
// deadline's `deadline_text` when it ran out, else "backend transport: <detail>".
boost::asio::awaitable<base::Result<backend_client::Response>> control_exchange(
    const backend_client::Client& client, backend_client::Request request,
    std::chrono::nanoseconds deadline, std::string_view deadline_text);

}  // namespace quorvan::route_rules
