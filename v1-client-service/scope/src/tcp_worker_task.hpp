#pragma once

// How a scope's TCP worker ends is reported: the task that owns each worker awaits it, then
// posts its end event on the scope, reports a refused endpoint permit with its HTTP status, and
// feeds the dispatcher's breaker, which stops the scope once workers keep failing after
// admission without any of them ever opening a stream. Include only in the scope code's sources
// and tests.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_gen2_tcp/lease_renewal.hpp"

namespace quorvan::v1_client_service {

// One per TCP accept dispatcher, shared by its worker tasks; both counts only in jobs of `lane`.
struct TcpWorkerBreaker {
  ScopeLane lane;
  std::uint64_t opened_total = 0;
  std::uint32_t consecutive_failures = 0;
};

inline constexpr std::uint32_t kTcpBreakerTrip = 3;
inline constexpr auto kTcpBreakerRecentMark = std::chrono::seconds(3);

// What a worker tells its task while it runs: the endpoint record once admission bound the
// connection, and whether the relay stream opened.
struct TcpWorkerSlots {
  std::optional<std::array<std::uint8_t, 448>> bound_endpoint;
  bool endpoint_opened = false;
};

using TcpWorkerResult = base::Result<void, ServiceError>;

// Native admission bound the connection: the record kept, "tcp_native_admission" posted.
void tcp_worker_admitted(Gen2Scope& scope, TcpWorkerSlots& slots,
                         const std::array<std::uint8_t, 448>& record);
// The relay stream opened: the breaker counts it (and forgets earlier failures),
// "tcp_endpoint_open" posted, with the endpoint's permit diagnostics as evidence when given.
using OpenedPermit =
    std::pair<v1_gen2_tcp::EndpointPermitDiagnostics, v1_gen2_tcp::EndpointReceiptDiagnostics>;
void tcp_worker_stream_opened(Gen2Scope& scope, TcpWorkerSlots& slots, TcpWorkerBreaker& breaker,
                              std::optional<OpenedPermit> permit = std::nullopt);

// The reporting steps once the worker has ended (its own state already released).
void report_tcp_worker_end(Gen2Scope& scope, TcpWorkerBreaker& breaker, const TcpWorkerSlots& slots,
                           const TcpWorkerResult& result,
                           ScopeInstant now = std::chrono::steady_clock::now());

// The worker's body, run with the task's slots lent to it for its whole life.
using TcpWorker = std::function<boost::asio::awaitable<TcpWorkerResult>(TcpWorkerSlots&)>;

// Runs the worker to its end, then reports it; nothing propagates further.
boost::asio::awaitable<void> tcp_worker_task(std::shared_ptr<Gen2Scope> scope,
                                             std::shared_ptr<TcpWorkerBreaker> breaker,
                                             TcpWorker worker);

}  // namespace quorvan::v1_client_service
