#include "udp_datagram_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvan::route_rules {

namespace asio = boost::asio;

asio::awaitable<UdpWake> wait_udp_datagram(asio::ip::udp::socket& socket, asio::steady_timer& timer,
                                           std::chrono::steady_clock::time_point wake,
                                           base::RandomOrder& order) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  // A waiting datagram of zero bytes reads as none here; the readiness wait below sees it.
  bool readable = socket.available(ec) > 0 || ec;
  for (;;) {
    const bool due = std::chrono::steady_clock::now() >= wake;
    if (const auto branch = order.first_ready({readable, due})) {
      co_return *branch == 0 ? UdpWake::datagram : UdpWake::sleep;
    }
    timer.expires_at(wake);
    auto woken = co_await (socket.async_wait(asio::socket_base::wait_read, kTuple) ||
                           timer.async_wait(kTuple));
    // The socket's wait ends on readiness or on the socket's error; both are the caller's to
    // read. When the timer ended it, a datagram may have come meanwhile all the same.
    readable = woken.index() == 0 || socket.available(ec) > 0 || ec;
  }
}

}  // namespace quorvan::route_rules
