#include "v1_client_service/udp_path.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "base/try.hpp"
#include "v1_data_plane/relays/relay_connection.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace dp = v1_data_plane;

namespace {

// Parameters by value: the coroutine outlives the connector that started it.
asio::awaitable<base::Result<std::shared_ptr<dp::PathTransport>>> connect_ticketed(
    api_types::V1TransportOffer offer, dp::TicketClock* clock, std::vector<api_types::Bytes> roots) {
  auto connection = co_await dp::connect_relay_with_ticket(std::move(offer), dp::SystemRouting{},
                                                           *clock, std::move(roots));
  QUORVAN_CO_TRY(connection);
  co_return dp::relay_path_transport(std::move(connection).value());
}

}  // namespace

RelayPathConnector ticketed_path_connector(dp::TicketClock& clock,
                                           std::vector<api_types::Bytes> roots) {
  return [clock = &clock, roots = std::move(roots)](api_types::V1TransportOffer offer) {
    return connect_ticketed(std::move(offer), clock, roots);
  };
}

asio::awaitable<base::Result<UdpExitSession>> open_udp_exit_session(
    asio::any_io_executor strand, dp::RelaySessionConfig config, dp::SessionApplication application,
    api_types::V1TransportOffer first, RelayPathConnector connect,
    std::shared_ptr<base::Waker> datagram_waker) {
  const auto description = dp::describe_offer(first);
  const auto group = first.ticket.claims.session_group;
  auto transport = co_await connect(std::move(first));
  QUORVAN_CO_TRY(transport);
  auto waker = datagram_waker ? std::move(datagram_waker) : std::make_shared<base::Waker>();
  auto made = dp::RelaySession::make(strand, std::move(config), std::move(application), group,
                                     dp::system_route_clock(), waker);
  // Until its loop starts the session is ours alone: its first path is attached and activated
  // here.
  auto attached = dp::attach_session_path(*made.session, *transport, description, false, 0);
  QUORVAN_CO_TRY(attached);
  if (auto active = dp::queue_path_activation(*made.session, *attached, "initial path",
                                              dp::ActivationReason::recovery);
      !active) {
    co_return base::fail(active.error());
  }
  UdpExitSession exit{made.handle,
                      std::make_shared<base::BoundedQueue<dp::ReceivedDatagram>::Receiver>(
                          std::move(made.datagrams)),
                      waker, nullptr};
  exit.loop = std::make_shared<dp::RelayWriterTask>(
      dp::spawn_relay_writer(strand, dp::run_session(std::move(made.session))));
  co_return exit;
}

asio::awaitable<bool> shut_udp_exit_session(UdpExitSession session) {
  auto ended = co_await session.handle.shutdown();
  if (!session.loop) co_return ended.ok();
  co_await dp::await_relay_writer(*session.loop);
  co_return ended.ok();
}

bool RelayExitSender::send_relay_datagram(std::uint64_t flow_id, std::uint64_t endpoint_id,
                                          const api_types::SocketAddress& destination,
                                          std::vector<std::uint8_t> payload) {
  return handle_.send_relay_datagram(flow_id, endpoint_id, destination, std::move(payload)) ==
         dp::DatagramSendResult::ok;
}

}  // namespace quorvan::v1_client_service
