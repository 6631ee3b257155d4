// Request-to-acknowledgement throughput over the real request pipe: the listener, its connection
// tasks and the host's request handling in this process, and 1, 8 or 64 client processes (each
// under its own uid, as the service serves only individual user accounts) sending status
// requests at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/named_pipe.hpp"
#include "v1_client_service/host.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace qv = quorvan::v1_client_service;
namespace pl = quorvan::platform;
namespace gc = quorvan::v1_gen2_control;
using namespace std::chrono_literals;

namespace {

const qv::Bytes16 kEpoch{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

std::vector<std::uint8_t> status_frame() {
  std::string body =
      "{\"request_id\":1,\"service_epoch\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7],"
      "\"request\":{\"command\":\"status\",\"data\":{\"selection_revision\":1}}}";
  std::vector<std::uint8_t> out;
  quorvan::base::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One exchange; false when the service dropped the connection without a reply.
bool exchange(const std::vector<std::uint8_t>& frame) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto client =
      pl::NamedPipeClient::open(gc::kGen2PipeName, pl::kGenericRead | pl::kGenericWrite, deadline);
  if (!client.ok() || !client->write_all(frame, deadline).ok()) return false;
  std::uint8_t header[4];
  if (!client->read_exact(header, deadline).ok()) return false;
  std::uint32_t n = quorvan::base::load_le<std::uint32_t>(header);
  std::vector<std::uint8_t> body(n);
  return client->read_exact(body, deadline).ok();
}

// A client process: on each 'g' it sends requests until one is answered and reports how many
// were dropped; 'q' ends it.
struct ClientProcess {
  pid_t pid = -1;
  int control = -1;
};

ClientProcess spawn_client(unsigned uid) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const auto frame = status_frame();
    char command;
    while (::read(fds[1], &command, 1) == 1 && command == 'g') {
      std::uint8_t dropped = 0;
      while (!exchange(frame) && dropped < 255) ++dropped;
      if (::write(fds[1], &dropped, 1) != 1) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

void BM_RequestToAcknowledgement(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to run clients under other uids");
    return;
  }
  char pattern[] = "/tmp/qv-bench-XXXXXX";
  std::filesystem::path root = ::mkdtemp(pattern);
  ::chmod(root.c_str(), 0755);
  ::setenv("QUORVAN_MACHINE_ROOT", root.c_str(), 1);

  const auto clients_wanted = static_cast<unsigned>(state.range(0));
  std::vector<ClientProcess> clients;
  for (unsigned i = 0; i < clients_wanted; ++i) clients.push_back(spawn_client(62000 + i));

  auto first = gc::create_gen2_pipe_instance(true);
  if (!first.ok()) {
    state.SkipWithError("request pipe unavailable");
    return;
  }
  qv::StopFlag::Sender stop(false);
  auto waker = std::make_shared<qv::Waker>();
  auto [sender, receiver] = qv::RequestChannel::make(qv::kRequestChannelCapacity, waker);
  std::thread listener([pipe = std::make_shared<pl::NamedPipeServer>(std::move(first).value()),
                        flag = stop.subscribe(), sender = std::move(sender)]() mutable {
    qv::serve_local_request_pipe(std::move(*pipe), std::move(flag), std::move(sender), kEpoch,
                                 [] { return gc::create_gen2_pipe_instance(false); });
  });
  std::atomic<bool> done{false};
  std::thread host_loop([&, receiver = std::move(receiver)]() mutable {
    qv::HostRecord host(waker, kEpoch, [](auto, auto, auto) {
      return std::optional<std::vector<qv::PrincipalRequest>>();
    });
    while (!done.load()) {
      if (auto request = receiver.try_receive()) {
        qv::handle_principal_request(host, std::move(*request));
        continue;
      }
      waker->wait_until(qv::Clock::now() + 20ms);
    }
  });

  std::uint64_t dropped = 0;
  for (auto _ : state) {
    for (auto& c : clients) (void)!::write(c.control, "g", 1);
    for (auto& c : clients) {
      std::uint8_t d = 0;
      if (::read(c.control, &d, 1) == 1) dropped += d;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * clients_wanted);
  state.counters["dropped"] = static_cast<double>(dropped);

  for (auto& c : clients) {
    (void)!::write(c.control, "q", 1);
    ::close(c.control);
    ::waitpid(c.pid, nullptr, 0);
  }
  stop.send(true);
  listener.join();
  done = true;
  host_loop.join();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

BENCHMARK(BM_RequestToAcknowledgement)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
