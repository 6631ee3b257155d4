#include "v1_data_plane/routing/destination_probe.hpp"
#include "api_types/asio_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <span>

#include "base/hex.hpp"
#include "v1_data_plane/relays/relay_destination_result.hpp"

namespace quorvan::v1_data_plane {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

udp::endpoint to_endpoint(const api_types::SocketAddress& a) {
  return {api_types::to_asio_address(a.ip, a.zone), a.port};
}

}  // namespace

asio::awaitable<std::optional<DestinationProbeResult>> probe_destination(
    api_types::Gen2DestinationProbeGrant grant, api_types::IpAddress expected) {
  const auto prepared = prepare_destination_probe(grant, expected);
  if (!prepared) co_return std::nullopt;
  const udp::endpoint target = to_endpoint(grant.endpoint);
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(target.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(target.protocol(), 0), ec);
  if (!ec) socket.connect(target, ec);
  if (ec) co_return std::nullopt;
  auto [send_ec, sent] = co_await socket.async_send(asio::buffer(prepared->request), kTuple);
  if (send_ec || sent != prepared->request.size()) co_return std::nullopt;
  // One byte more than a result, so a longer datagram is seen as such.
  std::array<std::uint8_t, 51> buffer{};
  auto [receive_ec, n] = co_await socket.async_receive(asio::buffer(buffer), kTuple);
  if (receive_ec) co_return std::nullopt;
  const std::span<const std::uint8_t> token(prepared->request.data() + 44, 12);
  auto value = verify_destination_result(std::span<const std::uint8_t>(buffer.data(), n), token,
                                         prepared->reply_key);
  if (!value) co_return std::nullopt;
  co_return DestinationProbeResult{grant.exit, *value};
}

}  // namespace quorvan::v1_data_plane
