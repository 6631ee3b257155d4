#include "testing/test_relay_gen2.hpp"
#include "api_types/asio_address.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/big_endian.hpp"
#include "platform/crypto.hpp"
#include "platform/system_random.hpp"
#include "testing/test_ca.hpp"
#include "tls_input.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::testing {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using TlsStream = asio::ssl::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kWindow = 524'288;
constexpr std::size_t kBody = 16'384;
// A body the service sends while it has more to send: the largest that fits one TLS record with
// its header.
constexpr std::size_t kFullBody = kBody - 16;

std::string pem_to_der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string der;
  if (cert != nullptr) {
    const int n = i2d_X509(cert, nullptr);
    der.resize(static_cast<std::size_t>(std::max(n, 0)));
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    X509_free(cert);
  }
  return der;
}

Bytes frame(std::uint8_t kind, std::uint64_t offset, std::span<const std::uint8_t> body) {
  Bytes out(16 + body.size());
  out[0] = 'G';
  out[1] = '2';
  out[2] = 'S';
  out[3] = '1';
  out[4] = kind;
  base::store_be<std::uint16_t>(out.data() + 6, static_cast<std::uint16_t>(body.size()));
  base::store_be<std::uint64_t>(out.data() + 8, offset);
  std::copy(body.begin(), body.end(), out.begin() + 16);
  return out;
}

struct Registered {
  Bytes permit;
  api_types::SocketAddress destination;
};

// The loopback destination of a permit signed with `key`, or none.
std::optional<api_types::SocketAddress> signed_destination(
    const Bytes& sent, const std::array<std::uint8_t, 32>& key) {
  auto permit = v1_gen2_tcp::check_relay_permit_shape(sent);
  const v1_gen2_tcp::PermitVerifier verifier(key);
  const std::span<const std::uint8_t> bytes(sent);
  if (!v1_gen2_tcp::verify_permit_signature(verifier, v1_gen2_tcp::permit_context(),
                                            bytes.first(v1_gen2_tcp::kPermitSignedBytes),
                                            bytes.subspan(v1_gen2_tcp::kPermitSignedBytes))) {
    return std::nullopt;
  }
  const auto& endpoint = permit->endpoint;
  const auto& a = endpoint.destination_address;
  auto destination =
      endpoint.family == 6
          ? api_types::SocketAddress::ipv6(a, endpoint.destination_port)
          : api_types::SocketAddress::ipv4({a[0], a[1], a[2], a[3]}, endpoint.destination_port);
  if (!api_types::to_asio_address(destination.ip).is_loopback()) return std::nullopt;
  return destination;
}

// A wake-up owed to a task of the connection's strand: one at most, no timer.
using Wake = asio::experimental::channel<void(boost::system::error_code)>;

// One endpoint's connection: both directions and one writer, all on the connection's strand.
struct Carried : std::enable_shared_from_this<Carried> {
  Carried(std::unique_ptr<TlsStream> stream, TlsRecordInput in, tcp::socket dest)
      : tls(std::move(stream)), service(*tls), input(std::move(in)), destination(std::move(dest)),
        wake_writer(destination.get_executor(), 1), wake_window(destination.get_executor(), 1) {}
  std::unique_ptr<TlsStream> tls;
  TlsStream& service;
  TlsRecordInput input;
  tcp::socket destination;
  std::deque<Bytes> outgoing;
  Wake wake_writer;
  Wake wake_window;
  bool closing = false;
  std::uint64_t expected_up = 0;  // next offset from the service
  std::uint64_t acked_up = 0;     // last acknowledgement sent for it
  bool last_body_full = false;    // the last DATA frame taken carried a full body
  // DATA bodies taken and not yet written to the destination: the bodies of frames that arrive
  // together go out in one write. Bodies are read straight into it, behind the first
  // `pending_up_size` bytes.
  Bytes pending_up;
  std::size_t pending_up_size = 0;
  std::uint64_t sent_down = 0;    // offset of the next byte to the service
  std::uint64_t acked_down = 0;

  void send(Bytes bytes) {
    outgoing.push_back(std::move(bytes));
    (void)wake_writer.try_send(boost::system::error_code{});
  }
  void close(bool reset) {
    if (closing) return;
    closing = true;
    boost::system::error_code ignored;
    if (reset) service.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    service.lowest_layer().close(ignored);
    destination.close(ignored);
    wake_writer.close();
    wake_window.close();
  }
};

}  // namespace

struct TestRelayGen2::State {
  explicit State(TestCertificateAuthority authority) : ca(std::move(authority)) {}
  TestCertificateAuthority ca;
  std::optional<std::array<std::uint8_t, 32>> permit_key;  // signed permits are admitted
  std::string certificate_der;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::deque<Registered> registered;
  TestRelayGen2Knobs knobs;
  TestRelayGen2Counters counters;

  template <class F>
  void count(F change) {
    std::lock_guard lock(mutex);
    change(counters);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const auto from = socket.remote_endpoint(ignored).port();
      count([from](auto& c) {
        ++c.connections;
        c.client_ports.push_back(from);
      });
      asio::co_spawn(asio::make_strand(io), serve(std::move(socket)), asio::detached);
    }
  }

  // Whether the knobs abort a connection at `step`; counted when they do.
  bool aborts_at(Gen2Step step) {
    std::lock_guard lock(mutex);
    if (step == Gen2Step::none || knobs.reset_at != step) return false;
    ++counters.aborted;
    return true;
  }
  static void abort(TlsStream& stream) {
    boost::system::error_code ignored;
    stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.lowest_layer().close(ignored);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_unique<TlsStream>(std::move(socket), tls);
    if (aborts_at(Gen2Step::handshake)) {
      abort(*stream);
      co_return;
    }
    auto [handshake] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshake) co_return;
    std::array<std::uint8_t, 8> open{};
    auto [read_error, n] = co_await asio::async_read(*stream, asio::buffer(open), kTuple);
    const std::array<std::uint8_t, 8> expected = {'Q', 'V', '2', 'B', 1, 1, 0, 0};
    if (read_error || open != expected) co_return;
    TestRelayGen2Knobs now;
    {
      std::lock_guard lock(mutex);
      now = knobs;
    }
    // The 640-byte permit follows the open message; only a registered endpoint's is admitted,
    // and it takes that registration (one an earlier, failed connection never reached stays).
    Bytes sent(640);
    auto [permit_error, permit_read] = co_await asio::async_read(*stream, asio::buffer(sent), kTuple);
    if (permit_error) co_return;
    std::optional<Registered> endpoint;
    {
      std::lock_guard lock(mutex);
      const auto it = std::find_if(registered.begin(), registered.end(),
                                   [&](const Registered& r) { return r.permit == sent; });
      if (it != registered.end()) {
        endpoint = std::move(*it);
        registered.erase(it);
      }
    }
    if (!endpoint) {
      if (!permit_key) co_return;
      auto destination = signed_destination(sent, *permit_key);
      if (!destination) co_return;
      endpoint = Registered{sent, *destination};
    }
    if (aborts_at(Gen2Step::open)) {
      abort(*stream);
      co_return;
    }
    const auto address = api_types::to_asio_address(endpoint->destination.ip);
    if (!address.is_loopback()) co_return;
    tcp::socket dest(executor);
    auto [connect_error] = co_await dest.async_connect(
        tcp::endpoint(address, endpoint->destination.port), kTuple);
    if (connect_error) co_return;
    // Each DATA body is written on its own: it must not wait behind Nagle's rule for the
    // destination's acknowledgement of the one before.
    boost::system::error_code no_delay_ignored;
    dest.set_option(tcp::no_delay(true), no_delay_ignored);
    count([](auto& c) { ++c.opens; });

    const auto& permit = endpoint->permit;
    Bytes receipt(144);
    const auto digest = platform::sha256(std::span<const std::uint8_t>(permit.data(), 448));
    std::copy(digest.begin(), digest.end(), receipt.begin());
    std::copy_n(permit.begin() + 344, 16, receipt.begin() + 32);
    std::copy_n(permit.begin() + 360, 16, receipt.begin() + 48);
    std::copy_n(permit.begin() + 360, 16, receipt.begin() + 64);
    std::copy_n(permit.begin() + 512, 16, receipt.begin() + 80);
    std::array<std::uint8_t, 16> nonce{};
    (void)platform::fill_system_random(nonce);
    nonce[0] |= 1;
    std::copy(nonce.begin(), nonce.end(), receipt.begin() + 96);
    std::copy_n(permit.begin() + 448, 32, receipt.begin() + 112);
    if (now.cut_receipt) {
      co_await asio::async_write(*stream, asio::buffer(receipt.data(), receipt.size() - 1), kTuple);
      co_await stream->async_shutdown(kTuple);
      co_return;
    }
    if (now.hold_receipt) {
      if (now.on_hold) now.on_hold();
      std::uint8_t byte = 0;
      (void)co_await stream->async_read_some(asio::buffer(&byte, 1), kTuple);
      co_return;
    }
    if (aborts_at(Gen2Step::receipt)) {
      abort(*stream);
      co_return;
    }
    TlsRecordInput input(16 + kBody);  // a frame header and the largest body
    if (!input.take_over(*stream)) co_return;
    auto [write_error, written] = co_await asio::async_write(*stream, asio::buffer(receipt), kTuple);
    if (write_error) co_return;

    auto carried = std::make_shared<Carried>(std::move(stream), std::move(input), std::move(dest));
    asio::co_spawn(executor, writer(carried), asio::detached);
    asio::co_spawn(executor, downstream(carried), asio::detached);
    co_await upstream(carried);
  }

  asio::awaitable<void> writer(std::shared_ptr<Carried> c) {
    while (!c->closing) {
      if (c->outgoing.empty()) {
        co_await c->wake_writer.async_receive(kTuple);
        continue;
      }
      Bytes next = std::move(c->outgoing.front());
      c->outgoing.pop_front();
      auto [ec, n] = co_await asio::async_write(c->service, asio::buffer(next), kTuple);
      if (ec) {
        c->close(false);
        co_return;
      }
    }
  }

  // Destination to service: DATA within the window, then one FIN; a reset resets the service.
  asio::awaitable<void> downstream(std::shared_ptr<Carried> c) {
    std::vector<std::uint8_t> buffer(kBody);
    while (!c->closing) {
      if (c->sent_down - c->acked_down >= kWindow) {
        co_await c->wake_window.async_receive(kTuple);
        continue;
      }
      const auto room = std::min<std::uint64_t>(kBody, kWindow - (c->sent_down - c->acked_down));
      auto [ec, n] = co_await c->destination.async_read_some(
          asio::buffer(buffer.data(), static_cast<std::size_t>(room)), kTuple);
      if (c->closing) co_return;
      if (ec == asio::error::eof) {
        c->send(frame(3, c->sent_down, {}));
        co_return;
      }
      if (ec) {
        count([](auto& k) { ++k.resets; });
        c->close(true);
        co_return;
      }
      c->send(frame(1, c->sent_down, std::span<const std::uint8_t>(buffer.data(), n)));
      c->sent_down += n;
      count([carried = n](auto& k) { k.data_bytes_down += carried; });
    }
  }

  // Writes the DATA bodies taken so far to the destination; false when that failed (the service
  // is reset).
  asio::awaitable<bool> flush_up(std::shared_ptr<Carried> c) {
    if (c->pending_up_size == 0) co_return true;
    auto [dest_error, w] = co_await asio::async_write(
        c->destination, asio::buffer(c->pending_up.data(), c->pending_up_size), kTuple);
    if (dest_error) {
      count([](auto& k) { ++k.resets; });
      c->close(true);
      co_return false;
    }
    count([written = w](auto& k) { k.data_bytes_up += written; });
    c->pending_up_size = 0;
    co_return true;
  }

  // Acknowledges the service's stream up to `value`; false when the knobs abort the connection
  // there instead.
  bool acknowledge(const std::shared_ptr<Carried>& c, std::uint64_t value) {
    if (aborts_at(Gen2Step::ack)) {
      c->close(true);
      return false;
    }
    c->acked_up = value;
    c->send(frame(2, value, {}));
    return true;
  }

  // Service to destination, with the acknowledgements and renewal answers. The service's
  // records come off the socket many at a time (see `TlsRecordInput`) and every whole frame they
  // hold is taken from the input before the next read; a frame read in part waits there for the
  // rest.
  asio::awaitable<void> upstream(std::shared_ptr<Carried> c) {
    constexpr std::size_t kFlushUp = 4 * kBody;
    // Room for one more body behind what may wait: the flush below leaves less than kFlushUp.
    c->pending_up.resize(kFlushUp + kBody);
    TlsRecordInput& in = c->input;
    while (!c->closing) {
      const std::size_t have = in.held();
      // A frame in the input, whole or in part, is more of the service's waiting.
      const bool waiting = have > 0 || more_input_waiting(c->service);
      // What was taken goes to the destination once nothing more is waiting (or enough of it is
      // gathered), and always before it is acknowledged.
      if (!waiting || c->pending_up_size >= kFlushUp) {
        if (!co_await flush_up(c)) co_return;
      }
      // What was written is acknowledged before the next wait for input; one acknowledgement
      // covers every frame that was already waiting (up to a quarter of the window). While full
      // DATA bodies keep coming the service is still sending, so the acknowledgement waits for
      // an eighth of the window: a busy stream costs the service one ACK per few frames even
      // when the relay keeps up with it. A short body, the usual end of a burst, is
      // acknowledged as soon as the input is drained.
      const std::uint64_t unacked_up = c->expected_up - c->acked_up;
      if (unacked_up > 0 &&
          ((!waiting && (!c->last_body_full || unacked_up >= kWindow / 8)) ||
           unacked_up >= kWindow / 4)) {
        if (!co_await flush_up(c)) co_return;
        if (!acknowledge(c, c->expected_up)) co_return;
      }
      if (have < 16) {
        if (!co_await in.read_more(c->service)) break;
        continue;
      }
      const std::uint8_t* header = in.front();
      if (!std::equal(header, header + 4, "G2S1") || header[5] != 0) break;
      const auto kind = header[4];
      const auto length = base::load_be<std::uint16_t>(header + 6);
      const auto offset = base::load_be<std::uint64_t>(header + 8);
      if (length > kBody) break;
      if (have < 16 + std::size_t{length}) {
        if (!co_await in.read_more(c->service)) break;
        continue;
      }
      const std::span<const std::uint8_t> payload(header + 16, length);
      in.consume(16 + std::size_t{length});  // the bytes stay in place until the next read
      if ((kind == 1 && aborts_at(Gen2Step::data)) || (kind == 3 && aborts_at(Gen2Step::fin))) {
        c->close(true);
        co_return;
      }
      if (kind == 1) {
        if (offset + length <= c->expected_up) {
          if (!co_await flush_up(c)) co_return;
          if (!acknowledge(c, c->expected_up)) co_return;
          continue;
        }
        if (offset != c->expected_up) break;  // a gap
        std::copy(payload.begin(), payload.end(), c->pending_up.begin() +
                  static_cast<std::ptrdiff_t>(c->pending_up_size));
        c->pending_up_size += length;
        c->expected_up += length;
        c->last_body_full = length >= kFullBody;

      } else if (kind == 2) {
        c->acked_down = std::min<std::uint64_t>(offset, c->sent_down);
        (void)c->wake_window.try_send(boost::system::error_code{});
      } else if (kind == 3) {
        if (offset != c->expected_up) break;
        if (!co_await flush_up(c)) co_return;
        boost::system::error_code ignored;
        c->destination.shutdown(tcp::socket::shutdown_send, ignored);
        count([](auto& k) { ++k.fins_received; });
        if (!acknowledge(c, offset + 1)) co_return;
      } else if (kind == 4 && length == 640 && offset == 0) {
        TestRelayGen2Knobs now;
        {
          std::lock_guard lock(mutex);
          now = knobs;
        }
        if (aborts_at(Gen2Step::renewal)) {
          c->close(true);
          co_return;
        }
        if (now.ignore_renewals) continue;
        auto digest = platform::sha256(payload);
        if (now.corrupt_renewal_ack) digest[0] ^= 1;
        c->send(frame(5, 0, digest));
        count([](auto& k) { ++k.renewals_acknowledged; });
      } else {
        break;
      }
    }
    // What was taken before the end still reaches the destination.
    if (!c->closing) (void)co_await flush_up(c);
    c->close(false);
  }
};

TestRelayGen2::TestRelayGen2()
    : state_(std::make_unique<State>(TestCertificateAuthority("Quorvan Test Relay CA"))) {
  start();
}

TestRelayGen2::TestRelayGen2(const std::string& ca_certificate_pem, const std::string& ca_key_pem,
                             const std::array<std::uint8_t, 32>& permit_key)
    : state_(std::make_unique<State>(
          TestCertificateAuthority::from_pem(ca_certificate_pem, ca_key_pem))) {
  state_->permit_key = permit_key;
  start();
}

void TestRelayGen2::start() {
  State& s = *state_;
  auto identity = s.ca.issue(kTlsName, {"127.0.0.1"}, {kTlsName});
  s.certificate_der = pem_to_der(identity.certificate_pem);
  s.tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
  s.tls.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

TestRelayGen2::~TestRelayGen2() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t TestRelayGen2::port() const { return state_->port; }
const std::string& TestRelayGen2::ca_pem() const { return state_->ca.certificate_pem(); }
std::string TestRelayGen2::ca_der() const { return pem_to_der(state_->ca.certificate_pem()); }
std::string TestRelayGen2::certificate_der() const { return state_->certificate_der; }

void TestRelayGen2::register_endpoint(const std::vector<std::uint8_t>& permit,
                                      const api_types::SocketAddress& destination) {
  std::lock_guard lock(state_->mutex);
  state_->registered.push_back(Registered{permit, destination});
}

void TestRelayGen2::set_knobs(const TestRelayGen2Knobs& knobs) {
  std::lock_guard lock(state_->mutex);
  state_->knobs = knobs;
}

TestRelayGen2Counters TestRelayGen2::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

}  // namespace quorvan::testing
