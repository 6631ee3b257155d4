#pragma once

// A probe's wait for its next datagram or for the next instant it has work at. The two are of
// equal weight: with both ready at one wake-up, either is taken from a random start, so a stream
// of replies cannot hold back the probe's sends and time limits, nor a due instant the replies.
// The wait only watches the socket; the datagram stays there for the caller to read, so a sleep
// that wins loses nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "base/random_order.hpp"

namespace quorvan::route_rules {

enum class UdpWake { datagram, sleep };

// Until a datagram (or an error) waits on `socket` or `wake` passes; `timer` is the caller's,
// set to `wake` while the wait sleeps. Runs on the socket's executor.
boost::asio::awaitable<UdpWake> wait_udp_datagram(boost::asio::ip::udp::socket& socket,
                                                  boost::asio::steady_timer& timer,
                                                  std::chrono::steady_clock::time_point wake,
                                                  base::RandomOrder& order);

}  // namespace quorvan::route_rules
