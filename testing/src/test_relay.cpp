#include "testing/test_relay.hpp"
#include "api_types/asio_address.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <list>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <mutex>
#include <thread>

#include "base/big_endian.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "base/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/system_random.hpp"
#include "testing/test_ca.hpp"
#include "tls_input.hpp"
#include "v1_data_plane/relay_destination_result.hpp"

namespace quorvan::testing {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using api_types::Bytes;
using api_types::RelayFrame;
using api_types::RelayFrameType;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kWindow = 524'288;

std::uint64_t wall_unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

api_types::SocketAddress to_socket_address(const asio::ip::address& ip, std::uint16_t port) {
  api_types::SocketAddress out;
  out.port = port;
  if (ip.is_v6()) {
    out.ip.v6 = true;
    const auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.octets.begin());
  } else {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.octets.begin());
  }
  return out;
}

Bytes encode(const RelayFrame& frame) {
  auto bytes = api_types::encode_relay_frame(frame);
  return bytes ? std::move(bytes).value() : Bytes{};
}

}  // namespace

struct TestRelay::State {
  State() = default;
  explicit State(TestCertificateAuthority authority) : ca(std::move(authority)) {}
  TestCertificateAuthority ca{"Quorvan Test Relay CA"};
  std::array<std::uint8_t, 32> ticket_key{};
  asio::io_context io{1};  // one thread runs it: the runtime may skip what many threads need
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  udp::socket probes{io};
  std::thread thread;
  std::uint16_t port = 0;
  std::uint16_t udp_port = 0;

  mutable std::mutex mutex;  // guards knobs and counters
  TestRelayKnobs knobs;
  TestRelayCounters counters;

  struct Connection;
  std::list<std::weak_ptr<Connection>> connections;  // io thread only
  static constexpr auto kFlowLinger = std::chrono::seconds(5);
  static constexpr std::size_t kDatagramsPerWake = 64;
  static constexpr std::size_t kPendingOutLimit = 65'536;  // a flow's data gathered for one write

  struct ProbeAnswer {
    std::array<std::uint8_t, 32> key{};
    std::uint16_t value = 0;
    std::size_t length = 50;
  };
  std::map<std::array<std::uint8_t, 12>, ProbeAnswer> destination_probes;  // guarded by mutex

  TestRelayKnobs current_knobs() const {
    std::lock_guard lock(mutex);
    return knobs;
  }
  // What the relay's path adds to the datagrams it sends on to their destinations and to its
  // probe echoes, changed while the relay runs (guarded by mutex).
  TestRelayPath path;
  std::uint64_t path_datagrams = 0;
  // Whether the next datagram towards a destination (or probe echo) is lost, and else how long
  // it waits: of every 100 in a row, exactly the loss percentage are dropped, spread evenly.
  std::optional<std::chrono::milliseconds> path_fate() {
    std::lock_guard lock(mutex);
    const std::uint64_t loss = path.loss_percent;
    const std::uint64_t n = path_datagrams++;
    if ((n + 1) * loss / 100 != n * loss / 100) {
      ++counters.path_dropped;
      return std::nullopt;
    }
    return path.delay;
  }
  // How often each step was reached since the knobs were set (guarded by mutex).
  std::array<int, 9> steps_reached{};
  // Whether reaching `step` now is the one the knobs abort.
  bool fault_at(RelayStep step) {
    std::lock_guard lock(mutex);
    if (knobs.reset_at != step || step == RelayStep::none) return false;
    return ++steps_reached[static_cast<std::size_t>(step)] == knobs.reset_nth;
  }
  template <class F>
  void count(F&& change) {
    std::lock_guard lock(mutex);
    change(counters);
  }

  std::string mac_of(const api_types::V1RouteClaims& claims) const {
    return sign_relay_ticket(ticket_key, claims).mac;
  }

  struct Flow {
    explicit Flow(asio::any_io_executor ex) : linger(ex), destination(ex), window(ex) {}
    std::uint64_t id = 0;
    std::string group;
    std::weak_ptr<Connection> owner;  // the connection that carries the flow now
    asio::steady_timer linger;        // a flow left without a connection closes when it ends
    std::deque<std::uint8_t> unacked;  // sent to the client, not yet acknowledged
    bool fin_sent = false;
    std::uint64_t ack_value = 0;  // the acknowledgement owed to the client
    tcp::socket destination;
    asio::steady_timer window;  // cancelled when an acknowledgement opens the window
    std::uint64_t received = 0;  // next offset expected from the client
    // Received from the client, not yet written to the destination: the data of frames read
    // together goes out in one write, before it is acknowledged.
    Bytes pending_out;
    bool writing = false;  // pending_out is on its way to the destination
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    std::optional<std::uint64_t> client_fin;
    bool closed = false;
  };

  // Flows by ticket session group and flow id, so that another connection of the same session
  // can take a flow over (io thread only).
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<Flow>> session_flows;

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(State& s, tcp::socket socket)
        : state(s),
          stream(std::move(socket), s.tls),
          out(stream.get_executor(), 4096),
          knobs(s.current_knobs()),
          ack_timer(stream.get_executor()) {}
    State& state;
    asio::ssl::stream<tcp::socket> stream;
    asio::experimental::channel<void(boost::system::error_code, Bytes)> out;
    TestRelayKnobs knobs;
    std::map<std::uint64_t, std::shared_ptr<Flow>> flows;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<udp::socket>> datagrams;
    int frames = 0;
    std::string group;           // the accepted ticket's session group
    std::string ticket_session;  // and its session id
    bool stalled = false;  // neither handles nor sends anything any more

    bool aborted = false;
    // The connection ends with a TCP reset, as a relay or a middlebox failing at this step would.
    bool abort_at(RelayStep step) {
      if (aborted || !state.fault_at(step)) return false;
      aborted = true;
      boost::system::error_code ignored;
      stream.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      state.count([](TestRelayCounters& c) { ++c.connections_reset; });
      close();
      return true;
    }

    void close() {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
      out.close();
      ack_timer.cancel();
      // Flows this connection still carries wait a while for another connection of the session.
      for (auto& [id, flow] : flows) {
        if (flow->owner.lock().get() != this && !flow->owner.expired()) continue;
        flow->owner.reset();
        asio::co_spawn(stream.get_executor(), linger_then_close(state, flow), asio::detached_t{});
      }
      flows.clear();
      for (auto& [key, socket] : datagrams) socket->close(ignored);
    }
    static asio::awaitable<void> linger_then_close(State& state, std::shared_ptr<Flow> flow) {
      flow->linger.expires_after(kFlowLinger);
      co_await flow->linger.async_wait(kTuple);
      if (!flow->owner.expired() || flow->closed) co_return;
      state.forget_flow(*flow);
      close_flow(*flow);
    }
    void end_flow(Flow& flow) {
      state.forget_flow(flow);
      close_flow(flow);
      flows.erase(flow.id);
    }
    static void close_flow(Flow& flow) {
      flow.closed = true;
      boost::system::error_code ignored;
      flow.destination.close(ignored);
      flow.window.cancel();
      flow.linger.cancel();
    }
    // A frame of the flow goes out on the connection that carries it now; data stays kept until
    // the client acknowledges it, so another connection can send it again.
    static asio::awaitable<void> send_for(Flow& flow, const RelayFrame& frame) {
      if (auto owner = flow.owner.lock()) co_await owner->send(frame);
    }

    asio::awaitable<void> send(const RelayFrame& frame) {
      Bytes bytes = encode(frame);  // named: owning temporaries inside co_await are unsafe here
      // Without a suspension while the queue has room, so that the frames one handler sends
      // wait together for the writer and leave in one record.
      if (out.try_send(boost::system::error_code{}, std::move(bytes))) co_return;
      auto [ec] = co_await out.async_send({}, std::move(bytes), kTuple);
      (void)ec;
    }

    // The TLS layer's output, once the hello is answered: the writer seals its records there and
    // sends them from a buffer of its own, with what the reader's records made the layer send (a
    // key update) ahead of them, instead of through the stream's composed write, which costs a
    // turn of the runtime and a copy of each record between buffers.
    v1_data_plane::TlsBuffer* records_out = nullptr;
    v1_data_plane::TlsBuffer sealed;  // the records of the write in flight

    bool seal(const Bytes& bytes) {
      SSL* ssl = stream.native_handle();
      for (std::size_t done = 0; done < bytes.size();) {
        const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) {
          ERR_clear_error();  // the reader's SSL_get_error must not see it
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      return true;
    }

    // "QVOK", sealed like the writer's records, with the knobs' rider in the same write.
    asio::awaitable<bool> send_hello_answer() {
      Bytes answer{'Q', 'V', 'O', 'K'};
      const Bytes rider = encode(RelayFrame::pong(kHelloAnswerRiderPong));
      bool ok = true;
      switch (knobs.hello_answer_rider) {
        case HelloAnswerRider::none: ok = seal(answer); break;
        case HelloAnswerRider::same_record:
          answer.insert(answer.end(), rider.begin(), rider.end());
          ok = seal(answer);
          break;
        case HelloAnswerRider::next_record: ok = seal(answer) && seal(rider); break;
      }
      if (!ok) co_return false;
      std::swap(sealed, *records_out);
      records_out->clear();
      const auto records = sealed.front();
      auto [ec, n] = co_await asio::async_write(
          stream.next_layer(), asio::buffer(records.data(), records.size()), kTuple);
      co_return !ec;
    }

    asio::awaitable<void> writer() {
      auto self = shared_from_this();
      // Whether the last write joined more than one exchange's frames (a bulk stream, a run of
      // datagrams): then the next gathers first.
      bool busy = false;
      for (;;) {
        auto received = co_await out.async_receive(kTuple);  // not bound: see accept_loop
        if (std::get<0>(received)) co_return;
        if (stalled) continue;
        Bytes bytes = std::move(std::get<1>(received));
        // On a busy connection, handlers already due (more datagrams read, more frames handled)
        // run first, so that what they send joins this write instead of costing a record and a
        // send each; a lone answer goes at once.
        if (busy) co_await asio::post(stream.get_executor(), asio::use_awaitable);
        if (stalled) continue;
        // Frames already waiting join the same write.
        std::size_t messages = 1;
        while (bytes.size() < 65536 &&
               out.try_receive([&](boost::system::error_code ec, Bytes more) {
                 if (!ec) bytes.insert(bytes.end(), more.begin(), more.end());
               })) {
          ++messages;
        }
        busy = messages > 2 || bytes.size() >= 16'384;
        if (!seal(bytes)) {
          close();
          co_return;
        }
        std::swap(sealed, *records_out);
        records_out->clear();
        const auto records = sealed.front();
        auto [write_ec, n] = co_await asio::async_write(
            stream.next_layer(), asio::buffer(records.data(), records.size()), kTuple);
        if (write_ec) {
          close();
          co_return;
        }
      }
    }

    asio::awaitable<bool> read_hello() {
      std::array<std::uint8_t, 6> head{};
      auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head), kTuple);
      if (ec) co_return false;
      const std::size_t length = base::load_be<std::uint16_t>(head.data() + 4);
      Bytes hello(head.begin(), head.end());
      hello.resize(6 + length);
      auto [body_ec, m] =
          co_await asio::async_read(stream, asio::buffer(hello.data() + 6, length), kTuple);
      if (body_ec) co_return false;
      auto decoded = api_types::decode_relay_hello(hello);
      const bool good = decoded && decoded->ticket.mac == state.mac_of(decoded->ticket.claims) &&
                        decoded->ticket.claims.expires_at > wall_unix_seconds() &&
                        decoded->hop_index == 0 && !knobs.refuse_hello;
      if (good) {
        group = decoded->ticket.claims.session_group;
        ticket_session = decoded->ticket.claims.session_id;
      }
      state.count([&](TestRelayCounters& c) {
        if (good) {
          ++c.hellos_accepted;
          c.nonces.push_back(decoded->nonce);
        } else {
          ++c.hellos_refused;
        }
      });
      co_return good;
    }

    // Takes in whatever the client sends and never answers, until the client goes.
    asio::awaitable<void> drain() {
      std::array<char, 4096> sink{};
      for (;;) {
        auto [ec, n] = co_await stream.next_layer().async_read_some(asio::buffer(sink), kTuple);
        if (ec) co_return;
      }
    }

    asio::awaitable<void> run() {
      auto self = shared_from_this();
      if (knobs.stall_handshake) {
        co_await drain();
        co_return;
      }
      if (abort_at(RelayStep::handshake)) co_return;
      auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (hs_ec) co_return;
      const bool accepted = co_await read_hello();
      if (abort_at(RelayStep::hello)) co_return;
      if (knobs.stall_after_hello && accepted) {
        co_await asio::async_write(stream, asio::buffer("QVOK", 4), kTuple);
        // Nothing more is read, so the client's writes back up as on a stalled path; the wait
        // ends with the connection.
        co_await stream.next_layer().async_wait(tcp::socket::wait_error, kTuple);
        co_return;
      }
      if (knobs.never_acknowledge || knobs.stall_after_hello) {
        co_await drain();
        co_return;
      }
      if (knobs.acknowledgement_prefix >= 0) {
        const auto n = static_cast<std::size_t>(std::min(knobs.acknowledgement_prefix, 4));
        co_await asio::async_write(stream, asio::buffer("QVOK", n), kTuple);
        close();
        co_return;
      }
      if (!accepted) {
        co_await asio::async_write(stream, asio::buffer("QVNO", 4), kTuple);
        close();
        co_return;
      }
      // Before the acknowledgement: the client sends nothing more until it has it.
      if (!input.take_over(stream)) {
        close();
        co_return;
      }
      records_out = v1_data_plane::use_tls_output_buffer(stream.native_handle());
      if (records_out == nullptr || !co_await send_hello_answer()) {
        close();
        co_return;
      }
      asio::co_spawn(stream.get_executor(), writer(), asio::detached_t{});
      co_await read_frames();
      if (abort_at(RelayStep::close)) co_return;
      // What was read still reaches the destinations (and is acknowledged, if the client is
      // still there to hear it).
      co_await send_owed_acks();
      close();
    }

    // The client's plaintext, many records at a time, from the hello's acknowledgement on.
    TlsRecordInput input{api_types::kFrameHeaderSize + api_types::kMaxFramePayload};

    // Reads as much as the connection has and handles every whole frame in it; the
    // acknowledgements the frames earned go out, one per flow, once nothing more of the client's
    // arrives before they are due (or a quarter of the window has been read since), so that a
    // busy stream costs both ends one acknowledgement per many records instead of one per record.
    // A quarter leaves the client three quarters of its window to send on while an
    // acknowledgement is on its way, and each one also flushes the data gathered for the
    // destination, so fewer of them mean fewer, larger destination writes.
    asio::awaitable<void> read_frames() {
      std::uint64_t read_since_acks = 0;
      for (;;) {
        const std::size_t before = input.held();
        if (aborted || !co_await input.read_more(stream)) co_return;
        read_since_acks += input.held() - before;
        while (input.held() >= api_types::kFrameHeaderSize) {
          auto size = api_types::relay_frame_size_from_header(
              api_types::ByteView(input.front(), api_types::kFrameHeaderSize));
          if (!size) co_return;
          if (input.held() < *size) break;
          auto decoded = api_types::decode_relay_frame(api_types::ByteView(input.front(), *size));
          input.consume(*size);
          if (!decoded) co_return;
          if (stalled) continue;
          ++frames;
          state.count([](TestRelayCounters& c) { ++c.frames_received; });
          co_await handle(*decoded);
          if (aborted) co_return;
          if (knobs.bad_frame_after_frames >= 0 && frames == knobs.bad_frame_after_frames) {
            co_await send_owed_acks();
            Bytes bad = encode(RelayFrame::pong(1));
            bad[0] = 'X';
            auto [send_ec] = co_await out.async_send({}, std::move(bad), kTuple);
            (void)send_ec;
          }
          if (knobs.key_update_after_frames >= 0 && frames == knobs.key_update_after_frames) {
            // Goes out ahead of the next frame sent; the client answers with a key update of its
            // own, and everything it sends after that is under its new keys.
            (void)SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED);
            co_await send(RelayFrame::pong(1));
          }
          if (knobs.close_after_frames >= 0 && frames >= knobs.close_after_frames) {
            co_await send_owed_acks();
            co_return;
          }
        }
        if (!acks_owed.empty() && !acks_due) {
          acks_due = std::chrono::steady_clock::now() + kAckDelay;
        }
        // Past their due time they go out even while more input waits: a relay that has fallen
        // behind a trickle of small records would otherwise hold them until a quarter window.
        const bool overdue = acks_due && std::chrono::steady_clock::now() >= *acks_due;
        if (read_since_acks >= kWindow / 4 || overdue) {
          read_since_acks = 0;
          co_await send_owed_acks();
        } else if (!acks_owed.empty() && !more_input_waiting(stream)) {
          // The data goes to its destinations at once; the acknowledgements wait, within their
          // due time, for the client's next record or the flow's next data to the client, which
          // they ride ahead of: a busy stream or a request answered at once then costs no
          // acknowledgement of its own (a send, a decryption and a wake-up at each end).
          co_await write_owed_pending();
          arm_ack_timer();
        }
      }
    }

    std::set<std::uint64_t> acks_owed;
    // When the owed acknowledgements go out at the latest: a moment after the first was owed,
    // however busy the client, so that a steady trickle of small writes is acknowledged too. A
    // few milliseconds, not less: each arming and each expiry of the timer resets the kernel's
    // timer, which on a virtual machine costs several microseconds on this thread, between a
    // request it has carried and the reply it waits for; a request answered at once has its
    // acknowledgement ride with the reply anyway.
    std::optional<std::chrono::steady_clock::time_point> acks_due;
    static constexpr auto kAckDelay = std::chrono::milliseconds(5);
    // Sends what is still owed once it is due; armed once per due time, not per read, and left
    // to fire when what it was armed for went out with data before.
    asio::steady_timer ack_timer;
    bool ack_timer_armed = false;

    void arm_ack_timer() {
      if (ack_timer_armed || !acks_due) return;
      ack_timer_armed = true;
      ack_timer.expires_at(*acks_due);
      ack_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->ack_timer_armed = false;
        if (ec || self->aborted || self->acks_owed.empty()) return;
        asio::co_spawn(self->stream.get_executor(), self->send_written_acks(), asio::detached_t{});
      });
    }

    // The owed acknowledgements of flows whose received data is all written; one whose write is
    // still under way is sent by the reader once it is written.
    asio::awaitable<void> send_written_acks() {
      auto self = shared_from_this();
      for (auto id : std::set<std::uint64_t>(acks_owed)) {
        auto it = flows.find(id);
        if (it == flows.end()) {
          acks_owed.erase(id);
          continue;
        }
        auto flow = it->second;
        if (flow->writing || !flow->pending_out.empty()) continue;
        acks_owed.erase(id);
        if (abort_at(RelayStep::ack)) co_return;
        co_await send(RelayFrame::ack(id, flow->ack_value));
      }
      if (acks_owed.empty()) {
        acks_due.reset();
      } else {
        arm_ack_timer();
      }
    }

    // The flow's owed acknowledgement goes ahead of its next data to the client, in the same
    // write, once what it acknowledges is written.
    asio::awaitable<void> ride_ack(Flow& flow) {
      if (acks_owed.count(flow.id) == 0 || flow.writing || !flow.pending_out.empty()) co_return;
      acks_owed.erase(flow.id);
      if (acks_owed.empty()) acks_due.reset();
      if (abort_at(RelayStep::ack)) co_return;
      co_await send(RelayFrame::ack(flow.id, flow.ack_value));
    }

    asio::awaitable<void> write_owed_pending() {
      for (auto id : std::set<std::uint64_t>(acks_owed)) {
        auto it = flows.find(id);
        if (it == flows.end()) continue;
        auto flow = it->second;
        (void)co_await write_pending(flow);
      }
    }

    asio::awaitable<void> send_owed_acks() {
      acks_due.reset();
      auto owed = std::exchange(acks_owed, {});
      for (auto id : owed) {
        auto it = flows.find(id);
        if (it == flows.end()) continue;
        auto flow = it->second;
        const bool written = co_await write_pending(flow);
        if (!written) continue;
        if (abort_at(RelayStep::ack)) co_return;
        co_await send(RelayFrame::ack(id, flow->ack_value));
      }
    }

    // The flow's received data to its destination; a failed write resets the flow (false).
    asio::awaitable<bool> write_pending(std::shared_ptr<Flow> flow) {
      if (flow->pending_out.empty()) co_return true;
      flow->writing = true;
      auto [ec, n] = co_await asio::async_write(flow->destination, asio::buffer(flow->pending_out),
                                                kTuple);
      flow->writing = false;
      flow->pending_out.clear();
      if (ec) {
        co_await send(RelayFrame::reset(flow->id, 1));
        end_flow(*flow);
        co_return false;
      }
      co_return true;
    }

    static RelayStep step_of(RelayFrameType type) {
      switch (type) {
        case RelayFrameType::Ping: return RelayStep::probe;
        case RelayFrameType::Open: return RelayStep::open;
        case RelayFrameType::StreamData: return RelayStep::data;
        case RelayFrameType::Fin: return RelayStep::fin;
        case RelayFrameType::Reset: return RelayStep::close;
        default: return RelayStep::none;
      }
    }

    asio::awaitable<void> handle(const RelayFrame& f) {
      if (abort_at(step_of(f.type))) co_return;
      switch (f.type) {
        case RelayFrameType::Open: co_await open(f); break;
        case RelayFrameType::StreamData: co_await stream_data(f); break;
        case RelayFrameType::Ack:
          state.count([](TestRelayCounters& c) { ++c.acks_received; });
          if (auto it = flows.find(f.flow_id); it != flows.end()) {
            // The acknowledgement of our end of stream is one past our data; it opens no window.
            auto& flow = *it->second;
            const auto acked = std::max(flow.acked, std::min(f.offset, flow.sent));
            const auto dropped = static_cast<std::size_t>(
                std::min<std::uint64_t>(acked - flow.acked, flow.unacked.size()));
            flow.unacked.erase(flow.unacked.begin(),
                               flow.unacked.begin() + static_cast<std::ptrdiff_t>(dropped));
            flow.acked = acked;
            flow.window.cancel();
          }
          break;
        case RelayFrameType::Fin:
          if (auto it = flows.find(f.flow_id); it != flows.end()) {
            auto flow = it->second;
            flow->client_fin = f.offset;
            // The data before the end reaches the destination before the end does.
            const bool written = co_await write_pending(flow);
            if (!written) break;
            if (finish_if_complete(*flow)) co_await send(RelayFrame::ack(f.flow_id, f.offset + 1));
          }
          break;
        case RelayFrameType::Reset:
          state.count([](TestRelayCounters& c) { ++c.resets_received; });
          if (auto it = flows.find(f.flow_id); it != flows.end()) end_flow(*it->second);
          break;
        case RelayFrameType::Ping:
          if (knobs.drop_pongs) break;
          if (knobs.pong_delay.count() > 0) {
            asio::co_spawn(stream.get_executor(), delayed_pong(f.flow_id), asio::detached_t{});
          } else {
            co_await send(RelayFrame::pong(f.flow_id));
          }
          break;
        case RelayFrameType::ClientDatagram: co_await datagram(f); break;
        case RelayFrameType::Activate:
          state.count([&](TestRelayCounters& c) { c.last_activation = f.generation; });
          break;
        default:
          co_await send(RelayFrame::reset(f.flow_id, 3));  // not a frame a client sends
          break;
      }
    }

    asio::awaitable<void> delayed_pong(std::uint64_t sequence) {
      auto self = shared_from_this();
      asio::steady_timer timer(stream.get_executor(), knobs.pong_delay);
      co_await timer.async_wait(kTuple);
      co_await send(RelayFrame::pong(sequence));
    }

    static bool loopback(const api_types::IpAddress& ip) { return api_types::to_asio_address(ip).is_loopback(); }

    asio::awaitable<void> open(const RelayFrame& f) {
      if (flows.count(f.flow_id) != 0) {
        co_await send(RelayFrame::reset(f.flow_id, 3));
        co_return;
      }
      if (auto known = state.session_flows.find({group, f.flow_id});
          known != state.session_flows.end() && !known->second->closed) {
        co_await take_over(known->second);
        co_return;
      }
      if (knobs.reset_on_open) {
        co_await send(RelayFrame::reset(f.flow_id, 4));
        co_return;
      }
      if (!loopback(f.address.ip)) {
        co_await send(RelayFrame::reset(f.flow_id, 2));
        co_return;
      }
      auto flow = std::make_shared<Flow>(stream.get_executor());
      flow->id = f.flow_id;
      auto [ec] = co_await flow->destination.async_connect(
          tcp::endpoint(api_types::to_asio_address(f.address.ip), f.address.port), kTuple);
      if (ec) {
        co_await send(RelayFrame::reset(f.flow_id, 1));
        co_return;
      }
      boost::system::error_code ignored;
      flow->destination.set_option(tcp::no_delay(true), ignored);
      flow->group = group;
      flow->owner = weak_from_this();
      flows[f.flow_id] = flow;
      state.session_flows[{group, f.flow_id}] = flow;
      state.count([](TestRelayCounters& c) { ++c.flows_opened; });
      asio::co_spawn(stream.get_executor(), pump_to_client(flow), asio::detached_t{});
    }

    // Another connection of the session carried the flow: this one carries it from now on, and
    // everything the client has not acknowledged goes out again from its acknowledged offset.
    asio::awaitable<void> take_over(std::shared_ptr<Flow> flow) {
      auto self = shared_from_this();
      if (auto previous = flow->owner.lock(); previous && previous.get() != this) {
        previous->flows.erase(flow->id);
      }
      flow->owner = weak_from_this();
      flow->linger.cancel();
      flows[flow->id] = flow;
      const std::vector<std::uint8_t> pending(flow->unacked.begin(), flow->unacked.end());
      std::uint64_t offset = flow->acked;
      for (std::size_t at = 0; at < pending.size();) {
        const auto n = std::min<std::size_t>(api_types::kMaxFrameData, pending.size() - at);
        co_await send(RelayFrame::stream_data(flow->id, offset,
                                              api_types::ByteView(pending.data() + at, n)));
        at += n;
        offset += n;
      }
      if (flow->fin_sent) co_await send(RelayFrame::fin(flow->id, flow->sent));
    }

    asio::awaitable<void> pump_to_client(std::shared_ptr<Flow> flow) {
      std::vector<std::uint8_t> buffer(api_types::kMaxFrameData);
      for (;;) {
        while (!flow->closed && flow->sent - flow->acked >= kWindow) {
          flow->window.expires_at(asio::steady_timer::time_point::max());
          co_await flow->window.async_wait(kTuple);
        }
        if (flow->closed) co_return;
        const auto room = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), kWindow - (flow->sent - flow->acked)));
        auto [ec, n] =
            co_await flow->destination.async_read_some(asio::buffer(buffer.data(), room), kTuple);
        if (flow->closed) co_return;
        if (ec == asio::error::eof) {
          flow->fin_sent = true;
          co_await send_for(*flow, RelayFrame::fin(flow->id, flow->sent));
          co_return;
        }
        if (ec) {
          co_await send_for(*flow, RelayFrame::reset(flow->id, 1));
          co_return;
        }
        const std::uint64_t offset = flow->sent;
        flow->unacked.insert(flow->unacked.end(), buffer.begin(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(n));
        flow->sent += n;
        if (auto owner = flow->owner.lock()) co_await owner->ride_ack(*flow);
        co_await send_for(*flow, RelayFrame::stream_data(flow->id, offset,
                                                         api_types::ByteView(buffer.data(), n)));
        // A short read emptied the socket: the writer sends the data before the next read asks
        // the destination again and finds nothing.
        if (n < room) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }

    asio::awaitable<void> stream_data(const RelayFrame& f) {
      auto it = flows.find(f.flow_id);
      if (it == flows.end()) co_return;
      auto flow = it->second;
      const std::uint64_t end = f.offset + f.data.size();
      if (f.offset > flow->received) {
        co_await send(RelayFrame::reset(flow->id, 3));
        end_flow(*flow);
        co_return;
      }
      if (end > flow->received) {
        const auto skip = static_cast<std::size_t>(flow->received - f.offset);
        const auto fresh = f.data.subspan(skip);
        flow->pending_out.insert(flow->pending_out.end(), fresh.begin(), fresh.end());
        flow->received = end;
      }
      // Written now when enough is gathered, or when the client's end follows this data.
      if (flow->pending_out.size() >= kPendingOutLimit ||
          (flow->client_fin && *flow->client_fin == flow->received)) {
        const bool written = co_await write_pending(flow);
        if (!written) co_return;
      }
      flow->ack_value = finish_if_complete(*flow) ? flow->received + 1 : flow->received;
      acks_owed.insert(flow->id);
    }

    // Once all data before the client's end of stream is written, the destination hears the
    // end too, and the acknowledgement covers the end (one past the data).
    static bool finish_if_complete(Flow& flow) {
      if (!flow.client_fin || *flow.client_fin != flow.received) return false;
      boost::system::error_code ignored;
      flow.destination.shutdown(tcp::socket::shutdown_send, ignored);
      return true;
    }

    asio::awaitable<void> datagram(const RelayFrame& f) {
      if (!loopback(f.address.ip)) co_return;
      const auto key = std::make_pair(f.flow_id, f.endpoint_id);
      auto& socket = datagrams[key];
      if (!socket) {
        socket = std::make_shared<udp::socket>(stream.get_executor());
        boost::system::error_code ec;
        const bool v6 = f.address.ip.v6;
        socket->open(v6 ? udp::v6() : udp::v4(), ec);
        socket->bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                      : asio::ip::address(asio::ip::address_v4::loopback()),
                                   0),
                     ec);
        socket->non_blocking(true, ec);
        if (ec) co_return;
        asio::co_spawn(stream.get_executor(), datagrams_to_client(socket, f.flow_id, f.endpoint_id),
                       asio::detached_t{});
      }
      const udp::endpoint to(api_types::to_asio_address(f.address.ip), f.address.port);
      const auto fate = state.path_fate();
      if (!fate) co_return;
      if (fate->count() > 0) {
        api_types::Bytes held(f.data.begin(), f.data.end());
        asio::co_spawn(stream.get_executor(), delayed_datagram(socket, to, std::move(held), *fate),
                       asio::detached_t{});
        co_return;
      }
      // Sent at once while the socket has room, as it nearly always has: an awaited send costs
      // a turn of the runtime for every datagram of a read, where this costs the system call.
      boost::system::error_code sent;
      socket->send_to(asio::buffer(f.data.data(), f.data.size()), to, 0, sent);
      if (sent == asio::error::would_block) {
        co_await socket->async_send_to(asio::buffer(f.data.data(), f.data.size()), to, kTuple);
      }
    }

    // A datagram held on the relay's path for `delay` before it goes on to its destination.
    asio::awaitable<void> delayed_datagram(std::shared_ptr<udp::socket> socket, udp::endpoint to,
                                           api_types::Bytes data,
                                           std::chrono::milliseconds delay) {
      auto self = shared_from_this();
      asio::steady_timer timer(stream.get_executor(), delay);
      co_await timer.async_wait(kTuple);
      co_await socket->async_send_to(asio::buffer(data), to, kTuple);
    }

    asio::awaitable<void> datagrams_to_client(std::shared_ptr<udp::socket> socket,
                                              std::uint64_t flow, std::uint64_t endpoint) {
      auto self = shared_from_this();
      std::vector<std::uint8_t> buffer(api_types::kMaxDatagram);
      for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, kTuple);
        if (ec) co_return;
        // Every datagram already waiting is carried on this wake: one pass, one write of frames.
        for (std::size_t taken = 0;; ++taken) {
          co_await send(RelayFrame::datagram(RelayFrameType::RelayDatagram, flow, endpoint,
                                             to_socket_address(from.address(), from.port()),
                                             api_types::ByteView(buffer.data(), n)));
          if (taken >= kDatagramsPerWake) break;
          boost::system::error_code more;
          n = socket->receive_from(asio::buffer(buffer), from, 0, more);
          if (more == asio::error::would_block) break;
          if (more) co_return;
        }
      }
    }
  };

  void forget_flow(const Flow& flow) {
    auto it = session_flows.find({flow.group, flow.id});
    if (it != session_flows.end() && it->second.get() == &flow) session_flows.erase(it);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Named, not bound: this compiler mishandles structured bindings of awaited owning values.
      auto accepted = co_await acceptor.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      tcp::socket socket = std::move(std::get<1>(accepted));
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const auto from = socket.remote_endpoint(ignored).port();
      count([from](TestRelayCounters& c) {
        ++c.connections;
        c.client_ports.push_back(from);
      });
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      connections.remove_if([](const auto& weak) { return weak.expired(); });
      connections.push_back(connection);
      asio::co_spawn(io, connection->run(), asio::detached_t{});
    }
  }

  asio::awaitable<void> answer_destination_probe(const std::array<std::uint8_t, 2048>& request,
                                                 const udp::endpoint& from) {
    std::array<std::uint8_t, 12> token{};
    std::copy_n(request.begin() + 44, 12, token.begin());
    std::optional<ProbeAnswer> answer;
    {
      std::lock_guard lock(mutex);
      auto it = destination_probes.find(token);
      if (it != destination_probes.end()) answer = it->second;
    }
    if (!answer) co_return;
    std::array<std::uint8_t, 32> no_tag{};
    auto result = api_types::encode_destination_result(token, answer->value, no_tag);
    const auto tag = v1_data_plane::destination_result_tag(
        std::span<const std::uint8_t, 18>(result.data(), 18), answer->key);
    std::copy(tag.begin(), tag.end(), result.begin() + 18);
    Bytes reply(result.begin(), result.end());
    reply.resize(answer->length, 0);
    co_await probes.async_send_to(asio::buffer(reply), from, kTuple);
  }

  asio::awaitable<void> probe_loop() {
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await probes.async_receive_from(asio::buffer(buffer), from, kTuple);
      if (ec) co_return;
      if (n == 88 && std::equal(buffer.begin(), buffer.begin() + 4, "QVD1")) {
        co_await answer_destination_probe(buffer, from);
        continue;
      }
      auto id = api_types::decode_probe_request(api_types::ByteView(buffer.data(), n));
      if (!id) continue;
      api_types::ProbeReply reply;
      reply.probe_id = *id;
      std::string id_bytes(8, '\0');
      base::store_be<std::uint64_t>(reinterpret_cast<std::uint8_t*>(id_bytes.data()), *id);
      reply.proof = platform::hmac_sha256(ticket_key, id_bytes);
      auto bytes = api_types::encode_probe_reply(reply);
      // The echo goes the way the relay's datagrams go: as far, and as lossy.
      const auto fate = path_fate();
      if (!fate) continue;
      if (fate->count() > 0) {
        asio::co_spawn(io, delayed_echo(Bytes(bytes.begin(), bytes.end()), from, *fate),
                       asio::detached_t{});
        continue;
      }
      co_await probes.async_send_to(asio::buffer(bytes), from, kTuple);
    }
  }

  asio::awaitable<void> delayed_echo(Bytes bytes, udp::endpoint to,
                                     std::chrono::milliseconds delay) {
    asio::steady_timer timer(io, delay);
    co_await timer.async_wait(kTuple);
    co_await probes.async_send_to(asio::buffer(bytes), to, kTuple);
  }
};

api_types::V1SignedTicket sign_relay_ticket(const std::array<std::uint8_t, 32>& ticket_key,
                                            const api_types::V1RouteClaims& claims) {
  const auto tag = platform::hmac_sha256(ticket_key, base::json::write_json(claims));
  return {claims, base::hex_encode(tag)};
}

TestRelay::TestRelay() : state_(std::make_unique<State>()) {
  (void)platform::fill_system_random(state_->ticket_key);
  start();
}

TestRelay::TestRelay(const std::string& ca_certificate_pem, const std::string& ca_key_pem,
                     const std::array<std::uint8_t, 32>& ticket_key)
    : state_(std::make_unique<State>(
          TestCertificateAuthority::from_pem(ca_certificate_pem, ca_key_pem))) {
  state_->ticket_key = ticket_key;
  start();
}

void TestRelay::start() {
  State& s = *state_;
  auto identity = s.ca.issue(kTlsName, {"127.0.0.1"}, {kTlsName});
  s.tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
  s.tls.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::endpoint endpoint(loopback, 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.probes.open(udp::v4());
  s.probes.bind(udp::endpoint(loopback, 0));
  s.udp_port = s.probes.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached_t{});
  asio::co_spawn(s.io, s.probe_loop(), asio::detached_t{});
  // It polls briefly before it blocks, as a relay's loop does: a client's next frame that comes
  // within moments of the last finds it awake.
  s.thread = std::thread([&s] { base::run_polling_first(s.io); });
}

TestRelay::~TestRelay() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t TestRelay::port() const { return state_->port; }
std::uint16_t TestRelay::udp_port() const { return state_->udp_port; }
std::string TestRelay::ingress_address() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}
const std::string& TestRelay::ca_pem() const { return state_->ca.certificate_pem(); }

api_types::Bytes TestRelay::ca_der() const {
  const std::string& pem = state_->ca.certificate_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Bytes der;
  if (cert != nullptr) {
    const int n = i2d_X509(cert, nullptr);
    der.resize(static_cast<std::size_t>(std::max(n, 0)));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
  }
  return der;
}

api_types::V1SignedTicket TestRelay::sign(const api_types::V1RouteClaims& claims) const {
  return sign_relay_ticket(state_->ticket_key, claims);
}

api_types::V1TransportOffer TestRelay::offer(const api_types::V1RouteClaims& claims) const {
  return {sign(claims), ingress_address(), kTlsName, std::nullopt};
}

api_types::Gen2DestinationProbeGrant TestRelay::grant_destination_probe(
    const std::string& exit, const api_types::IpAddress& expected, std::uint16_t value,
    std::size_t answer_length) {
  std::array<std::uint8_t, 88> request{};
  (void)platform::fill_system_random(request);
  std::copy_n("QVD1", 4, request.begin());
  std::array<std::uint8_t, 16> named = expected.octets;
  if (!expected.v6) {
    named = {};
    named[10] = 0xFF;
    named[11] = 0xFF;
    std::copy_n(expected.octets.begin(), 4, named.begin() + 12);
  }
  std::copy(named.begin(), named.end(), request.begin() + 20);
  State::ProbeAnswer answer;
  (void)platform::fill_system_random(answer.key);
  answer.value = value;
  answer.length = answer_length;
  std::array<std::uint8_t, 12> token{};
  std::copy_n(request.begin() + 44, 12, token.begin());
  {
    std::lock_guard lock(state_->mutex);
    state_->destination_probes[token] = answer;
  }
  api_types::Gen2DestinationProbeGrant grant;
  grant.exit = exit;
  grant.endpoint = api_types::SocketAddress::ipv4({127, 0, 0, 1}, state_->udp_port);
  grant.request_hex = base::hex_encode(request);
  grant.reply_key_hex = base::hex_encode(answer.key);
  return grant;
}

void TestRelay::set_path(const TestRelayPath& path) {
  std::lock_guard lock(state_->mutex);
  state_->path = path;
}

void TestRelay::set_knobs(const TestRelayKnobs& knobs) {
  std::lock_guard lock(state_->mutex);
  state_->knobs = knobs;
  state_->steps_reached = {};
}

TestRelayCounters TestRelay::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

void TestRelay::stall_connections_of(const std::string& ticket_session_id) {
  asio::post(state_->io, [&s = *state_, ticket_session_id] {
    for (auto& weak : s.connections) {
      if (auto c = weak.lock(); c && c->ticket_session == ticket_session_id) c->stalled = true;
    }
  });
}

void TestRelay::drop_connections() {
  asio::post(state_->io, [&s = *state_] {
    for (auto& weak : s.connections) {
      if (auto c = weak.lock()) c->close();
    }
  });
}

api_types::V1RouteClaims test_route_claims(std::chrono::seconds lifetime) {
  api_types::V1RouteClaims claims;
  claims.version = 2;
  claims.session_id = "session-1";
  claims.account_id = "account-1";
  claims.device_id = "device-1";
  claims.session_group = "session-group-0001";
  claims.executable_basenames = {"game.exe"};
  claims.matchers_sha256 = std::string(64, 'a');
  claims.game_slug = "test-game";
  claims.logical_route = "eu-west";
  claims.path = {"relay-1"};
  const std::uint64_t now = wall_unix_seconds();
  claims.issued_at = now - 60;
  claims.expires_at = now + static_cast<std::uint64_t>(lifetime.count());
  return claims;
}

}  // namespace quorvan::testing
