// Request-to-acknowledgement throughput over the real request pipe: the service's runtime, the
// listener (or one per lane, each serving its connections on its lane), the connection tasks, the
// host's request handling and one actor per principal in this process, and 1, 8 or 64 client
// processes sending status requests at once. The clients are eight principals at most (the host's
// limit), one per uid; each principal first signs in with a credentials request, so that its status
// requests pass the session check and are answered from the actor's published status, on the
// connection's worker (the host publishes its principals for the connections). A principal has
// two connection slots: clients beyond them are refused at once, and are counted apart.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "base/async_wait.hpp"
#include "base/little_endian.hpp"
#include "base/runtime.hpp"
#include "platform/ipc/async_named_pipe.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/host.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace qv = quorvan::v1_client_service;
namespace pl = quorvan::platform;
namespace gc = quorvan::v1_gen2_control;
using namespace std::chrono_literals;

namespace {

const qv::Bytes16 kEpoch{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

std::vector<std::uint8_t> frame_of(const std::string& body) {
  std::vector<std::uint8_t> out(4 + body.size());
  quorvan::base::store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<std::uint8_t> status_frame() {
  return frame_of(
      "{\"request_id\":1,\"service_epoch\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7],"
      "\"request\":{\"command\":\"status\",\"data\":{\"selection_revision\":1}}}");
}

std::vector<std::uint8_t> credentials_frame() {
  return frame_of(
      "{\"request_id\":1,\"request\":{\"command\":\"credentials\",\"data\":{\"refresh\":false,"
      "\"assertion\":\"\",\"bearer\":\"b\"}}}");
}

enum class Answer : std::uint8_t { accepted, refused, dropped };

// One exchange: the acknowledgement's state, or dropped when the service closed the connection
// without a reply.
Answer exchange(const std::vector<std::uint8_t>& frame) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto client =
      pl::NamedPipeClient::open(gc::kGen2PipeName, pl::kGenericRead | pl::kGenericWrite, deadline);
  if (!client.ok() || !client->write_all(frame, deadline).ok()) return Answer::dropped;
  std::uint8_t header[4];
  if (!client->read_exact(header, deadline).ok()) return Answer::dropped;
  std::uint32_t n = quorvan::base::load_le<std::uint32_t>(header);
  std::string body(n, '\0');
  if (!client->read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), n), deadline)
           .ok()) {
    return Answer::dropped;
  }
  auto ack = quorvan::api_types::read_v1_gen2_acknowledgement_json(body);
  if (!ack.ok()) return Answer::dropped;
  return ack->refusal ? Answer::refused : Answer::accepted;
}

constexpr unsigned kExchangesPerRound = 32;

// CPU seconds used by this process (the service's side) or, with RUSAGE_CHILDREN, by the client
// processes it has reaped.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Context switches of this process's threads (voluntary and not), or of the reaped clients.
double context_switches(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_nvcsw) + static_cast<double>(usage.ru_nivcsw);
}

// What a client reports after each round.
struct Round {
  std::uint16_t accepted = 0;
  std::uint16_t refused = 0;
  std::uint16_t dropped = 0;
};

// A client process: signs its principal in, then on each 'g' runs one round of status exchanges
// and reports its counts; 'q' ends it.
struct ClientProcess {
  pid_t pid = -1;
  int control = -1;
};

ClientProcess spawn_client(unsigned uid) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const auto status = status_frame();
    char command;
    while (::read(fds[1], &command, 1) == 1) {
      if (command == 's') {
        // Signing in: until the credentials are accepted (a busy principal refuses for a while).
        Answer signed_in = Answer::dropped;
        for (int i = 0; i < 1000 && signed_in != Answer::accepted; ++i) {
          signed_in = exchange(credentials_frame());
        }
        char ok = signed_in == Answer::accepted ? 'y' : 'n';
        if (::write(fds[1], &ok, 1) != 1) break;
        continue;
      }
      if (command != 'g') break;
      Round round;
      for (unsigned i = 0; i < kExchangesPerRound; ++i) {
        switch (exchange(status)) {
          case Answer::accepted:
            ++round.accepted;
            break;
          case Answer::refused:
            ++round.refused;
            break;
          case Answer::dropped:
            ++round.dropped;
            break;
        }
      }
      if (::write(fds[1], &round, sizeof round) != sizeof round) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// The client processes of one run, told to end and reaped however the run returns: an early
// return no longer leaves them waiting for a command that never comes. A client that could not
// be started has no process; its rounds read nothing.
class Clients {
 public:
  explicit Clients(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      all_.push_back(spawn_client(62000 + i % qv::kMostPrincipals));
    }
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  ~Clients() { end(); }

  std::vector<ClientProcess>& all() { return all_; }

  void end() {
    for (auto& c : all_) {
      if (c.control >= 0) {
        (void)!::write(c.control, "q", 1);
        ::close(c.control);
      }
      if (c.pid > 0) ::waitpid(c.pid, nullptr, 0);
    }
    all_.clear();
  }

 private:
  std::vector<ClientProcess> all_;
};

// A principal's routing with one signed-in account and an empty selection of revision 1.
class SignedInRouting : public qv::AccountRouting {
 public:
  SignedInRouting() {
    auto activity = std::make_shared<qv::AccountActivity>();
    activity->active = true;
    activity_ = activity;
  }
  quorvan::base::Result<qv::HostAcknowledgement, qv::ServiceError> run_command(
      const qv::PrincipalRequest&) override {
    return qv::plain_acknowledgement(0, std::nullopt, {}, std::nullopt);
  }
  std::size_t routing_account_count() const override { return 1; }
  std::size_t start_account_session_checks() override { return 0; }
  void request_account_sessions_stop() override {}
  std::vector<std::shared_ptr<qv::Gen2AccountBackend>> retire_stopped_account_sessions() override {
    return {};
  }
  qv::AccountRoutingStatus routing_status() const override {
    qv::AccountRoutingStatus status;
    status.selection_revision = 1;
    status.applications.emplace();
    status.activity = activity_;
    return status;
  }
  void stop_local_account_sessions() override {}
  bool game_routers_idle() const override { return true; }
  void maintain() override {}

 private:
  std::shared_ptr<const qv::AccountActivity> activity_;
};

// The host side of the main loop: principal requests and actor ends.
boost::asio::awaitable<void> serve_host(boost::asio::any_io_executor executor,
                                        std::shared_ptr<qv::Waker> waker,
                                        qv::RequestChannel::Receiver receiver,
                                        qv::StopFlag::Receiver stop,
                                        std::shared_ptr<qv::PrincipalDirectory> directory) {
  stop.add_waker(waker);
  qv::HostRecord host(
      executor, waker, kEpoch,
      [stop](qv::AccountRouteKey key, qv::CommandQueue::Receiver queue,
             std::shared_ptr<qv::PrincipalEntry> entry) {
        return qv::run_host_actor(qv::HostActorInputs{stop, key, std::move(queue), std::move(entry),
                                                      std::make_unique<SignedInRouting>(), kEpoch,
                                                      [] { return false; }});
      },
      std::move(directory));
  while (!qv::stop_seen(stop)) {
    if (auto request = receiver.try_receive()) {
      qv::handle_principal_request(host, std::move(*request));
      continue;
    }
    if (auto end = host.actors.take_finished()) {
      qv::handle_request_input(host, std::move(*end));
      continue;
    }
    while (host.status_tasks.take_finished()) {
    }
    co_await quorvan::base::wait_notified(waker, quorvan::base::kNoDeadline);
  }
  qv::forget_principals(host);
  host.status_tasks.cancel_all();
  while (!host.actors.empty() || !host.status_tasks.empty()) {
    while (host.actors.take_finished() || host.status_tasks.take_finished()) {
    }
    if (host.actors.empty() && host.status_tasks.empty()) break;
    co_await quorvan::base::wait_notified(waker, quorvan::base::kNoDeadline);
  }
}

// Signs every principal in, runs the clients' rounds for the benchmark's iterations and reports
// the counters of both benchmarks: the service's CPU, switches and answers per second, then, once
// the clients are reaped, theirs. False when a principal could not sign in.
bool measure_rounds(benchmark::State& state, Clients& processes) {
  auto& clients = processes.all();
  // Each principal signs in once, before the measurement.
  for (unsigned i = 0; i < clients.size() && i < qv::kMostPrincipals; ++i) {
    char ok = 'n';
    (void)!::write(clients[i].control, "s", 1);
    if (::read(clients[i].control, &ok, 1) != 1 || ok != 'y') {
      state.SkipWithError("a principal could not sign in");
      return false;
    }
  }

  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;
  std::uint64_t dropped = 0;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const double switches_before = context_switches(RUSAGE_SELF);
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (auto& c : clients) (void)!::write(c.control, "g", 1);
    for (auto& c : clients) {
      Round round;
      if (::read(c.control, &round, sizeof round) != sizeof round) continue;
      accepted += round.accepted;
      refused += round.refused;
      dropped += round.dropped;
    }
  }
  const double service_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  const double service_switches = context_switches(RUSAGE_SELF) - switches_before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double answered = static_cast<double>(accepted + refused);
  // What one answer costs the service, and how many of its workers' cores it kept busy: a
  // figure near one core says the answers wait for one worker, not for the clients.
  state.counters["service_cpu_us_per_ack"] = answered > 0 ? service_cpu * 1e6 / answered : 0;
  state.counters["service_cores"] = wall > 0 ? service_cpu / wall : 0;
  // Each switch is a wake-up that some thread of the service waited for.
  state.counters["service_switches_per_ack"] = answered > 0 ? service_switches / answered : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(accepted + refused));
  state.counters["acks_per_s"] = benchmark::Counter(answered, benchmark::Counter::kIsRate);
  state.counters["accepted_per_s"] =
      benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["dropped"] = static_cast<double>(dropped);

  // The clients' CPU, their sign-ins included, is known once they are reaped: a figure near the
  // service's says the clients, not the service, may be what limits the rate.
  const double reaped_before = cpu_seconds(RUSAGE_CHILDREN);
  const double reaped_switches_before = context_switches(RUSAGE_CHILDREN);
  processes.end();
  const double client_cpu = cpu_seconds(RUSAGE_CHILDREN) - reaped_before;
  state.counters["client_switches_per_ack"] =
      answered > 0 ? (context_switches(RUSAGE_CHILDREN) - reaped_switches_before) / answered : 0;
  state.counters["client_cpu_us_per_ack"] = answered > 0 ? client_cpu * 1e6 / answered : 0;
  state.counters["client_cores"] = wall > 0 ? client_cpu / wall : 0;
  return true;
}

// The executors a benchmark's servers run on: the lanes, or one strand of the shared context
// when the benchmark asks for none.
std::vector<boost::asio::any_io_executor> server_executors(quorvan::base::Runtime& runtime) {
  std::vector<boost::asio::any_io_executor> executors;
  for (auto* lane : runtime.lanes()) executors.push_back(lane->get_executor());
  if (executors.empty()) executors.push_back(boost::asio::make_strand(runtime.io()));
  return executors;
}

void BM_RequestToAcknowledgement(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to run clients under other uids");
    return;
  }
  // Removed on every return, early ones included; the clients run under other uids.
  const quorvan::test::TemporaryMachine machine;
  ::chmod(machine.root().c_str(), 0755);

  // Forked before the runtime's threads exist.
  Clients processes(static_cast<unsigned>(state.range(0)));

  auto runtime = quorvan::base::Runtime::build(0, static_cast<unsigned>(state.range(1)));
  auto first = gc::create_gen2_pipe_instance(true);
  if (!runtime.ok() || !first.ok()) {
    state.SkipWithError("runtime or request pipe unavailable");
    return;
  }
  auto& io = runtime.value()->io();
  qv::StopFlag::Sender stop(false);
  auto waker = std::make_shared<qv::Waker>();
  auto [sender, receiver] = qv::RequestChannel::make(qv::kRequestChannelCapacity, waker);
  auto [listener_sender, listener_end] = qv::OneShot<bool>::make();
  auto [host_sender, host_end] = qv::OneShot<bool>::make();
  auto directory = std::make_shared<qv::PrincipalDirectory>();
  std::vector<boost::asio::any_io_executor> workers;
  for (auto* lane : runtime.value()->lanes()) workers.push_back(lane->get_executor());
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      qv::serve_local_request_pipe(
          std::move(first).value(), stop.subscribe(), std::move(sender), kEpoch, directory,
          [] { return gc::create_gen2_pipe_instance(false); }, std::move(workers),
          quorvan::base::TaskExecutor::serial),
      [done = std::make_shared<qv::OneShot<bool>::Sender>(std::move(listener_sender))](
          std::exception_ptr) { done->send(true); });
  auto host_strand = boost::asio::make_strand(io);
  boost::asio::co_spawn(
      host_strand, serve_host(host_strand, waker, std::move(receiver), stop.subscribe(), directory),
      [done = std::make_shared<qv::OneShot<bool>::Sender>(std::move(host_sender))](
          std::exception_ptr) { done->send(true); });

  (void)measure_rounds(state, processes);
  stop.send(true);
  std::optional<bool> ended;
  (void)listener_end.wait_until(qv::Clock::now() + 30s, ended);
  (void)host_end.wait_until(qv::Clock::now() + 30s, ended);
  runtime.value()->shut_down(1s);
}

// The acknowledgement the bare server answers every request with: a status accepted for
// revision 1, as the service answers the clients' status requests.
constexpr std::string_view kBareAcknowledgement =
    "{\"request_id\":1,\"selection_revision\":1,\"service_epoch\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
    "0,7],\"state\":\"accepted_data\",\"status_budget_ms\":0,\"refusal\":null,"
    "\"applications\":[]}";

// The bare server's answer to the connected client: its request read whole (length and body),
// then the fixed acknowledgement in one write. Nothing is parsed and nothing is asked of a host.
boost::asio::awaitable<void> answer_bare(pl::NamedPipeServer& pipe,
                                         std::span<const std::uint8_t> reply) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::array<std::uint8_t, gc::kFirstRequestRead> request;
  std::size_t have = 0;
  std::size_t whole = request.size() + 1;  // not known before the length has come
  while (have < whole) {
    auto read = co_await pl::async_read_some(pipe, std::span(request).subspan(have), deadline);
    if (!read.ok()) co_return;
    have += read.value();
    if (have >= 4) whole = 4 + quorvan::base::load_le<std::uint32_t>(request.data());
    if (whole > request.size()) co_return;  // the clients' requests are small
  }
  (void)co_await pl::async_write_all(pipe, reply, deadline);
}

// One executor's bare server: on its own instance, one client after another, until the stop.
// Clients arriving while it answers one go to another executor's server (the watch is handed
// on), as in the service.
boost::asio::awaitable<void> serve_bare(pl::NamedPipeServer instance, qv::StopFlag::Receiver stop) {
  auto waker = std::make_shared<qv::Waker>();
  stop.add_waker(waker);
  pl::PipeArrivals arrivals(co_await boost::asio::this_coro::executor, instance, waker);
  const auto reply = frame_of(std::string(kBareAcknowledgement));
  while (!qv::stop_seen(stop)) {
    auto connected = arrivals.try_connect(instance, pl::PipeArrivals::OnTake::hand_on);
    if (connected.ok() && !connected.value()) {
      co_await arrivals.wait();
      continue;
    }
    if (connected.ok()) co_await answer_bare(instance, reply);
    instance.disconnect();
  }
}

// The floor under the service: the same pipe (its opens, caller checks and I/O), the same client
// processes and the same rounds, answered by a bare server on each lane (or one strand) that
// reads each request whole and writes a fixed acknowledgement. What the service spends per
// acknowledgement beyond this figure, in the same run, is its own.
void BM_BareAcknowledgementFloor(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to run clients under other uids");
    return;
  }
  const quorvan::test::TemporaryMachine machine;
  ::chmod(machine.root().c_str(), 0755);
  Clients processes(static_cast<unsigned>(state.range(0)));

  auto runtime = quorvan::base::Runtime::build(0, static_cast<unsigned>(state.range(1)));
  if (!runtime.ok()) {
    state.SkipWithError("runtime unavailable");
    return;
  }
  qv::StopFlag::Sender stop(false);
  std::vector<qv::OneShot<bool>::Receiver> ends;
  const auto executors = server_executors(*runtime.value());
  bool first = true;
  for (const auto& executor : executors) {
    auto instance = gc::create_gen2_pipe_instance(first);
    first = false;
    if (!instance.ok()) {
      state.SkipWithError("request pipe unavailable");
      break;
    }
    auto [end_sender, end] = qv::OneShot<bool>::make();
    ends.push_back(std::move(end));
    boost::asio::co_spawn(
        executor, serve_bare(std::move(instance).value(), stop.subscribe()),
        [done = std::make_shared<qv::OneShot<bool>::Sender>(std::move(end_sender))](
            std::exception_ptr) { done->send(true); });
  }
  if (ends.size() == executors.size()) {
    (void)measure_rounds(state, processes);
  }
  stop.send(true);
  for (auto& end : ends) {
    std::optional<bool> ended;
    (void)end.wait_until(qv::Clock::now() + 30s, ended);
  }
  runtime.value()->shut_down(1s);
}

// Arguments: clients, then lanes (0: one listener on the shared context; otherwise a listener on
// each lane, serving its connections there; the service runs kRequestPipeLanes of them).
BENCHMARK(BM_RequestToAcknowledgement)
    ->ArgsProduct({{1, 8, 64}, {0, 4}})
    ->Args({64, 8})
    ->Args({64, 15})
    ->UseRealTime();
// The same clients and lanes, answered by the bare server.
BENCHMARK(BM_BareAcknowledgementFloor)
    ->ArgsProduct({{1, 8, 64}, {0, 4}})
    ->Args({64, 8})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
