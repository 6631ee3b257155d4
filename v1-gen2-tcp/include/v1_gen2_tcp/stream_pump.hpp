#pragma once

// The stream pump of one relayed TCP endpoint: the game's bytes go to the relay as DATA frames
// and come back the same way, each side acknowledging what it delivered, each end of stream sent
// once after all data; the lease renewal's control frames travel in the same channel. One frame
// is in flight to the relay at a time, and no buffer grows past its bound. The pump reports one
// outcome; what the connection then does is its caller's. Include only in the transport's
// sources, its callers' sources and tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "v1_gen2_tcp/endpoint_lifetime.hpp"
#include "v1_gen2_tcp/lease_renewal.hpp"

namespace quorvan::v1_gen2_tcp {

enum class PumpOutcome : std::uint8_t {
  completed = 0,
  relay_closed = 1,
  stopped = 2,
  lease_expired = 3,
  failed = 4,
  endpoint_changed = 5,
  stalled = 7,
};

struct PumpInputs {
  // Absent for an endpoint without renewal; the default deadline bounds it then.
  std::shared_ptr<LeaseRenewalControl> lease;
  Instant default_deadline{};
  StopSignal stop;
  // The endpoint's status channel: a change ends the pump; its sender gone leaves nothing that
  // could move the endpoint on.
  std::optional<base::Broadcast<std::uint64_t>::Receiver> status;
};

// Both sockets must be used by nothing else while the pump runs; the caller's executor must be
// a strand. The relay connection is left with Nagle's rule off, as the endpoint opened it.
boost::asio::awaitable<PumpOutcome> run_stream_pump(boost::asio::ip::tcp::socket& game,
                                                    boost::asio::ip::tcp::socket& relay,
                                                    PumpInputs inputs);
boost::asio::awaitable<PumpOutcome> run_stream_pump(
    boost::asio::ip::tcp::socket& game,
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& relay, PumpInputs inputs);

}  // namespace quorvan::v1_gen2_tcp
