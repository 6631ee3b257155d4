#include "v1_client_service/host_flag_waits.hpp"

#include <memory>

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

namespace {

boost::asio::awaitable<void> wait_until_raised(Broadcast<bool>::Receiver& flag, bool mark_seen) {
  auto waker = std::make_shared<Waker>();
  flag.add_waker(waker);
  while (true) {
    const bool raised = mark_seen ? flag.borrow_and_update() : flag.borrow();
    if (raised) co_return;
    // The next change: a version not yet seen, or the owner's end.
    while (!flag.has_changed() && !flag.sender_gone()) {
      co_await base::wait_notified(waker, Clock::time_point::max());
    }
    if (flag.sender_gone()) co_return;
    // The change is taken as seen, so a change back to false is waited out, not spun on.
    (void)flag.borrow_and_update();
  }
}

}  // namespace

boost::asio::awaitable<void> wait_for_stop_flag(Broadcast<bool>::Receiver& flag) {
  return wait_until_raised(flag, false);
}

boost::asio::awaitable<void> await_endpoint_change(Broadcast<bool>::Receiver& flag) {
  return wait_until_raised(flag, true);
}

}  // namespace quorvan::v1_client_service
