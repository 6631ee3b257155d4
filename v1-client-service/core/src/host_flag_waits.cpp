#include "v1_client_service/host_flag_waits.hpp"

#include <memory>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"

namespace quorvan::v1_client_service {

namespace {

// Until the flag is raised or its owner goes; its value is marked seen.
boost::asio::awaitable<void> until_raised(Broadcast<bool>::Receiver& flag) {
  // A change back to false is taken as seen, so it is waited out, not spun on.
  while (!flag.borrow_and_update()) {
    if (flag.sender_gone()) co_return;
    auto changed = base::until_changed(flag);
    co_await std::move(changed);
  }
}

// Whether the flag was raised (or its owner went) before `until`; its value is marked seen.
boost::asio::awaitable<bool> wait_until_raised(Broadcast<bool>::Receiver& flag,
                                               Clock::time_point until) {
  if (!flag) co_return true;
  auto raising = until_raised(flag);
  if (until == base::kNoDeadline) {
    co_await std::move(raising);
    co_return true;
  }
  auto expiry = base::pause_until(until);
  auto raced = co_await base::first_of(std::move(raising), std::move(expiry));
  co_return raced.index() == 0;
}

}  // namespace

boost::asio::awaitable<void> wait_for_stop_flag(Broadcast<bool>::Receiver& flag) {
  if (!flag) co_return;
  co_await base::until_stopped(flag);
}

boost::asio::awaitable<void> await_endpoint_change(Broadcast<bool>::Receiver& flag) {
  (void)co_await wait_until_raised(flag, base::kNoDeadline);
}

boost::asio::awaitable<void> wait_scope_status_change(Broadcast<bool>::Receiver status) {
  (void)co_await wait_until_raised(status, base::kNoDeadline);
}

boost::asio::awaitable<bool> wait_scope_status_change_until(Broadcast<bool>::Receiver status,
                                                            Clock::time_point until) {
  co_return co_await wait_until_raised(status, until);
}

}  // namespace quorvan::v1_client_service
