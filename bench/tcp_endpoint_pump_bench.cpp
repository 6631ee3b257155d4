// The TCP endpoint stream pump through the test relay on loopback (TLS, stream frames, the
// relay's copy to a local destination) against a plain TLS copy of the same bytes. Prints the
// ratio of the plain copy's time to the pump's (the goal is at least 0.8).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "bench_tls.hpp"
#include "platform/security/tls_identity.hpp"
#include "testing/rigs/gen2_permits.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "testing/fixtures/test_relay_gen2.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace {

namespace asio = boost::asio;
namespace tcp_transport = quorvan::v1_gen2_tcp;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A thread's CPU time in seconds, read from any thread through the clock named here.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
clockid_t this_thread_clock() {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  (void)::pthread_getcpuclockid(::pthread_self(), &clock);
  return clock;
}
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWrite = 16'384;
constexpr std::uint64_t kTotal = 8ull << 20;
const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

quorvan::api_types::SocketAddress loopback(std::uint16_t port) {
  return quorvan::api_types::SocketAddress::ipv4({127, 0, 0, 1}, port);
}

// Reads `total` bytes and answers one byte.
template <class Stream>
asio::awaitable<void> sink(Stream& stream, std::uint64_t total) {
  std::vector<char> buffer(65536);
  std::uint64_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    got += n;
  }
  co_await asio::async_write(stream, asio::buffer("k", 1), kTuple);
}

// Writes `total` bytes and waits for the one-byte answer; the seconds it took.
template <class Stream>
asio::awaitable<double> source(Stream& stream, std::uint64_t total) {
  const std::vector<char> chunk(kWrite, 0x42);
  const auto started = Clock::now();
  for (std::uint64_t sent = 0; sent < total; sent += kWrite) {
    co_await asio::async_write(stream, asio::buffer(chunk), kTuple);
  }
  char done = 0;
  co_await asio::async_read(stream, asio::buffer(&done, 1), kTuple);
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

struct PumpRig {
  quorvan::testing::TestRelayGen2 relay;
  quorvan::testing::PermitSigner signer;
  quorvan::testing::TestCertificateAuthority service_ca{"Bench Service CA"};
  tcp_transport::RelayCredentials credentials;
  std::shared_ptr<quorvan::v1_data_plane::TicketClock> clock =
      std::make_shared<quorvan::v1_data_plane::TicketClock>();
  bool ready = false;
  // Of the pump's thread in the last run while the game's bytes were carried (the opening and
  // its handshake excluded, as they are from the time).
  double pump_cpu_seconds = 0;

  PumpRig() {
    const auto service = service_ca.issue("route service", {}, {"service.quorvan.test"});
    auto chain = quorvan::platform::read_pem_certificates(service.certificate_pem);
    if (!chain) return;
    auto built = tcp_transport::build_relay_credentials({relay.ca_der()}, *chain,
                                                        service.private_key_pem,
                                                        signer.public_key());
    if (!built) return;
    credentials = std::move(built).value();
    ready = true;
  }

  std::vector<std::uint8_t> permit() const {
    auto fields = quorvan::testing::good_permit_fields(8000);
    fields.service_certificate = credentials.service_certificate;
    const auto pin = relay.certificate_der();
    fields.exit_certificate = tcp_transport::sha256_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
    return signer.sign(fields);
  }

  // One endpoint carrying `total` bytes from the game to a destination behind the relay. The
  // game, the pump, the relay and the destination each run on their own thread, as they would
  // in their own processes: the game's writes and the destination's reads are not charged to
  // the pump's thread.
  double run(std::uint64_t total) {
    pump_cpu_seconds = 0;
    const clockid_t pump_clock = this_thread_clock();  // io runs on this thread
    asio::io_context io(1);
    asio::io_context game_io(1);
    asio::io_context destination_io(1);
    auto game_work = asio::make_work_guard(game_io);
    tcp::acceptor listener(io, tcp::endpoint(kLoopback, 0));
    tcp::acceptor destination(destination_io, tcp::endpoint(kLoopback, 0));
    tcp::socket game(game_io);
    game.connect(listener.local_endpoint());
    game.set_option(tcp::no_delay(true));
    tcp::socket accepted = listener.accept();
    tcp::socket prepared(io);
    prepared.open(tcp::v4());
    auto bytes = permit();
    relay.register_endpoint(bytes, loopback(destination.local_endpoint().port()));
    quorvan::base::StopFlag::Sender socket_stop(false);
    quorvan::base::StopFlag::Sender native_stop(false);
    quorvan::base::StopFlag::Sender pump_stop(false);
    tcp_transport::EndpointOpening opening{std::move(accepted),
                                           std::move(prepared),
                                           std::nullopt,
                                           std::move(bytes),
                                           loopback(relay.port()),
                                           quorvan::testing::TestRelayGen2::kTlsName,
                                           socket_stop.subscribe(),
                                           native_stop.subscribe(),
                                           {}};
    asio::co_spawn(destination_io, [&]() -> asio::awaitable<void> {
      auto [ec, far] = co_await destination.async_accept(kTuple);
      if (!ec) co_await sink(far, total);
    }, asio::detached);
    double seconds = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto opened = co_await tcp_transport::open_relayed_endpoint(std::move(opening), credentials,
                                                                  clock);
      if (!opened) {
        game_work.reset();
        asio::post(destination_io, [&] { destination.close(); });
        co_return;
      }
      auto endpoint = std::make_shared<tcp_transport::RelayedEndpoint>(std::move(opened).value());
      asio::co_spawn(game_io, [&]() -> asio::awaitable<void> {
        const double cpu_before = cpu_seconds(pump_clock);
        seconds = co_await source(game, total);
        pump_cpu_seconds = cpu_seconds(pump_clock) - cpu_before;
        pump_stop.send(true);
        game_work.reset();
      }, asio::detached);
      co_await tcp_transport::carry_relayed_endpoint(*endpoint, pump_stop.subscribe(),
                                                     std::nullopt);
    }, asio::detached);
    std::thread game_thread([&] { game_io.run(); });
    std::thread destination_thread([&] { destination_io.run(); });
    io.run();
    game_thread.join();
    destination_thread.join();
    return seconds;
  }
};

// The same bytes over one TLS 1.3 connection.
struct PlainTls {
  BenchTls contexts;
  asio::ssl::context& server = contexts.server;
  asio::ssl::context& client = contexts.client;
  double client_cpu_seconds = 0;  // of the client's thread in the last transfer

  // The two ends on their own threads, like the game and the destination above.
  double run(std::uint64_t total) {
    asio::io_context io(1);
    asio::io_context server_io(1);
    tcp::acceptor acceptor(server_io, tcp::endpoint(kLoopback, 0));
    asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), server);
      auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (!handshake) co_await sink(stream, total);
    }, asio::detached);
    double seconds = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::ssl::stream<tcp::socket> stream(io, client);
      co_await stream.next_layer().async_connect(acceptor.local_endpoint(), kTuple);
      stream.next_layer().set_option(tcp::no_delay(true));
      auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (!handshake) {
        const double cpu_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        seconds = co_await source(stream, total);
        client_cpu_seconds = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
      }
    }, asio::detached);
    std::thread server_thread([&] { server_io.run(); });
    io.run();
    server_thread.join();
    return seconds;
  }
};

void BM_TcpEndpointPumpVsPlainTls(benchmark::State& state) {
  static PumpRig pump;
  static PlainTls plain;
  if (!pump.ready) {
    state.SkipWithError("relay credentials failed");
    return;
  }
  double pump_seconds = 0;
  double plain_seconds = 0;
  double pump_cpu = 0;
  double plain_cpu = 0;
  for (auto _ : state) {
    const double a = pump.run(kTotal);
    pump_cpu += pump.pump_cpu_seconds;
    const double b = plain.run(kTotal);
    plain_cpu += plain.client_cpu_seconds;
    if (a <= 0 || b <= 0) {
      state.SkipWithError("a transfer failed");
      return;
    }
    pump_seconds += a;
    plain_seconds += b;
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kTotal >> 20);
  state.counters["pump_MiBps"] = n * mib / pump_seconds;
  state.counters["plain_tls_MiBps"] = n * mib / plain_seconds;
  state.counters["ratio"] = plain_seconds / pump_seconds;
  // How busy the pump's thread was while carrying (near 1: the pump, not the relay, sets the
  // pace).
  state.counters["pump_thread_busy"] = pump_cpu / pump_seconds;
  // CPU per MiB carried of the pump's thread and of the plain copy's sending thread, the stage
  // the pump stands in for: what each costs, which the shared machine's load moves far less
  // than the rates.
  state.counters["pump_cpu_ms_per_MiB"] = pump_cpu * 1e3 / (n * mib);
  state.counters["plain_cpu_ms_per_MiB"] = plain_cpu * 1e3 / (n * mib);
}
BENCHMARK(BM_TcpEndpointPumpVsPlainTls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
