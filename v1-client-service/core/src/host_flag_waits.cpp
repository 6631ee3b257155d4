#include "v1_client_service/host_flag_waits.hpp"

#include <memory>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"

namespace quorvan::v1_client_service {

namespace {

// Whether the scope ended (or its sender went) before `until`; the status is the wait's own
// receiver, so marking it seen touches no caller's.
boost::asio::awaitable<bool> wait_until_raised(Broadcast<bool>::Receiver& flag,
                                               Clock::time_point until) {
  if (!flag) co_return true;
  auto raising = base::await_endpoint_change(flag);
  if (until == base::kNoDeadline) {
    co_await std::move(raising);
    co_return true;
  }
  auto expiry = base::pause_until(until);
  auto raced = co_await base::first_of(std::move(raising), std::move(expiry));
  co_return raced.index() == 0;
}

}  // namespace

boost::asio::awaitable<void> wait_scope_status_change(Broadcast<bool>::Receiver status) {
  (void)co_await wait_until_raised(status, base::kNoDeadline);
}

boost::asio::awaitable<bool> wait_scope_status_change_until(Broadcast<bool>::Receiver status,
                                                            Clock::time_point until) {
  co_return co_await wait_until_raised(status, until);
}

}  // namespace quorvan::v1_client_service
