#pragma once

// One relay connection, carrying one path of a relay session: an interface-bound TCP socket
// checked to have left through the interface's own address, TLS with the relay roots, the relay
// hello with the signed ticket, and then a frame reader task and a frame writer task. This header
// brings in Asio; only the session code and its tests include it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api_types/relay_wire.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/result.hpp"
#include "v1_data_plane/routing/netif.hpp"
#include "v1_data_plane/relays/relay_session_commands.hpp"
#include "v1_data_plane/route_sets/route_set_relay_tls.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::v1_data_plane {

namespace asio = boost::asio;
using RelayTlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// A TLS connection to a relay with the shared configuration it was made under (which the stream
// needs for its whole life).
struct RelayConnection {
  RelayConnection(asio::ip::tcp::socket socket, std::shared_ptr<const RelayTlsConfig> shared);
  std::shared_ptr<const RelayTlsConfig> config;
  asio::ssl::context tls;  // holds its own reference to the shared configuration
  RelayTlsStream stream;
};

struct RelayConnectionLimits {
  std::chrono::milliseconds ticketed_connect{5000};
  std::chrono::milliseconds prepared_connect{3000};
  std::chrono::milliseconds handshake{5000};
  std::chrono::milliseconds acknowledgement{15000};
  std::chrono::milliseconds frame_write{3000};
  std::chrono::milliseconds write_shutdown{1000};
};

asio::awaitable<base::Result<asio::ip::tcp::socket>> connect_relay_socket(
    api_types::SocketAddress target, InterfaceChoice choice, std::chrono::milliseconds limit);

asio::awaitable<base::Result<std::unique_ptr<RelayConnection>>> connect_relay_tls(
    api_types::SocketAddress target, InterfaceChoice choice, std::chrono::milliseconds limit,
    std::string server_name, std::vector<api_types::Bytes> roots,
    RelayConnectionLimits limits = {});

asio::awaitable<base::Status> send_relay_hello(RelayTlsStream& stream,
                                               const api_types::V1SignedTicket& ticket,
                                               TicketClock& clock,
                                               RelayConnectionLimits limits = {});

asio::awaitable<base::Result<std::unique_ptr<RelayConnection>>> connect_relay_with_ticket(
    api_types::V1TransportOffer offer, InterfaceChoice choice, TicketClock& clock,
    std::vector<api_types::Bytes> roots, RelayConnectionLimits limits = {});

// ---- A path's two tasks -------------------------------------------------------------------------

// Where the path tasks report to: the owning session's command queue (PathFrame, PathClosed).
// The path's writer queue holds encoded frames (128 deep).
using FrameQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, api_types::Bytes)>;
inline constexpr std::size_t kPathWriterQueueDepth = 128;
// The plaintext of a full TLS record: the TLS layer cuts every write into records of this size
// from the write's start.
inline constexpr std::size_t kTlsRecordPlaintext = 16 * 1024;

// Buffers of whole data frames, kept by each thread after a path writer has sealed them, for the
// next frames encoded there: a session's writer and its data frames share a strand, so a piece's
// frame costs no allocation, and the allocator never returns and faults in again the memory of
// the frames a busy stream turns over. At most kFrameBuffersKept are kept per thread.
inline constexpr std::size_t kFrameBuffersKept = 8;
// An empty buffer, with the room of a frame it once held when one is kept.
api_types::Bytes take_frame_buffer();
// Kept when it can hold a whole record's plaintext and there is room; freed otherwise.
void keep_frame_buffer(api_types::Bytes bytes);

// Both tasks must run on one strand: the stream's read and write halves are used at the same
// time but never from two threads at once.
struct SessionQueue;
struct PathLink {
  std::uint64_t path_id = 0;
  std::shared_ptr<RelayConnection> connection;
  std::shared_ptr<SessionCommandChannel> events;
  // The session's queue whose channel `events` is, when the reader may hand it a frame at once.
  std::shared_ptr<SessionQueue> session;
};

// A path's output: the frames gathered for the next write, the TLS layer's records sealed from
// them and the write's progress. Its writer task owns it, except while the writer waits on an
// empty queue with no write in flight and its last write was a lone exchange: then the session,
// on the same strand, gathers the frames it produces in a turn and sends them itself at the
// turn's end (one non-blocking send), which saves waking the writer and a turn of the runtime
// per exchange. What the socket does not take goes to the writer, and every frame after it goes
// through the queue until the writer waits idle again, so nothing overtakes what is queued.
struct PathOutput;
std::shared_ptr<PathOutput> make_path_output(std::shared_ptr<RelayConnection> connection);
// Gathered for the session's own send while the writer waits idle (sent at once when the
// gathering reaches a batch's size), queued for the writer otherwise. False when the queue
// refuses the frame.
bool send_path_bytes(PathOutput* output, FrameQueue& queue, api_types::Bytes frame);
// Seals what was gathered and sends it; the rest of a short send, or a failure, goes to the
// writer, which sends it first (or ends the path).
void flush_path_output(PathOutput& output, FrameQueue& queue);
// Whether the writer waits idle after a lone exchange, so that the session sends through `output`
// itself; false on a busy path, whose writer gathers the frames.
bool path_output_idle(const PathOutput& output);

// Reads frames until the stream ends or a frame is refused; every frame goes to the session in
// order, then one PathClosed.
asio::awaitable<void> read_relay_frames(PathLink link);
// Writes queued frames, each within the write limit, until the queue closes or a write fails;
// then shuts the write side down and sends one PathClosed.
// With `output`, the session may send through it while the writer waits (see PathOutput).
asio::awaitable<void> write_relay_frames(PathLink link, std::shared_ptr<FrameQueue> queue,
                                         RelayConnectionLimits limits = {},
                                         std::shared_ptr<PathOutput> output = nullptr);

// The frame reading routine over an Asio stream: the frame's bytes, none at a clean end, or the
// error ("invalid frame magic", "frame too large", "bad frame: ..." or the stream's error).
asio::awaitable<base::Result<std::optional<api_types::Bytes>>> read_relay_frame_from(
    RelayTlsStream& stream);

}  // namespace quorvan::v1_data_plane
