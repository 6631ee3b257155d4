#include "udp_worker_wait.hpp"

namespace quorvan::v1_client_service {

namespace {

std::optional<UdpWorkerWake> stopped(const base::Broadcast<std::uint64_t>::Receiver& scope_stop,
                                     const base::StopFlag::Receiver& account_stop) {
  if (scope_stop.has_changed() || scope_stop.sender_gone()) return UdpWorkerWake::scope_stop;
  if (account_stop && base::stop_seen(account_stop)) return UdpWorkerWake::account_stop;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<UdpWorkerWake> wait_udp_worker_events(
    const base::Broadcast<std::uint64_t>::Receiver& scope_stop,
    const base::StopFlag::Receiver& account_stop, const std::shared_ptr<base::Waker>& waker,
    std::optional<base::Clock::duration> idle) {
  if (auto stop = stopped(scope_stop, account_stop)) co_return *stop;
  co_await base::wait_notified(waker, base::Clock::now() + idle.value_or(base::Clock::duration{}));
  co_return stopped(scope_stop, account_stop).value_or(UdpWorkerWake::next_pass);
}

}  // namespace quorvan::v1_client_service
