#include "v1_client_service/exit_readiness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_wait.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

bool has_active_primary(const api_types::V1MultipathStatus& status) {
  for (const auto& path : status.paths) {
    if (path.role == "primary" && path.rtt_ms && path.healthy) return true;
  }
  return false;
}

asio::awaitable<base::Status> await_exit_activation(
    base::Broadcast<api_types::V1MultipathStatus>::Receiver status) {
  for (;;) {
    const auto current = status.borrow_and_update();
    if (current.recovery_state == "stopped" || current.recovery_state == "lost") {
      co_return base::fail("exit activation failed");
    }
    if (has_active_primary(current)) co_return base::Status{};
    if (status.sender_gone()) co_return base::fail("exit activation closed");
    if (!status.has_changed()) {
      auto changed = base::until_changed(status);
      co_await std::move(changed);
    }
    if (status.sender_gone() && !status.has_changed()) {
      co_return base::fail("exit activation closed");
    }
  }
}

asio::awaitable<base::Status> await_exit_readiness(const v1_data_plane::RelaySessionHandle& session) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kExitReadinessLimit);
  auto raced = co_await (await_exit_activation(session.status()) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return base::fail("exit readiness confirmation timed out");
  co_return std::get<0>(std::move(raced));
}

std::string cut_path_failure_reason(const std::string& reason) {
  return v1_data_plane::shorten_failure_text(reason, kPathFailureReasonChars);
}

asio::awaitable<void> report_path_request_failure(const v1_data_plane::RelaySessionHandle& session,
                                                  std::uint64_t value, std::string reason) {
  // A session that has ended has no request left to fail.
  (void)co_await session.report_path_request_failed(value, cut_path_failure_reason(reason));
}

}  // namespace quorvan::v1_client_service
