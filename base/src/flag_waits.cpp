#include "base/flag_waits.hpp"

#include "base/async_wait.hpp"

namespace quorvan::base {

namespace {

// Until the flag reads true or its sender is gone; every value read is marked seen, so a change
// back to false is waited out, not spun on. An empty receiver watches nothing: it ends at once.
boost::asio::awaitable<void> until_raised(Broadcast<bool>::Receiver& flag) {
  if (!flag) co_return;
  while (!flag.borrow_and_update()) {
    if (flag.sender_gone()) co_return;
    auto changed = until_changed(flag);
    co_await std::move(changed);
  }
}

}  // namespace

boost::asio::awaitable<void> wait_for_stop_flag(Broadcast<bool>::Receiver& flag) {
  // The loop marks its own copy: the caller's seen version is untouched.
  Broadcast<bool>::Receiver copy = flag;
  co_await until_raised(copy);
}

boost::asio::awaitable<void> await_endpoint_change(Broadcast<bool>::Receiver& flag) {
  co_await until_raised(flag);
}

}  // namespace quorvan::base
