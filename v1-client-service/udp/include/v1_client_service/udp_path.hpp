#pragma once

// The relay session of one UDP exit: the session opened on its first ticket, its owner's end of
// it, and the session's send side as the associations see it. Brings in Asio: only the UDP
// worker's code and its tests include it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "api_types/backend/transport_offer.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_data_plane/relays/relay_writer_shutdown.hpp"
#include "v1_client_service/udp_association.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_client_service {

// Makes a relay path from a checked offer.
using RelayPathConnector =
    std::function<boost::asio::awaitable<base::Result<std::shared_ptr<v1_data_plane::PathTransport>>>(
        api_types::V1TransportOffer)>;
// The relay connection of the offer over the system's routing, trusting `roots`.
RelayPathConnector ticketed_path_connector(v1_data_plane::TicketClock& clock,
                                           std::vector<api_types::Bytes> roots);

struct UdpExitSession {
  v1_data_plane::RelaySessionHandle handle;
  std::shared_ptr<base::BoundedQueue<v1_data_plane::ReceivedDatagram>::Receiver> datagrams;
  std::shared_ptr<base::Waker> datagram_waker;
  // The session's loop, whose end its owner awaits after the shutdown.
  std::shared_ptr<v1_data_plane::RelayWriterTask> loop;
};

// The session with its first path active ("initial path"), its loop running on `strand`; each
// datagram it receives notifies `datagram_waker` (a new one when none is given).
boost::asio::awaitable<base::Result<UdpExitSession>> open_udp_exit_session(
    boost::asio::any_io_executor strand, v1_data_plane::RelaySessionConfig config,
    v1_data_plane::SessionApplication application, api_types::V1TransportOffer first,
    RelayPathConnector connect, std::shared_ptr<base::Waker> datagram_waker = nullptr);

// The owner's end of the session: its shutdown, then the end of its loop. False when the
// session had already ended.
boost::asio::awaitable<bool> shut_udp_exit_session(UdpExitSession session);

// The associations' send side over a relay session handle.
class RelayExitSender final : public UdpExitSender {
 public:
  explicit RelayExitSender(v1_data_plane::RelaySessionHandle handle) : handle_(std::move(handle)) {}
  bool send_relay_datagram(std::uint64_t flow_id, std::uint64_t endpoint_id,
                           const api_types::SocketAddress& destination,
                           std::vector<std::uint8_t> payload) override;
  bool check_relay_session_open() const override { return handle_.check_relay_session_open(); }

 private:
  v1_data_plane::RelaySessionHandle handle_;
};

}  // namespace quorvan::v1_client_service
