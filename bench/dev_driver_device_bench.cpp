// Datagrams per second of a routed game through the driver host's development device. The
// driver host program runs the development driver on its modelled kernel and filtering engine;
// this program plays both sides around it: the game's socket layer, handing each datagram to the
// engine's classify door as the preload library does, and the route service, whose own driver
// client reads each captured datagram through the device socket and injects the reply, which the
// door's injector delivers to the game's UDP socket. One iteration is one such round trip; the
// rate counter gives datagrams per second.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "platform/classify_wire.hpp"
#include "platform/machine_root.hpp"
#include "testing/driver_host_process.hpp"
#include "testing/temporary_machine.hpp"
#include "v1_datagram_path.hpp"
#include "v1_dev_driver.hpp"

namespace {

namespace wire = quorvan::platform::classify_wire;
namespace dev = quorvan::driver::dev;
namespace svc = quorvan::v1_client_service;
using quorvan::base::store_le;

constexpr std::size_t kPayloadBytes = 512;
constexpr std::uint32_t kBenchLeaseMs = 600'000;

// The game's UDP socket on 127.0.0.1, where the door's injector delivers its replies.
struct GameSocket {
  int fd = -1;
  std::uint16_t port = 0;
  GameSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      return;
    }
    port = ntohs(local.sin_port);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~GameSocket() {
    if (fd >= 0) ::close(fd);
  }
  GameSocket(const GameSocket&) = delete;
  GameSocket& operator=(const GameSocket&) = delete;
};

// The datagram `payload` from the game's socket to 1.1.1.1:27015 handed to the door: true when
// the engine took it (absorbed), as a captured datagram is.
bool send_through_door(const std::filesystem::path& door, std::uint16_t local_port,
                       const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> query(wire::kQueryBytes, 0);
  std::copy(wire::kDatagramTag.begin(), wire::kDatagramTag.end(), query.begin());
  query[4] = 4;
  query[5] = 17;
  store_le<std::uint16_t>(query.data() + 6, local_port);
  query[8] = 127;
  query[11] = 1;
  store_le<std::uint16_t>(query.data() + 24, 27015);
  query[28] = query[29] = query[30] = query[31] = 1;
  query[wire::kDirectionAt] = 0;
  store_le<std::uint16_t>(query.data() + wire::kPayloadLengthAt,
                          static_cast<std::uint16_t>(payload.size()));
  query.insert(query.end(), payload.begin(), payload.end());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = door.string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size());
  std::array<std::uint8_t, wire::kVerdictBytes> verdict{};
  std::size_t got = 0;
  while (ok && got < verdict.size()) {
    const ssize_t n = ::recv(fd, verdict.data() + got, verdict.size() - got, 0);
    if (n <= 0) ok = false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && std::equal(wire::kVerdictTag.begin(), wire::kVerdictTag.end(), verdict.begin()) &&
         verdict[4] == wire::kAbsorb;
}

void BM_DevDeviceRoundTrip(benchmark::State& state) {
  quorvan::test::TemporaryMachine machine;
  quorvan::test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  quorvan::test::DriverHostProcess host;
  const bool host_ready =
      host.start(machine.root(), QUORVAN_DRIVER_HOST,
                 {"--route-sid", "S-1-5-80-1-2-3-4-5", "--recovery-sid", "S-1-5-80-6-7-8-9-10"});
  if (!manager.ready() || !host_ready) {
    state.SkipWithError("the service manager or the driver host did not start");
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto opened = svc::open_v1_driver_for_route(self, svc::V1DriverLock::service_wide().acquire(),
                                              svc::kV1RedirectPort);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  auto& session = *opened.value();
  // The game is this very process: its datagrams are the selected application's.
  if (auto armed =
          svc::select_and_arm_v1_driver(session, static_cast<std::uint32_t>(::getpid()), 1, self);
      !armed.ok()) {
    state.SkipWithError(armed.error().message.c_str());
    return;
  }
  if (auto leased = svc::set_v1_driver_lease(session, kBenchLeaseMs, svc::kV1ArmFlags);
      !leased.ok()) {
    state.SkipWithError(leased.error().message.c_str());
    return;
  }
  GameSocket game;
  if (game.port == 0) {
    state.SkipWithError("the game's socket could not be bound");
    return;
  }
  const auto door = machine.root() / wire::kFolder / wire::kLeaf;
  const std::vector<std::uint8_t> payload(kPayloadBytes, 'g');
  const std::vector<std::uint8_t> answer(kPayloadBytes, 'r');
  std::vector<std::uint8_t> record(dev::kRecordBufferBytes);
  std::vector<std::uint8_t> received(wire::kEnvelopeBytes + kPayloadBytes + 1);
  for (auto _ : state) {
    if (!send_through_door(door, game.port, payload)) {
      state.SkipWithError("the game's datagram was not captured");
      break;
    }
    std::uint32_t bytes = 0;
    if (const auto read = svc::dev_read_record(session.dev(), record, bytes); read != 0) {
      state.SkipWithError(("the capture read failed with " + std::to_string(read)).c_str());
      break;
    }
    const auto identity =
        svc::v1_capture_identity(std::span<const std::uint8_t>(record.data(), bytes));
    if (!identity) {
      state.SkipWithError("the capture record is short");
      break;
    }
    const auto reply = svc::v1_injection_record(*identity, answer);
    if (const auto injected = svc::inject_v1_driver_reply(session, reply); injected != 0) {
      state.SkipWithError(("the injection failed with " + std::to_string(injected)).c_str());
      break;
    }
    const ssize_t got = ::recv(game.fd, received.data(), received.size(), 0);
    if (got != static_cast<ssize_t>(wire::kEnvelopeBytes + kPayloadBytes) ||
        !std::equal(answer.begin(), answer.end(), received.begin() + wire::kEnvelopeBytes)) {
      state.SkipWithError("the game did not receive the injected reply");
      break;
    }
  }
  state.counters["datagrams_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DevDeviceRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
