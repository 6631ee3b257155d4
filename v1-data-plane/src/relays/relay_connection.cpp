#include "v1_data_plane/relays/relay_connection.hpp"
#include "api_types/asio_address.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/try.hpp"
#include "platform/network/socket_options.hpp"
#include "platform/security/system_random.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set_claims.hpp"
#include "v1_data_plane/relays/tls_buffer.hpp"

namespace quorvan::v1_data_plane {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The relay closed before its four-byte answer to the hello was whole.
constexpr std::string_view kHelloAcknowledgementCut = "early eof";

tcp::endpoint to_endpoint(const api_types::SocketAddress& a) {
  return {api_types::to_asio_address(a.ip, a.zone), a.port};
}

// Room for the largest frame several times over.
constexpr std::size_t kReadBufferSize = 256 * 1024;

// Most bytes of queued frames joined into one write: a stream's ring read of the game (eight
// pieces) leaves in one.
constexpr std::size_t kWriteBatchLimit = 128 * 1024;
// The frames of one small exchange: a game's write and the acknowledgement riding ahead of it.
constexpr std::size_t kLoneExchangeFrames = 2;

// A write's completion condition that lets each send take all that is left to write.
std::size_t send_all_left(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

asio::steady_timer timer_for(const asio::any_io_executor& ex, std::chrono::milliseconds limit) {
  return asio::steady_timer(ex, limit);
}

std::string to_text(const boost::system::error_code& ec) { return ec.message(); }

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The stream needs an Asio context; it adopts a reference of its own so that the cache's stays.
asio::ssl::context adopt(const RelayTlsConfig& shared) {
  return asio::ssl::context(shared.new_reference());
}
}  // namespace

RelayConnection::RelayConnection(tcp::socket socket, std::shared_ptr<const RelayTlsConfig> shared)
    : config(std::move(shared)), tls(adopt(*config)), stream(std::move(socket), tls) {
  // The stream asks the TLS layer to free its record buffers whenever they run empty: with a
  // session's records arriving back to back, that was an allocation and a free per record read.
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

// ---- Connecting ---------------------------------------------------------------------------------

asio::awaitable<base::Result<tcp::socket>> connect_relay_socket(api_types::SocketAddress target,
                                                                InterfaceChoice choice,
                                                                std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint = to_endpoint(target);
  tcp::socket socket(ex);
  boost::system::error_code ec;
  if (socket.open(endpoint.protocol(), ec); ec) co_return base::fail(to_text(ec));
  if (auto kept = platform::make_not_inheritable({socket.native_handle()}); !kept) {
    co_return base::fail(kept.error());
  }
  auto source = source_address_for(choice, target.ip);
  QUORVAN_CO_TRY(source);
  if (const auto* nic = std::get_if<NetworkInterface>(&choice)) {
    const std::uint32_t index = target.ip.v6 ? nic->ipv6_index : nic->ipv4_index;
    if (!platform::bind_socket_to_interface({socket.native_handle()}, target.ip.v6, index)) {
      co_return base::fail("binding the socket to interface " + nic->name + " failed");
    }
  }
  if (*source) {
    api_types::SocketAddress local{**source, 0, 0};
    if (socket.bind(to_endpoint(local), ec); ec) co_return base::fail(to_text(ec));
  }
  auto timer = timer_for(ex, limit);
  auto raced = co_await (socket.async_connect(endpoint, kTuple) || timer.async_wait(kTuple));
  if (raced.index() == 1) co_return base::fail("connect timed out");
  if (auto [connect_ec] = std::get<0>(raced); connect_ec) co_return base::fail(to_text(connect_ec));
  if (*source) {
    const auto local = socket.local_endpoint(ec);
    if (ec) co_return base::fail(to_text(ec));
    const api_types::IpAddress from = api_types::from_asio_address(local.address());
    if (from != **source) {
      co_return base::fail("egress verification failed: connected from " +
                           api_types::to_string(from) + ", expected " +
                           api_types::to_string(**source));
    }
  }
  if (socket.set_option(tcp::no_delay(true), ec); ec) co_return base::fail(to_text(ec));
  co_return std::move(socket);
}

asio::awaitable<base::Result<std::unique_ptr<RelayConnection>>> connect_relay_tls(
    api_types::SocketAddress target, InterfaceChoice choice, std::chrono::milliseconds limit,
    std::string server_name, std::vector<api_types::Bytes> roots, RelayConnectionLimits limits) {
  auto socket = co_await connect_relay_socket(target, std::move(choice), limit);
  QUORVAN_CO_TRY(socket);
  std::vector<std::string> roots_der;
  roots_der.reserve(roots.size());
  for (const auto& der : roots) roots_der.emplace_back(der.begin(), der.end());
  auto config = cached_relay_tls_config(roots_der);
  QUORVAN_CO_TRY(config);
  boost::system::error_code ec;
  if (socket->set_option(tcp::no_delay(true), ec); ec) co_return base::fail(to_text(ec));
  if (server_name.empty() || server_name.find('\0') != std::string::npos) {
    co_return base::fail("invalid server name");
  }
  auto connection = std::make_unique<RelayConnection>(std::move(*socket), *config);
  auto& stream = connection->stream;
  // The name is sent for certificate selection only when it is a DNS name, as TLS requires.
  boost::system::error_code not_ip;
  asio::ip::make_address(server_name, not_ip);
  if (not_ip && SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                         TLSEXT_NAMETYPE_host_name, server_name.data()) != 1) {
    co_return base::fail("invalid server name");
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(server_name));
  auto timer = timer_for(co_await asio::this_coro::executor, limits.handshake);
  auto raced =
      co_await (stream.async_handshake(asio::ssl::stream_base::client, kTuple) ||
                timer.async_wait(kTuple));
  if (raced.index() == 1) co_return base::fail("TLS handshake timed out");
  if (auto [handshake_ec] = std::get<0>(raced); handshake_ec) {
    co_return base::fail(to_text(handshake_ec));
  }
  co_return std::move(connection);
}

asio::awaitable<base::Status> send_relay_hello(RelayTlsStream& stream,
                                               const api_types::V1SignedTicket& ticket,
                                               TicketClock& clock,
                                               RelayConnectionLimits limits) {
  if (auto claims = validate_route_claims(ticket.claims); !claims) co_return base::fail(claims.error());
  const auto time = clock.check_ticket_time(ticket.claims, "handshake");
  if (const auto* refusal = std::get_if<ValidityRefusal>(&time)) {
    co_return base::fail(refusal->text());
  }
  std::array<std::uint8_t, 16> nonce{};
  if (auto random = platform::fill_system_random(nonce); !random) {
    co_return base::fail(random.error());
  }
  api_types::RelayHello hello{ticket, 0, base::hex_encode(nonce), std::nullopt};
  auto bytes = api_types::encode_relay_hello(hello);
  QUORVAN_CO_TRY(bytes);
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(*bytes), kTuple);
  if (write_ec) co_return base::fail(to_text(write_ec));

  std::array<std::uint8_t, 4> ack{};
  auto timer = timer_for(co_await asio::this_coro::executor, limits.acknowledgement);
  auto raced = co_await (asio::async_read(stream, asio::buffer(ack), kTuple) ||
                         timer.async_wait(kTuple));
  if (raced.index() == 1) co_return base::fail("relay acknowledgement timed out");
  if (auto [read_ec, n] = std::get<0>(raced); read_ec) {
    co_return base::fail(is_end_of_stream(read_ec) ? std::string(kHelloAcknowledgementCut)
                                                   : to_text(read_ec));
  }
  if (!api_types::is_hello_acknowledgement(ack)) co_return base::fail("relay rejected V1 session");
  co_return base::Status{};
}

asio::awaitable<base::Result<std::unique_ptr<RelayConnection>>> connect_relay_with_ticket(
    api_types::V1TransportOffer offer, InterfaceChoice choice, TicketClock& clock,
    std::vector<api_types::Bytes> roots, RelayConnectionLimits limits) {
  const auto target = api_types::parse_socket_address(offer.ingress_address);
  if (!target) co_return base::fail("ingress must be a literal physical relay address");
  if (auto claims = validate_route_claims(offer.ticket.claims); !claims) {
    co_return base::fail(claims.error());
  }
  const auto time = clock.check_ticket_time(offer.ticket.claims, "handshake");
  if (const auto* refusal = std::get_if<ValidityRefusal>(&time)) {
    co_return base::fail(refusal->text());
  }
  auto connection = co_await connect_relay_tls(*target, std::move(choice), limits.ticketed_connect,
                                               offer.ingress_tls_name, std::move(roots), limits);
  QUORVAN_CO_TRY(connection);
  auto hello = co_await send_relay_hello((*connection)->stream, offer.ticket, clock, limits);
  QUORVAN_CO_TRY(hello);
  co_return std::move(*connection);
}

// ---- Frames ---------------------------------------------------------------------------------------

namespace {
std::vector<api_types::Bytes>& kept_frame_buffers() {
  thread_local std::vector<api_types::Bytes> kept;
  return kept;
}
}  // namespace

api_types::Bytes take_frame_buffer() {
  auto& kept = kept_frame_buffers();
  if (kept.empty()) return {};
  auto bytes = std::move(kept.back());
  kept.pop_back();
  bytes.clear();
  return bytes;
}

void keep_frame_buffer(api_types::Bytes bytes) {
  auto& kept = kept_frame_buffers();
  if (bytes.capacity() < kTlsRecordPlaintext || kept.size() >= kFrameBuffersKept) return;
  kept.push_back(std::move(bytes));
}

asio::awaitable<base::Result<std::optional<api_types::Bytes>>> read_relay_frame_from(
    RelayTlsStream& stream) {
  std::array<std::uint8_t, api_types::kFrameHeaderSize> header{};
  auto [head_ec, got] = co_await asio::async_read(stream, asio::buffer(header), kTuple);
  if (head_ec) {
    if (is_end_of_stream(head_ec) && got == 0) co_return std::optional<api_types::Bytes>{};
    co_return base::fail(is_end_of_stream(head_ec) ? std::string(api_types::kStreamEndedInFrame)
                                                   : to_text(head_ec));
  }
  auto size = api_types::relay_frame_size_from_header(header);
  QUORVAN_CO_TRY(size);
  api_types::Bytes frame(*size);
  std::copy(header.begin(), header.end(), frame.begin());
  if (frame.size() > header.size()) {
    auto [body_ec, n] = co_await asio::async_read(
        stream, asio::buffer(frame.data() + header.size(), frame.size() - header.size()), kTuple);
    if (body_ec) {
      co_return base::fail(is_end_of_stream(body_ec) ? std::string(api_types::kStreamEndedInFrame)
                                                     : to_text(body_ec));
    }
  }
  if (auto checked = api_types::check_read_relay_frame(frame); !checked) {
    co_return base::fail(checked.error());
  }
  co_return std::optional<api_types::Bytes>(std::move(frame));
}

namespace {

// Most bytes of the relay's records one receive takes.
constexpr std::size_t kRecordReceive = 64 * 1024;

// The TLS layer's input becomes a buffer of the reader's own, which the relay's records are
// received into straight off the socket, with what the stream had already read and not yet
// decrypted moved along: the reader then decrypts them itself, instead of through the stream's
// composed read, which costs a turn of the runtime per read and a copy of each record between
// buffers.
TlsBuffer* take_tls_input(SSL* ssl) {
  TlsBuffer moved;
  std::array<std::uint8_t, 4096> held{};
  for (int n = 0;
       (n = BIO_read(SSL_get_rbio(ssl), held.data(), static_cast<int>(held.size()))) > 0;) {
    moved.append(std::span<const std::uint8_t>(held.data(), static_cast<std::size_t>(n)));
  }
  TlsBuffer* records = use_tls_input_buffer(ssl);
  if (records != nullptr) records->append(moved.front());
  return records;
}

enum class Decrypted : std::uint8_t { some, none, ended };

// Decrypts into `into` what the received records hold, as far as it has room: `some` when it
// got any, `none` when the records need more bytes off the socket first, `ended` at the relay's
// close or on a record that fails.
Decrypted decrypt_held(SSL* ssl, std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  while (got < into.size()) {
    ERR_clear_error();  // SSL_get_error reads the queue: only this call's failure may be in it
    const std::size_t room =
        std::min(into.size() - got, static_cast<std::size_t>(std::numeric_limits<int>::max()));
    const int n = SSL_read(ssl, into.data() + got, static_cast<int>(room));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) break;
    return got > 0 ? Decrypted::some : Decrypted::ended;
  }
  return got > 0 ? Decrypted::some : Decrypted::none;
}

}  // namespace

namespace {
// What a path sends through the session's channel may be in the waiting loop's hands already:
// nothing of the strand may be handled at once ahead of it.
void note_queued(const PathLink& link) {
  if (link.session) link.session->queued();
}
}  // namespace

asio::awaitable<void> read_relay_frames(PathLink link) {
  // One pass takes whatever the connection has; every whole frame in it is checked and handed on
  // in order, so many small frames cost one read instead of two each.
  SSL* ssl = link.connection->stream.native_handle();
  auto& socket = link.connection->stream.next_layer();
  const auto executor = co_await asio::this_coro::executor;
  TlsBuffer* records = take_tls_input(ssl);
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  std::vector<SessionCommand> events;  // the whole frames of one pass, in order
  std::size_t have = 0;
  bool readable = records != nullptr;
  bool handed = false;
  bool drained = false;  // the last receive took less than it asked for
  while (readable) {
    if (std::exchange(handed, false)) {
      // The session handles the frames just handed before the next read asks the connection
      // again: that ask mostly finds nothing, and it is not on the way of the frames.
      co_await asio::post(executor, asio::use_awaitable);
    }
    std::size_t n = 0;
    const auto decrypted =
        decrypt_held(ssl, std::span<std::uint8_t>(buffer.data() + have, buffer.size() - have), n);
    if (decrypted == Decrypted::ended) break;
    if (decrypted == Decrypted::none) {
      const auto room = records->room(kRecordReceive);
      boost::system::error_code ec;
      std::size_t received = 0;
      // After a receive that emptied the socket, the runtime's read asks it once more at once and
      // finds nothing. Waiting for readiness instead would cost as much (the runtime re-arms the
      // socket's registration at each wait) and more: the re-arm reports the socket writable at
      // once, one more pass of the reactor for nothing.
      std::tie(ec, received) =
          co_await socket.async_read_some(asio::buffer(room.data(), kRecordReceive), kTuple);
      if (ec) break;
      drained = received < kRecordReceive;
      records->commit(received);
      continue;
    }
    have += n;
    std::size_t at = 0;
    while (have - at >= api_types::kFrameHeaderSize) {
      auto size = api_types::relay_frame_size_from_header(
          api_types::ByteView(buffer.data() + at, api_types::kFrameHeaderSize));
      if (!size) {
        readable = false;
        break;
      }
      if (have - at < *size) break;
      api_types::Bytes frame(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                             buffer.begin() + static_cast<std::ptrdiff_t>(at + *size));
      at += *size;
      if (!api_types::check_read_relay_frame(frame)) {
        readable = false;
        break;
      }
      events.emplace_back(PathFrame{link.path_id, std::move(frame)});
    }
    // The frames of a receive that emptied the socket are handled at once when the session waits
    // idle: nothing more of this wake would join them, and the session answers them before the
    // runtime's reactor looks at the sockets again. The session then needs no turn before the
    // next read either.
    if (!events.empty() && drained && link.session &&
        handle_session_events_at_once(*link.session, executor, events)) {
      events.clear();
    }
    for (auto& event : events) {
      // Queued without a suspension while there is room, so that the session takes every frame
      // of this read in one wake and publishes its status once for them; the await is only for
      // a full queue (or a closed one, which fails it).
      handed = true;
      if (link.events->try_send(boost::system::error_code{}, std::move(event))) {
        note_queued(link);
        continue;
      }
      auto [send_ec] = co_await link.events->async_send({}, std::move(event), kTuple);
      note_queued(link);
      if (send_ec) co_return;  // the session is gone
    }
    events.clear();
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(at),
              buffer.begin() + static_cast<std::ptrdiff_t>(have), buffer.begin());
    have -= at;
  }
  SessionCommand closed{PathClosed{link.path_id}};
  auto [ec] = co_await link.events->async_send({}, std::move(closed), kTuple);
  note_queued(link);
  (void)ec;
}

namespace {

// The limit on each frame write, kept by one timer for all of a path's writes: setting and
// cancelling a timer per write would cost a timer operation and a cancelled wait's completion on
// every write. The timer is armed when a write starts and none is armed; when it expires it
// closes the socket only if the write then in flight began a whole limit ago (which ends that
// write with an error), and otherwise waits out the limit of the write in flight, if any.
struct WriteWatch {
  WriteWatch(const asio::any_io_executor& executor, std::chrono::milliseconds limit_in,
             std::shared_ptr<RelayConnection> connection_in)
      : timer(executor), limit(limit_in), connection(std::move(connection_in)) {}
  asio::steady_timer timer;
  const std::chrono::milliseconds limit;
  const std::shared_ptr<RelayConnection> connection;
  std::optional<Clock::time_point> write_started;  // of the write in flight
  bool armed = false;
};

void arm_write_watch(const std::shared_ptr<WriteWatch>& watch, Clock::time_point at) {
  watch->armed = true;
  watch->timer.expires_at(at);
  watch->timer.async_wait([watch](boost::system::error_code ec) {
    watch->armed = false;
    if (ec || !watch->write_started) return;
    const auto due = *watch->write_started + watch->limit;
    if (Clock::now() < due) {
      arm_write_watch(watch, due);
      return;
    }
    boost::system::error_code ignored;
    watch->connection->stream.next_layer().close(ignored);
  });
}

void note_write_started(const std::shared_ptr<WriteWatch>& watch) {
  watch->write_started = Clock::now();
  if (!watch->armed) arm_write_watch(watch, *watch->write_started + watch->limit);
}

// The path's records are sealed into a buffer of the writer's own instead of the stream's fixed
// output buffer, which holds one record: a batch of several records then leaves in one send (one
// system call, one wake-up of the relay) instead of one send and one turn of the runtime per
// record. The reader has the TLS layer's input side; whatever its reads make the TLS layer send
// (an alert, a key update's answer) goes out with the next batch.
class RecordSealer {
 public:
  explicit RecordSealer(SSL* ssl) : ssl_(ssl), out_(use_tls_output_buffer(ssl)) {}
  // Seals `data` into records behind those already sealed; false on a failure.
  bool add(const std::uint8_t* data, std::size_t size) {
    if (out_ == nullptr || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return false;
    }
    // The stream's partial-write mode makes each call stop after a record or a few. Nothing here
    // reads the library's error queue, so it is cleared only after a failure, for the reader.
    for (std::size_t done = 0; done < size;) {
      const int written = SSL_write(ssl_, data + done, static_cast<int>(size - done));
      if (written <= 0) {
        ERR_clear_error();
        return false;
      }
      done += static_cast<std::size_t>(written);
    }
    return true;
  }
  // The records sealed since the last take, and anything the TLS layer wrote of its own, in
  // `sealed` (by a swap: its old bytes, already sent, become the room for the next records).
  void take(TlsBuffer& sealed) {
    std::swap(sealed, *out_);
    out_->clear();
  }

 private:
  SSL* ssl_;
  TlsBuffer* out_;  // owned by the TLS layer
};

// The writer's end, however it ends, disarms the watch, so that its wait ends and lets it go.
struct WriteWatchEnd {
  std::shared_ptr<WriteWatch> watch;
  ~WriteWatchEnd() {
    watch->write_started.reset();
    watch->timer.cancel();
  }
};

}  // namespace

struct PathOutput {
  explicit PathOutput(std::shared_ptr<RelayConnection> connection_in)
      : connection(std::move(connection_in)), sealer(connection->stream.native_handle()) {
    joined.reserve(kWriteBatchLimit + kTlsRecordPlaintext);
  }
  const std::shared_ptr<RelayConnection> connection;
  RecordSealer sealer;
  // Frames smaller than a record are joined, so that many small frames share records; a larger
  // one is sealed from where it lies, after what was joined before it, instead of being copied
  // behind it (a session's full data frame is one whole record and a short one, which costs a
  // few bytes, not a send).
  api_types::Bytes joined;
  std::size_t batched = 0;   // the plaintext of the write being gathered
  std::size_t messages = 0;  // its frames
  TlsBuffer sealed;          // the records of the write in flight, or the rest of a short send
  // Whether the last write carried more than one exchange's frames (a bulk stream, a run of
  // datagrams): then the next gathers first, in the writer.
  bool busy = false;
  // The socket is non-blocking, so that the session's own sends never wait.
  bool sends_directly = false;
  // The writer waits on an empty queue with no write in flight: the session may gather.
  bool waiting = false;
  bool failed = false;  // a frame could not be sealed: the writer ends the path

  // A message joined or sealed has served: a data frame's buffer is kept for the next frames.
  bool add(api_types::Bytes& message) {
    if (message.empty()) return true;  // a wake of the writer, no frame
    batched += message.size();
    ++messages;
    bool ok = true;
    if (message.size() < kTlsRecordPlaintext) {
      joined.insert(joined.end(), message.begin(), message.end());
    } else {
      ok = seal_joined() && sealer.add(message.data(), message.size());
    }
    keep_frame_buffer(std::move(message));
    return ok;
  }
  bool seal_joined() {
    const bool ok = joined.empty() || sealer.add(joined.data(), joined.size());
    joined.clear();
    return ok;
  }
  // Ends the gathering: its records into `sealed`, the next write's busyness from its size.
  bool seal() {
    busy = messages > kLoneExchangeFrames || batched >= kTlsRecordPlaintext;
    batched = 0;
    messages = 0;
    if (!seal_joined()) return false;
    sealer.take(sealed);
    return true;
  }
};

std::shared_ptr<PathOutput> make_path_output(std::shared_ptr<RelayConnection> connection) {
  auto output = std::make_shared<PathOutput>(std::move(connection));
  boost::system::error_code ec;
  output->connection->stream.next_layer().non_blocking(true, ec);
  output->sends_directly = !ec;
  return output;
}

bool send_path_bytes(PathOutput* output, FrameQueue& queue, api_types::Bytes frame) {
  if (output != nullptr && output->waiting) {
    if (!output->add(frame)) {
      output->failed = true;
      flush_path_output(*output, queue);
      return false;
    }
    if (output->batched >= kWriteBatchLimit) flush_path_output(*output, queue);
    return true;
  }
  if (!queue.try_send(boost::system::error_code{}, std::move(frame))) return false;
  // The writer has a frame to take: until it waits idle again, every frame goes behind it.
  if (output != nullptr) output->waiting = false;
  return true;
}

bool path_output_idle(const PathOutput& output) { return output.waiting; }

void flush_path_output(PathOutput& output, FrameQueue& queue) {
  if (!output.waiting || (output.messages == 0 && !output.failed)) return;
  if (!output.failed && output.seal()) {
    const auto records = output.sealed.front();
    boost::system::error_code ec;
    const std::size_t sent = output.connection->stream.next_layer().write_some(
        asio::buffer(records.data(), records.size()), ec);
    // A full socket or a failure leaves every byte to the writer, whose write then waits for
    // room or reports the failure as before.
    output.sealed.begin += ec ? 0 : sent;
    if (output.sealed.held() == 0) {
      output.sealed.clear();
      // A busy path's next frames are gathered by the writer, a turn of the runtime at a time.
      output.waiting = !output.busy;
      return;
    }
  } else {
    output.failed = true;
  }
  output.waiting = false;
  // An empty message only wakes the writer, which sends the rest first; a closed queue means
  // the path is ending, and what it would have sent with it.
  (void)queue.try_send(boost::system::error_code{}, api_types::Bytes{});
}

namespace {

// The writer's end, however it ends, gives the session no more direct sends.
struct OutputEnd {
  std::shared_ptr<PathOutput> output;
  ~OutputEnd() { output->waiting = false; }
};

}  // namespace

asio::awaitable<void> write_relay_frames(PathLink link, std::shared_ptr<FrameQueue> queue,
                                         RelayConnectionLimits limits,
                                         std::shared_ptr<PathOutput> output) {
  auto ex = co_await asio::this_coro::executor;
  // On the path's strand, like the writes it watches.
  auto watch = std::make_shared<WriteWatch>(ex, limits.frame_write, link.connection);
  const WriteWatchEnd watch_end{watch};
  if (!output) output = std::make_shared<PathOutput>(link.connection);
  const OutputEnd output_end{output};
  auto& out = *output;
  bool queue_open = true;
  bool failed = false;
  // Writes what is sealed, under the write limit. Each send offers all that is left: the
  // runtime's own condition cuts sends at 64 KiB, so a bulk stream's batch (whole pieces and
  // their records' overhead, a little over a multiple of 64 KiB) cost one more send of a few
  // hundred bytes.
  const auto write_sealed = [&]() -> asio::awaitable<bool> {
    note_write_started(watch);
    const auto records = out.sealed.front();
    // A send that took less than it was offered filled the socket: the rest waits for the relay
    // to read a socket's worth, far longer than this thread takes to wake, so it need not poll.
    const auto send_rest = [size = records.size()](const boost::system::error_code& ec,
                                                   std::size_t sent) {
      if (!ec && sent > 0 && sent < size) base::expect_unhurried_wait();
      return send_all_left(ec, sent);
    };
    auto [write_ec, n] = co_await asio::async_write(link.connection->stream.next_layer(),
                                                    asio::buffer(records.data(), records.size()),
                                                    send_rest, kTuple);
    watch->write_started.reset();
    const bool ok = !write_ec && n == records.size();
    out.sealed.clear();
    co_return ok;
  };
  // The next message, without a suspension when one is queued; none at the queue's end.
  const auto next = [&]() -> asio::awaitable<std::optional<api_types::Bytes>> {
    std::optional<api_types::Bytes> message;
    bool ended = false;
    (void)queue->try_receive([&](boost::system::error_code ec, api_types::Bytes bytes) {
      if (ec) {
        ended = true;
      } else {
        message.emplace(std::move(bytes));
      }
    });
    if (message || ended) co_return message;
    // Nothing queued and nothing in flight: after a lone exchange the session may send its
    // next frames itself until it queues one.
    out.waiting = out.sends_directly && !out.busy;
    // Named, not bound: this compiler mishandles structured bindings of awaited owning values.
    auto received = co_await queue->async_receive(kTuple);
    out.waiting = false;
    if (!std::get<0>(received)) message.emplace(std::move(std::get<1>(received)));
    co_return message;
  };
  while (!failed && queue_open) {
    auto first = co_await next();
    if (!first || out.failed) break;
    // What a short send of the session's left goes out before anything queued after it.
    if (out.sealed.held() > 0 && !co_await write_sealed()) break;
    // On a busy path, handlers already due on this executor run first: the frames they queue
    // join this write instead of costing a send each. A lone request (and the acknowledgement
    // riding with it) goes at once: waiting a turn of the runtime for frames that are not coming
    // would only add to its round trip.
    if (out.busy && !first->empty()) co_await asio::post(ex, asio::use_awaitable);
    failed = !out.add(*first);
    // Frames already waiting go out in the same write, up to the batch's limit: fewer records
    // and system calls for many small frames, and never more than one write in flight.
    while (!failed && queue_open && out.batched < kWriteBatchLimit) {
      std::optional<api_types::Bytes> more;
      const bool took = queue->try_receive([&](boost::system::error_code ec, api_types::Bytes bytes) {
        if (ec) {
          queue_open = false;
          return;
        }
        more.emplace(std::move(bytes));
      });
      if (!took || !more) break;
      failed = !out.add(*more);
    }
    if (out.messages == 0 && !failed) continue;  // a wake with nothing of its own
    if (failed || !out.seal()) break;
    failed = !co_await write_sealed();
  }
  // The TCP send side is shut at once: a TLS close alert would need a read of the peer's answer,
  // and the read half belongs to the reader task.
  boost::system::error_code ignored;
  link.connection->stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  SessionCommand closed{PathClosed{link.path_id}};
  auto [ec] = co_await link.events->async_send({}, std::move(closed), kTuple);
  note_queued(link);
  (void)ec;
}

}  // namespace quorvan::v1_data_plane

// ---- A connection as a session path ---------------------------------------------------------------

namespace quorvan::v1_data_plane {

namespace {
class ConnectionTransport final : public PathTransport {
 public:
  ConnectionTransport(std::shared_ptr<RelayConnection> connection, RelayConnectionLimits limits)
      : connection_(std::move(connection)), limits_(limits) {}

  base::Result<api_types::IpAddress> local_address() override {
    boost::system::error_code ec;
    const auto local = connection_->stream.next_layer().local_endpoint(ec);
    if (ec) return base::fail(to_text(ec));
    return api_types::from_asio_address(local.address());
  }
  std::optional<RelayWriterTask> start(std::uint64_t path_id, std::shared_ptr<FrameQueue> writer,
                                       std::shared_ptr<SessionQueue> session,
                                       base::TaskGroup& tasks) override {
    // Both tasks on the session's strand, as the stream's halves require.
    auto executor = session->channel->get_executor();
    PathLink link{path_id, connection_, session->channel, session};
    output_ = make_path_output(connection_);
    tasks.spawn(executor, read_relay_frames(link));
    return spawn_relay_writer(tasks, executor,
                              write_relay_frames(link, std::move(writer), limits_, output_));
  }
  std::shared_ptr<PathOutput> output() override { return output_; }
  // Called on the session's strand; the tasks see their operations end and finish, and the
  // session's task group holds them until then.
  void stop() override {
    boost::system::error_code ignored;
    connection_->stream.next_layer().close(ignored);
  }

 private:
  std::shared_ptr<RelayConnection> connection_;
  RelayConnectionLimits limits_;
  std::shared_ptr<PathOutput> output_;
};
}  // namespace

std::shared_ptr<PathTransport> relay_path_transport(std::unique_ptr<RelayConnection> connection,
                                                    RelayConnectionLimits limits) {
  return std::make_shared<ConnectionTransport>(std::shared_ptr<RelayConnection>(std::move(connection)),
                                               limits);
}

}  // namespace quorvan::v1_data_plane
