// One relay path through the test relay on loopback, against the same work without the relay:
// the stream pump (16 KiB writes) against a plain TLS 1.3 copy, one relay hop's added round-trip
// latency against plain loopback TCP, and datagrams carried per second. Each prints its ratio.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "testing/test_ca.hpp"
#include "testing/test_relay.hpp"
#include "v1_data_plane/relay_connection.hpp"

namespace {

namespace asio = boost::asio;
namespace dp = quorvan::v1_data_plane;
namespace at = quorvan::api_types;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kWindow = 524'288;
constexpr std::size_t kWrite = 16'384;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A relay path with its two tasks, plus local destinations, on one runtime thread.
struct Rig {
  quorvan::testing::TestRelay relay;
  dp::TicketClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<dp::SessionCommandChannel> events =
      std::make_shared<dp::SessionCommandChannel>(strand, 512);
  std::shared_ptr<dp::FrameQueue> queue =
      std::make_shared<dp::FrameQueue>(strand, dp::kPathWriterQueueDepth);
  tcp::acceptor sink{io, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor echo{io, tcp::endpoint(kLoopback, 0)};
  udp::socket udp_echo{io, udp::endpoint(kLoopback, 0)};
  std::uint64_t next_flow = 1;
  bool connected = false;

  Rig() {
    asio::co_spawn(io, sink_loop(), asio::detached);
    asio::co_spawn(io, echo_loop(), asio::detached);
    asio::co_spawn(io, udp_echo_loop(), asio::detached);
    connected = on_strand(start());
  }
  ~Rig() {
    queue->close();
    events->close();
    guard.reset();
    io.stop();
    thread.join();
  }

  template <class T>
  T on_strand(asio::awaitable<T> task) {
    return asio::co_spawn(strand, std::move(task), asio::use_future).get();
  }

  asio::awaitable<bool> start() {
    std::vector<at::Bytes> roots;
    roots.push_back(relay.ca_der());
    auto connection = co_await dp::connect_relay_with_ticket(
        relay.offer(quorvan::testing::test_route_claims()), dp::SystemRouting{}, clock,
        std::move(roots));
    if (!connection) co_return false;
    dp::PathLink link{1, std::shared_ptr<dp::RelayConnection>(std::move(*connection)), events};
    asio::co_spawn(strand, dp::read_relay_frames(link), asio::detached);
    asio::co_spawn(strand, dp::write_relay_frames(link, queue), asio::detached);
    co_return true;
  }

  asio::awaitable<void> send(const at::RelayFrame& frame) {
    at::Bytes bytes = at::encode_relay_frame(frame).value();
    co_await queue->async_send({}, std::move(bytes), kTuple);
  }
  // The next frame from the relay (none when the path closed).
  asio::awaitable<std::optional<at::Bytes>> next() {
    auto received = co_await events->async_receive(kTuple);
    std::optional<at::Bytes> out;
    if (!std::get<0>(received)) {
      if (auto* frame = std::get_if<dp::PathFrame>(&std::get<1>(received))) {
        out = std::move(frame->frame);
      }
    }
    co_return out;
  }

  asio::awaitable<void> sink_loop() {
    for (;;) {
      auto accepted = co_await sink.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io, drain(std::move(std::get<1>(accepted))), asio::detached);
    }
  }
  static asio::awaitable<void> drain(tcp::socket socket) {
    std::vector<char> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
    }
  }
  asio::awaitable<void> echo_loop() {
    for (;;) {
      auto accepted = co_await echo.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io, echo_back(std::move(std::get<1>(accepted))), asio::detached);
    }
  }
  static asio::awaitable<void> echo_back(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  asio::awaitable<void> udp_echo_loop() {
    std::array<char, 2048> buffer{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_echo.async_receive_from(asio::buffer(buffer), from, kTuple);
      if (ec) co_return;
      co_await udp_echo.async_send_to(asio::buffer(buffer.data(), n), from, kTuple);
    }
  }

  at::SocketAddress address_of(std::uint16_t port) const {
    return at::SocketAddress::ipv4({127, 0, 0, 1}, port);
  }

  // Moves `total` bytes to the sink as stream data within the window; seconds taken.
  asio::awaitable<double> pump(std::uint64_t total) {
    const std::uint64_t flow = next_flow++;
    const std::vector<std::uint8_t> chunk(kWrite, 0x42);
    const auto started = Clock::now();
    co_await send(at::RelayFrame::open(flow, address_of(sink.local_endpoint().port())));
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    while (acked < total) {
      while (sent < total && sent - acked < kWindow) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWrite, total - sent));
        co_await send(at::RelayFrame::stream_data(flow, sent, at::ByteView(chunk.data(), n)));
        sent += n;
      }
      auto frame = co_await next();
      if (!frame) co_return 0.0;
      auto decoded = at::decode_relay_frame(*frame);
      if (decoded && decoded->type == at::RelayFrameType::Ack && decoded->flow_id == flow) {
        acked = std::max(acked, decoded->offset);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    co_await send(at::RelayFrame::reset(flow, 0));
    co_return seconds;
  }

  // Round trips of one byte through the relay to the echo destination, in microseconds.
  asio::awaitable<std::vector<double>> relay_round_trips(int samples) {
    const std::uint64_t flow = next_flow++;
    co_await send(at::RelayFrame::open(flow, address_of(echo.local_endpoint().port())));
    std::vector<double> out;
    const std::uint8_t byte = 7;
    std::uint64_t offset = 0;
    for (int i = 0; i < samples; ++i) {
      const auto started = Clock::now();
      co_await send(at::RelayFrame::stream_data(flow, offset, at::ByteView(&byte, 1)));
      for (;;) {
        auto frame = co_await next();
        if (!frame) co_return out;
        auto decoded = at::decode_relay_frame(*frame);
        if (decoded && decoded->type == at::RelayFrameType::StreamData) break;
      }
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
      ++offset;
      co_await send(at::RelayFrame::ack(flow, offset));
    }
    co_await send(at::RelayFrame::reset(flow, 0));
    co_return out;
  }

  asio::awaitable<std::vector<double>> plain_round_trips(int samples) {
    tcp::socket socket(io);
    co_await socket.async_connect(echo.local_endpoint(), kTuple);
    socket.set_option(tcp::no_delay(true));
    std::vector<double> out;
    char byte = 7;
    for (int i = 0; i < samples; ++i) {
      const auto started = Clock::now();
      co_await asio::async_write(socket, asio::buffer(&byte, 1), kTuple);
      co_await asio::async_read(socket, asio::buffer(&byte, 1), kTuple);
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    co_return out;
  }

  // Datagrams to the UDP echo and back through the relay, `depth` in flight; seconds taken.
  asio::awaitable<double> datagrams(int count, int depth) {
    const std::uint64_t flow = next_flow++;
    const std::array<std::uint8_t, 64> payload{};
    const auto to = address_of(udp_echo.local_endpoint().port());
    const auto started = Clock::now();
    int sent = 0;
    int received = 0;
    while (received < count) {
      while (sent < count && sent - received < depth) {
        co_await send(at::RelayFrame::datagram(at::RelayFrameType::ClientDatagram, flow, 1, to,
                                               payload));
        ++sent;
      }
      auto frame = co_await next();
      if (!frame) co_return 0.0;
      auto decoded = at::decode_relay_frame(*frame);
      if (decoded && decoded->type == at::RelayFrameType::RelayDatagram) ++received;
    }
    co_return std::chrono::duration<double>(Clock::now() - started).count();
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// A TLS 1.3 server that reads `total` bytes and answers one byte; the plain copy's far end.
struct PlainTls {
  quorvan::testing::TestCertificateAuthority ca{"Bench CA"};
  asio::io_context io;
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
  tcp::acceptor acceptor{io, tcp::endpoint(kLoopback, 0)};

  PlainTls() {
    auto identity = ca.issue("127.0.0.1", {"127.0.0.1"}, {});
    server.use_certificate_chain(asio::buffer(identity.certificate_pem));
    server.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(server.native_handle(), TLS1_3_VERSION);
    client.add_certificate_authority(asio::buffer(ca.certificate_pem()));
    client.set_verify_mode(asio::ssl::verify_peer);
  }

  asio::awaitable<void> serve(std::uint64_t total) {
    auto accepted = co_await acceptor.async_accept(kTuple);
    asio::ssl::stream<tcp::socket> stream(std::move(std::get<1>(accepted)), server);
    co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    std::vector<char> buffer(65536);
    std::uint64_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      got += n;
    }
    co_await asio::async_write(stream, asio::buffer("k", 1), kTuple);
  }

  asio::awaitable<double> copy(std::uint64_t total) {
    asio::ssl::stream<tcp::socket> stream(io, client);
    co_await stream.next_layer().async_connect(acceptor.local_endpoint(), kTuple);
    stream.next_layer().set_option(tcp::no_delay(true));
    co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    const std::vector<char> chunk(kWrite, 0x42);
    const auto started = Clock::now();
    for (std::uint64_t sent = 0; sent < total; sent += kWrite) {
      co_await asio::async_write(stream, asio::buffer(chunk), kTuple);
    }
    char done = 0;
    co_await asio::async_read(stream, asio::buffer(&done, 1), kTuple);
    co_return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double run(std::uint64_t total) {
    asio::co_spawn(io, serve(total), asio::detached);
    auto result = asio::co_spawn(io, copy(total), asio::use_future);
    io.run();
    io.restart();
    return result.get();
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_StreamPumpVsPlainTls(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  PlainTls plain;
  const std::uint64_t total = 8ull << 20;
  double relay_seconds = 0;
  double plain_seconds = 0;
  for (auto _ : state) {
    relay_seconds += r.on_strand(r.pump(total));
    plain_seconds += plain.run(total);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_MiBps"] = n * 8 / relay_seconds;
  state.counters["plain_tls_MiBps"] = n * 8 / plain_seconds;
  state.counters["ratio"] = plain_seconds / relay_seconds;
}
BENCHMARK(BM_StreamPumpVsPlainTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayHopAddedLatency(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  std::vector<double> relay;
  std::vector<double> plain;
  for (auto _ : state) {
    auto a = r.on_strand(r.relay_round_trips(500));
    auto b = r.on_strand(r.plain_round_trips(500));
    relay.insert(relay.end(), a.begin(), a.end());
    plain.insert(plain.end(), b.begin(), b.end());
  }
  const double relay_median = percentile(relay, 0.5);
  const double plain_median = percentile(plain, 0.5);
  state.counters["added_median_us"] = relay_median - plain_median;
  state.counters["added_p99_us"] = percentile(relay, 0.99) - percentile(plain, 0.99);
  state.counters["ratio"] = relay_median / plain_median;
}
BENCHMARK(BM_RelayHopAddedLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayDatagramsPerSecond(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  constexpr int kCount = 5'000;
  double seconds = 0;
  for (auto _ : state) seconds += r.on_strand(r.datagrams(kCount, 64));
  const double rate = static_cast<double>(state.iterations()) * kCount / seconds;
  state.counters["datagrams_per_s"] = rate;
  state.counters["ratio"] = rate / 150'000.0;  // against the goal
}
BENCHMARK(BM_RelayDatagramsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
