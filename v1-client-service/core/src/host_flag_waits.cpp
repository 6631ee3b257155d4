#include "v1_client_service/host_flag_waits.hpp"

#include <memory>

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

namespace {

// Whether the flag was raised (or its owner went) before `until`; its value is marked seen.
boost::asio::awaitable<bool> wait_until_raised(Broadcast<bool>::Receiver& flag,
                                               Clock::time_point until) {
  if (!flag) co_return true;
  auto waker = std::make_shared<Waker>();
  flag.add_waker(waker);
  while (true) {
    const bool raised = flag.borrow_and_update();
    if (raised) co_return true;
    // The next change: a version not yet seen, or the owner's end.
    while (!flag.has_changed() && !flag.sender_gone()) {
      if (Clock::now() >= until) co_return false;
      co_await base::wait_notified(waker, until);
    }
    if (flag.sender_gone()) co_return true;
    // The change is taken as seen, so a change back to false is waited out, not spun on.
    (void)flag.borrow_and_update();
  }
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
