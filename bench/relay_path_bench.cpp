// A relay session through the test relay on loopback, against the same work without the relay:
// the stream pump (the game's 16 KiB writes to a destination) against a plain TLS 1.3 copy, one
// relay hop's added round-trip latency against plain loopback TCP, and datagrams carried per
// second. Each prints its ratio.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <pthread.h>
#include <time.h>
#include <string>
#include <string_view>
#include <thread>

#include "testing/test_ca.hpp"
#include "testing/test_relay.hpp"
#include "base/async_wait.hpp"
#include "v1_data_plane/relay_session.hpp"

namespace {

namespace asio = boost::asio;
namespace dp = quorvan::v1_data_plane;
namespace at = quorvan::api_types;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWrite = 16'384;
constexpr int kRuntimeThreads = 1;
// How long the datagram run waits with nothing coming back before it counts a datagram lost.
constexpr auto kDatagramSilence = std::chrono::seconds(5);

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// CPU seconds the calling thread has used so far.
double this_thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One bulk transfer: its wall-clock seconds and the sending thread's CPU seconds within them.
struct Transfer {
  double seconds = 0;
  double cpu = 0;
};

// A relay session with one path through the test relay on one runtime thread; the game's side of
// each flow is a loopback TCP connection the bench opens on that thread, and the pump's bulk
// writes and the round trips run on a thread of their own as the game's process would: the
// game's system calls are not the session's work (the endpoint bench keeps its game apart the
// same way). The
// destinations (sink, echoes) run on a thread of their own, as the far hosts they stand for
// would: their work is not charged to the session's thread, and the plain baselines reach the
// same echo the same way.
struct Rig {
  quorvan::testing::TestRelay relay;
  dp::TicketClock clock;
  asio::io_context io{kRuntimeThreads};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};  // the session's
  quorvan::base::TaskGroup loops;  // the session loop's owner
  asio::strand<asio::io_context::executor_type> driver{io.get_executor()};  // the game's side
  asio::io_context far{1};  // the destinations
  asio::executor_work_guard<asio::io_context::executor_type> far_guard{far.get_executor()};
  asio::io_context game_io{1};  // the pump's game writes
  asio::executor_work_guard<asio::io_context::executor_type> game_guard{game_io.get_executor()};
  tcp::acceptor sink{far, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor echo{far, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor games{io, tcp::endpoint(kLoopback, 0)};
  udp::socket udp_echo{far, udp::endpoint(kLoopback, 0)};
  // A bare TCP forwarder in the relay's place, on a thread of its own like the test relay, and
  // one on the session's thread in the session's place: the round trip through them crosses
  // loopback as often as the relay's and wakes the same threads, with no TLS, frames or session.
  // What the relay's round trip takes beyond it is the cost of the session and the test relay.
  asio::io_context hop{1};
  asio::executor_work_guard<asio::io_context::executor_type> hop_guard{hop.get_executor()};
  tcp::acceptor far_hop{hop, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor near_hop{io, tcp::endpoint(kLoopback, 0)};
  std::shared_ptr<quorvan::base::Waker> datagram_waker = std::make_shared<quorvan::base::Waker>();
  std::optional<dp::RelaySessionHandle> handle;
  std::optional<quorvan::base::BoundedQueue<dp::ReceivedDatagram>::Receiver> datagrams_in;
  std::atomic<std::uint64_t> sink_total{0};  // what the sink reads before it answers one byte
  std::uint64_t next_flow = 1;
  bool connected = false;
  // The runtime's pool: the session, each flow's game side and the destinations run in parallel.
  std::vector<std::thread> threads;
  std::thread far_thread;
  std::thread game_thread;
  std::thread hop_thread;

  Rig() {
    for (int i = 0; i < kRuntimeThreads; ++i) threads.emplace_back([this] { io.run(); });
    asio::co_spawn(far, sink_loop(), asio::detached);
    asio::co_spawn(far, echo_loop(), asio::detached);
    asio::co_spawn(far, udp_echo_loop(), asio::detached);
    far_thread = std::thread([this] { far.run(); });
    game_thread = std::thread([this] { game_io.run(); });
    asio::co_spawn(hop, forward_loop(far_hop, echo.local_endpoint()), asio::detached);
    asio::co_spawn(io, forward_loop(near_hop, far_hop.local_endpoint()), asio::detached);
    hop_thread = std::thread([this] { hop.run(); });
    connected = on_strand(start());
  }
  ~Rig() {
    if (handle) on_strand(stop());
    handle.reset();
    datagrams_in.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    far_guard.reset();
    far.stop();
    far_thread.join();
    game_guard.reset();
    game_io.stop();
    game_thread.join();
    hop_guard.reset();
    hop.stop();
    hop_thread.join();
  }

  // CPU seconds the session's runtime thread has used so far.
  double runtime_cpu_seconds() {
    clockid_t cpu_clock{};
    timespec t{};
    if (::pthread_getcpuclockid(threads.front().native_handle(), &cpu_clock) != 0 ||
        ::clock_gettime(cpu_clock, &t) != 0) {
      return 0;
    }
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }

  // `T` need not be default-constructible (a future's value must be): the result is kept here.
  template <class T>
  T on_strand(asio::awaitable<T> task) {
    std::optional<T> out;
    auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    asio::co_spawn(driver, body, asio::use_future).get();
    return std::move(*out);
  }

  asio::awaitable<bool> start() {
    std::vector<at::Bytes> roots;
    roots.push_back(relay.ca_der());
    auto offer = relay.offer(quorvan::testing::test_route_claims());
    auto connection =
        co_await dp::connect_relay_with_ticket(offer, dp::SystemRouting{}, clock, std::move(roots));
    if (!connection) co_return false;
    auto started = dp::start_relay_session(
        loops, strand, dp::RelaySessionConfig{}, dp::SessionApplication{},
        offer.ticket.claims.session_group, dp::relay_path_transport(std::move(*connection)),
        dp::describe_offer(offer), datagram_waker);
    if (!started) co_return false;
    handle = started->handle;
    datagrams_in.emplace(std::move(started->datagrams));
    co_return true;
  }
  asio::awaitable<bool> stop() {
    auto copy = *handle;
    co_return (co_await copy.shutdown()).ok();
  }

  // A game connection carried by a new flow to `destination`.
  asio::awaitable<std::optional<tcp::socket>> open_game(const tcp::acceptor& destination) {
    tcp::socket game(io);
    co_await game.async_connect(games.local_endpoint(), kTuple);
    auto accepted = co_await games.async_accept(kTuple);
    if (std::get<0>(accepted)) co_return std::nullopt;
    game.set_option(tcp::no_delay(true));
    tcp::socket side = std::move(std::get<1>(accepted));
    const auto to = address_of(destination.local_endpoint().port());
    auto copy = *handle;
    auto opened = co_await copy.open_flow(to, std::move(side), next_flow++);
    if (!opened) co_return std::nullopt;
    co_return std::optional<tcp::socket>(std::move(game));
  }

  asio::awaitable<void> sink_loop() {
    for (;;) {
      auto accepted = co_await sink.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(far, drain(std::move(std::get<1>(accepted)), sink_total.load()),
                     asio::detached);
    }
  }
  static asio::awaitable<void> drain(tcp::socket socket, std::uint64_t total) {
    std::vector<char> buffer(65536);
    std::uint64_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      got += n;
    }
    co_await asio::async_write(socket, asio::buffer("k", 1), kTuple);
    co_await socket.async_wait(tcp::socket::wait_error, kTuple);
  }
  asio::awaitable<void> echo_loop() {
    for (;;) {
      auto accepted = co_await echo.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(far, echo_back(std::move(std::get<1>(accepted))), asio::detached);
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
  // Answers every datagram already waiting on one wake, each sent at once while the socket has
  // room: the echo stands for far hosts, and its pace, not its turns of the runtime per
  // datagram, should bound the wall-clock rate.
  asio::awaitable<void> udp_echo_loop() {
    std::array<char, 2048> buffer{};
    boost::system::error_code ec;
    udp_echo.non_blocking(true, ec);
    if (ec) co_return;
    for (;;) {
      udp::endpoint from;
      auto [wait_ec] = co_await udp_echo.async_wait(udp::socket::wait_read, kTuple);
      if (wait_ec) co_return;
      for (;;) {
        const std::size_t n = udp_echo.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec == asio::error::would_block) break;
        if (ec) co_return;
        udp_echo.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
        if (ec == asio::error::would_block) {
          co_await udp_echo.async_send_to(asio::buffer(buffer.data(), n), from, kTuple);
        }
      }
    }
  }

  // Each connection accepted on `from` is carried to `to` and back, a read at a time.
  static asio::awaitable<void> forward_loop(tcp::acceptor& from, tcp::endpoint to) {
    for (;;) {
      auto accepted = co_await from.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      auto in = std::make_shared<tcp::socket>(std::move(std::get<1>(accepted)));
      auto out = std::make_shared<tcp::socket>(from.get_executor());
      auto [ec] = co_await out->async_connect(to, kTuple);
      if (ec) continue;
      in->set_option(tcp::no_delay(true));
      out->set_option(tcp::no_delay(true));
      asio::co_spawn(from.get_executor(), forward(in, out), asio::detached);
      asio::co_spawn(from.get_executor(), forward(out, in), asio::detached);
    }
  }
  static asio::awaitable<void> forward(std::shared_ptr<tcp::socket> from,
                                       std::shared_ptr<tcp::socket> to) {
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  at::SocketAddress address_of(std::uint16_t port) const {
    return at::SocketAddress::ipv4({127, 0, 0, 1}, port);
  }

  // Writes `total` bytes as the game in 16 KiB writes, on the game's thread, and waits for the
  // sink's one-byte answer: the seconds taken and the session thread's CPU seconds in them (the
  // flow's opening before is in neither).
  asio::awaitable<Transfer> pump(std::uint64_t total) {
    sink_total = total;
    auto game = co_await open_game(sink);
    if (!game) co_return Transfer{};
    boost::system::error_code ec;
    const int native = game->release(ec);
    if (ec) co_return Transfer{};
    tcp::socket moved(game_io, tcp::v4(), native);
    co_return co_await asio::co_spawn(game_io, write_then_wait(std::move(moved), total),
                                      asio::use_awaitable);
  }
  asio::awaitable<Transfer> write_then_wait(tcp::socket game, std::uint64_t total) {
    const std::vector<char> chunk(kWrite, 0x42);
    const auto started = Clock::now();
    const double cpu_before = runtime_cpu_seconds();
    for (std::uint64_t sent = 0; sent < total; sent += kWrite) {
      co_await asio::async_write(game, asio::buffer(chunk), kTuple);
    }
    char done = 0;
    auto [ec, n] = co_await asio::async_read(game, asio::buffer(&done, 1), kTuple);
    if (ec) co_return Transfer{};
    co_return Transfer{std::chrono::duration<double>(Clock::now() - started).count(),
                       runtime_cpu_seconds() - cpu_before};
  }

  // Round trips of one byte through the session and the relay to the echo, in microseconds. The
  // game's side runs on the game's thread, as the game's process would: the session's thread
  // then carries only the session, whose work after a delivery (acknowledgements, the game's
  // write reported) no longer holds up the game's read, and whose wake-ups by the game count.
  asio::awaitable<std::vector<double>> relay_round_trips(int samples) {
    auto game = co_await open_game(echo);
    if (!game) co_return std::vector<double>{};
    co_return co_await trips_on_game_thread(std::move(*game), samples);
  }

  // The same round trips straight to the echo, or through the two forwarders.
  asio::awaitable<std::vector<double>> plain_round_trips(int samples, bool forwarded = false) {
    tcp::socket socket(io);
    co_await socket.async_connect(forwarded ? near_hop.local_endpoint() : echo.local_endpoint(),
                                  kTuple);
    socket.set_option(tcp::no_delay(true));
    co_return co_await trips_on_game_thread(std::move(socket), samples);
  }

  asio::awaitable<std::vector<double>> trips_on_game_thread(tcp::socket socket, int samples) {
    boost::system::error_code ec;
    const int native = socket.release(ec);
    if (ec) co_return std::vector<double>{};
    tcp::socket moved(game_io, tcp::v4(), native);
    co_return co_await asio::co_spawn(game_io, trips(std::move(moved), samples),
                                      asio::use_awaitable);
  }
  static asio::awaitable<std::vector<double>> trips(tcp::socket socket, int samples) {
    std::vector<double> out;
    char byte = 7;
    for (int i = 0; i < samples; ++i) {
      const auto started = Clock::now();
      co_await asio::async_write(socket, asio::buffer(&byte, 1), kTuple);
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kTuple);
      if (ec) co_return out;
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    co_return out;
  }

  // Datagrams to the UDP echo and back through the session, `depth` in flight; seconds taken.
  // UDP may drop one, and nothing would ever answer for it: a run that gets nothing back for
  // kDatagramSilence, or whose session ends, stops with why instead of waiting forever.
  asio::awaitable<quorvan::base::Result<double>> datagrams(int count, int depth) {
    const std::uint64_t flow = next_flow++;
    const at::Bytes payload(64, 0);
    const auto to = address_of(udp_echo.local_endpoint().port());
    const auto started = Clock::now();
    auto last_taken = started;
    int sent = 0;
    int received = 0;
    auto& in = *datagrams_in;
    // With what the session last showed, which tells a lost path from lost datagrams.
    const auto stopped = [&](std::string_view why) {
      const auto status = handle->snapshot_session_status();
      return quorvan::base::fail(std::string(why) + " with " + std::to_string(received) + " of " +
                                 std::to_string(count) + " datagrams back (session " +
                                 status.recovery_state + ", " +
                                 std::to_string(status.paths.size()) + " paths)");
    };
    while (received < count) {
      while (sent < count && sent - received < depth) {
        const auto result = handle->send_relay_datagram(flow, 1, to, payload);
        if (result == dp::DatagramSendResult::closed) co_return stopped("the relay session ended");
        if (result != dp::DatagramSendResult::ok) break;
        ++sent;
      }
      bool taken = false;
      while (in.try_receive()) {
        ++received;
        taken = true;
      }
      if (received >= count) break;
      // What came back opened room: it is filled before waiting, or a wait with nothing in
      // flight would only end at its time-out.
      if (taken) {
        last_taken = Clock::now();
        continue;
      }
      if (in.ended()) co_return stopped("the relay session ended");
      const auto silence_end = last_taken + kDatagramSilence;
      if (Clock::now() >= silence_end) {
        co_return stopped("nothing came back for " + std::to_string(kDatagramSilence.count()) +
                          " s");
      }
      co_await quorvan::base::wait_notified(datagram_waker, silence_end);
    }
    co_return std::chrono::duration<double>(Clock::now() - started).count();
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// A TLS 1.3 server that reads `total` bytes and answers one byte; the plain copy's far end, on a
// thread of its own like the rig's sink.
struct PlainTls {
  quorvan::testing::TestCertificateAuthority ca{"Bench CA"};
  asio::io_context io{kRuntimeThreads};
  asio::io_context far{1};
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
  tcp::acceptor acceptor{far, tcp::endpoint(kLoopback, 0)};

  PlainTls() {
    auto identity = ca.issue("127.0.0.1", {"127.0.0.1"}, {});
    server.use_certificate_chain(asio::buffer(identity.certificate_pem));
    server.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(server.native_handle(), TLS1_3_VERSION);
    client.add_certificate_authority(asio::buffer(ca.certificate_pem()));
    client.set_verify_mode(asio::ssl::verify_peer);
  }

  // The receiving thread's CPU seconds from the handshake's end to the answer.
  double receiver_cpu = 0;

  asio::awaitable<void> serve(std::uint64_t total) {
    auto accepted = co_await acceptor.async_accept(kTuple);
    asio::ssl::stream<tcp::socket> stream(std::move(std::get<1>(accepted)), server);
    co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    const double cpu_before = this_thread_cpu_seconds();  // `far` runs on one thread
    std::vector<char> buffer(65536);
    std::uint64_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      got += n;
    }
    co_await asio::async_write(stream, asio::buffer("k", 1), kTuple);
    receiver_cpu += this_thread_cpu_seconds() - cpu_before;
  }

  // The sending thread's CPU counts from the handshake's end, as the seconds do: with one
  // runtime thread the copy runs on the caller's thread throughout.
  asio::awaitable<Transfer> copy(std::uint64_t total) {
    asio::ssl::stream<tcp::socket> stream(io, client);
    co_await stream.next_layer().async_connect(acceptor.local_endpoint(), kTuple);
    stream.next_layer().set_option(tcp::no_delay(true));
    co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    const std::vector<char> chunk(kWrite, 0x42);
    const auto started = Clock::now();
    const double cpu_before = this_thread_cpu_seconds();
    for (std::uint64_t sent = 0; sent < total; sent += kWrite) {
      co_await asio::async_write(stream, asio::buffer(chunk), kTuple);
    }
    char done = 0;
    co_await asio::async_read(stream, asio::buffer(&done, 1), kTuple);
    co_return Transfer{std::chrono::duration<double>(Clock::now() - started).count(),
                       this_thread_cpu_seconds() - cpu_before};
  }

  // The sending end on the same number of threads as the relay rig's runtime.
  Transfer run(std::uint64_t total) {
    asio::co_spawn(far, serve(total), asio::detached);
    auto result = asio::co_spawn(io, copy(total), asio::use_future);
    std::thread far_end([this] { far.run(); });
    std::vector<std::thread> helpers;
    for (int i = 1; i < kRuntimeThreads; ++i) helpers.emplace_back([this] { io.run(); });
    io.run();
    for (auto& t : helpers) t.join();
    far_end.join();
    io.restart();
    far.restart();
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
  double relay_cpu = 0;
  double plain_cpu = 0;
  for (auto _ : state) {
    const auto relayed = r.on_strand(r.pump(total));
    relay_seconds += relayed.seconds;
    relay_cpu += relayed.cpu;
    const auto copied = plain.run(total);
    plain_seconds += copied.seconds;
    plain_cpu += copied.cpu;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_MiBps"] = n * 8 / relay_seconds;
  state.counters["plain_tls_MiBps"] = n * 8 / plain_seconds;
  state.counters["ratio"] = plain_seconds / relay_seconds;
  // CPU of the sending thread per MiB over the timed transfer: the session's thread against the
  // plain copy's. The plain copy's receiver for its other end.
  state.counters["relay_cpu_ms_per_MiB"] = relay_cpu * 1e3 / (n * 8);
  state.counters["plain_cpu_ms_per_MiB"] = plain_cpu * 1e3 / (n * 8);
  state.counters["plain_receiver_cpu_ms_per_MiB"] = plain.receiver_cpu * 1e3 / (n * 8);
  // The share of the transfer each thread was on a processor: near 1, that thread bounds the
  // rate; well below, it waits for another stage.
  state.counters["relay_session_busy"] = relay_cpu / relay_seconds;
  state.counters["plain_sender_busy"] = plain_cpu / plain_seconds;
  state.counters["plain_receiver_busy"] = plain.receiver_cpu / plain_seconds;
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
  std::vector<double> forwarded;
  double relay_cpu = 0;
  double plain_cpu = 0;
  double forwarded_cpu = 0;
  for (auto _ : state) {
    const double relay_before = r.runtime_cpu_seconds();
    auto a = r.on_strand(r.relay_round_trips(500));
    const double plain_before = r.runtime_cpu_seconds();
    auto b = r.on_strand(r.plain_round_trips(500));
    relay_cpu += plain_before - relay_before;
    plain_cpu += r.runtime_cpu_seconds() - plain_before;
    const double forwarded_before = r.runtime_cpu_seconds();
    auto c = r.on_strand(r.plain_round_trips(500, true));
    forwarded_cpu += r.runtime_cpu_seconds() - forwarded_before;
    relay.insert(relay.end(), a.begin(), a.end());
    plain.insert(plain.end(), b.begin(), b.end());
    forwarded.insert(forwarded.end(), c.begin(), c.end());
  }
  const double relay_median = percentile(relay, 0.5);
  const double plain_median = percentile(plain, 0.5);
  state.counters["added_median_us"] = relay_median - plain_median;
  state.counters["added_p99_us"] = percentile(relay, 0.99) - percentile(plain, 0.99);
  state.counters["ratio"] = relay_median / plain_median;
  // The floor of this rig: the forwarders' round trip over the plain one, and what the relay's
  // takes beyond that floor.
  state.counters["floor_added_median_us"] = percentile(forwarded, 0.5) - plain_median;
  state.counters["floor_added_p99_us"] = percentile(forwarded, 0.99) - percentile(plain, 0.99);
  state.counters["over_floor_median_us"] = relay_median - percentile(forwarded, 0.5);
  // What the session's thread spends per round trip (the plain round trip spends nothing
  // there): the rest of the added latency is the test relay's thread and the wake-ups between
  // threads.
  const auto per_trip_us = [](double cpu, const std::vector<double>& trips) {
    return trips.empty() ? 0 : cpu / static_cast<double>(trips.size()) * 1e6;
  };
  state.counters["added_session_cpu_us"] =
      per_trip_us(relay_cpu, relay) - per_trip_us(plain_cpu, plain);
  // The same for the forwarder on that thread: what the floor's loopback crossings cost it.
  state.counters["floor_added_session_cpu_us"] =
      per_trip_us(forwarded_cpu, forwarded) - per_trip_us(plain_cpu, plain);
}
BENCHMARK(BM_RelayHopAddedLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayDatagramsPerSecond(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  constexpr int kCount = 5'000;
  constexpr double kGoalPerCoreSecond = 150'000.0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = r.runtime_cpu_seconds();
    auto run = r.on_strand(r.datagrams(kCount, 64));
    if (!run) {
      state.SkipWithError(run.error().message.c_str());
      break;
    }
    seconds += run.value();
    cpu += r.runtime_cpu_seconds() - before;
  }
  if (state.error_occurred()) return;
  const double carried = static_cast<double>(state.iterations()) * kCount;
  // Per CPU-second of the session's thread (the bench's sending loop included): what one core
  // of the service carries while the test relay, not the service, sets the pace. The goal is per
  // core, so the ratio is this rate's.
  const double per_core = cpu > 0 ? carried / cpu : 0;
  state.counters["datagrams_per_core_s"] = per_core;
  state.counters["ratio"] = per_core / kGoalPerCoreSecond;
  // The wall-clock rate, which the test relay's pace bounds.
  const double wall_clock = carried / seconds;
  state.counters["datagrams_per_wall_clock_s"] = wall_clock;
  state.counters["wall_clock_ratio"] = wall_clock / kGoalPerCoreSecond;
}
BENCHMARK(BM_RelayDatagramsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
