#include "tcp_worker_task.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "v1_client_service/scope_tcp_lease.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/stop_origin.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

// The recent mark as last sent: set, and less than 3 s ago (a mark in the future
// counts as just now).
bool marked_recently(const Gen2Scope& scope, ScopeInstant now) {
  const std::uint64_t mark = scope.recent_mark_ms.borrow();
  if (mark == 0) return false;
  const auto at = scope.mark_base + std::chrono::milliseconds(mark - 1);
  return now <= at || now - at < kTcpBreakerRecentMark;
}

}  // namespace

void tcp_worker_admitted(Gen2Scope& scope, TcpWorkerSlots& slots,
                         const std::array<std::uint8_t, 448>& record) {
  slots.bound_endpoint = record;
  post_scope_endpoint_event(scope, "tcp_native_admission", 0, record);
}

void tcp_worker_stream_opened(Gen2Scope& scope, TcpWorkerSlots& slots, TcpWorkerBreaker& breaker,
                              std::optional<OpenedPermit> permit) {
  slots.endpoint_opened = true;
  breaker.lane.call([&] {
    if (breaker.opened_total != std::numeric_limits<std::uint64_t>::max()) ++breaker.opened_total;
    breaker.consecutive_failures = 0;
  });
  if (slots.bound_endpoint && permit) {
    post_scope_permit_event(scope, "tcp_endpoint_open", *slots.bound_endpoint, permit->first,
                            permit->second);
  } else if (slots.bound_endpoint) {
    post_scope_endpoint_event(scope, "tcp_endpoint_open", 0, *slots.bound_endpoint);
  } else {
    post_scope_event(scope, "tcp_endpoint_open", 0);
  }
}

void report_tcp_worker_end(Gen2Scope& scope, TcpWorkerBreaker& breaker, const TcpWorkerSlots& slots,
                           const TcpWorkerResult& result, ScopeInstant now) {
  const bool counted = !result.ok() && !slots.endpoint_opened && slots.bound_endpoint &&
                       shared_deadline_pending(scope) && !scope_stopping(scope);
  if (counted) {
    if (const auto* refused = result.error().find_in_chain<EndpointPermitStatus>()) {
      post_scope_event(scope, "tcp_permit_http_refused", refused->status());
    }
    const auto tripped = breaker.lane.call([&]() -> std::optional<std::uint32_t> {
      if (marked_recently(scope, now) || breaker.opened_total != 0) {
        breaker.consecutive_failures = 0;
        return std::nullopt;
      }
      if (breaker.consecutive_failures != std::numeric_limits<std::uint32_t>::max()) {
        ++breaker.consecutive_failures;
      }
      if (breaker.consecutive_failures >= kTcpBreakerTrip) return breaker.consecutive_failures;
      return std::nullopt;
    });
    if (tripped) {
      post_scope_event(scope, "tcp_breaker_open",
                       static_cast<std::int32_t>(std::min<std::uint32_t>(
                           *tripped, std::numeric_limits<std::int32_t>::max())));
      stop_scope_with_status(
          scope, classify_worker_failure(StopOriginKind::tcp_breaker, StopOperation::tcp_open,
                                         result.error(), now));
    }
  }
  if (slots.bound_endpoint) {
    post_scope_endpoint_event(scope, "tcp_worker_end", result.ok() ? 0 : 1, *slots.bound_endpoint);
  } else {
    post_scope_event(scope, "tcp_worker_unbound_failure", 1);
  }
}

asio::awaitable<void> tcp_worker_task(std::shared_ptr<Gen2Scope> scope,
                                      std::shared_ptr<TcpWorkerBreaker> breaker, TcpWorker worker) {
  TcpWorkerSlots slots;
  std::optional<TcpWorkerResult> result;
  {
    // The worker's own state goes before anything is reported.
    auto running = worker(slots);
    auto ended = co_await std::move(running);
    result.emplace(std::move(ended));
    worker = nullptr;
  }
  report_tcp_worker_end(*scope, *breaker, slots, *result);
}

}  // namespace quorvan::v1_client_service
