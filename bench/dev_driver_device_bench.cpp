// Datagrams per second of a routed game through the driver host program, which runs the drivers
// on its modelled kernel and filtering engine. This program plays the sides around it: the game's
// socket layer, handing each datagram to the engine's classify door as the preload library does,
// and the route service, which reads each captured datagram through the device socket and injects
// the reply, which the door's injector delivers to the game's UDP socket. One iteration is one
// such round trip; the rate counter gives datagrams per second. BM_DevDeviceRoundTrip goes through
// the development driver's device; BM_NativeDeviceRoundTrip through the product driver's, for a
// published scope whose game is a child process of another account.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "driver/udp_records.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/model/engine_socket_events.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/rigs/driver_host_process.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/v1_datagram_path.hpp"
#include "v1_client_service/v1_dev_driver.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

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
                 {"--route-sid", "S-1-5-80-1-2-3-4-5", "--recovery-sid", "S-1-5-80-6-7-8-9-10",
                  "--development-device"});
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

namespace gc = quorvan::v1_gen2_control;
namespace rig = quorvan::testing::driver_rig;
namespace drv = quorvan::driver;
using namespace std::chrono_literals;

// The game's account: the driver host gives its processes the user the rig's scope names.
constexpr std::uint32_t kGameUid = 61001;
constexpr const char* kGameUserSid = "S-1-5-21-11-22-33-1001";

// The game, a child of this program running as kGameUid: for each byte on its `go` pipe it sends
// one datagram to 1.1.1.1:27015 through the door, says 's' once the engine took it, then waits
// for the injected reply and says 'r' (or 'x' for either step failing). Forked before any thread
// of this program starts, it makes system calls only.
class GameProcess {
 public:
  explicit GameProcess(const std::filesystem::path& door) {
    int go[2], said[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    if (::pipe2(said, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(said[0]);
      play(door, go[0], said[1]);
    }
    ::close(go[0]);
    ::close(said[1]);
    go_ = go[1];
    said_ = said[0];
  }
  ~GameProcess() {
    if (go_ >= 0) ::close(go_);
    if (said_ >= 0) ::close(said_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool send() { return ::write(go_, "g", 1) == 1 && said() == 's'; }
  bool received() { return said() == 'r'; }

 private:
  [[noreturn]] static void play(const std::filesystem::path& door, int go, int said) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kGameUid, kGameUid, kGameUid) != 0 ||
        ::setresuid(kGameUid, kGameUid, kGameUid) != 0) {
      ::_exit(1);
    }
    GameSocket game;
    const std::vector<std::uint8_t> payload(kPayloadBytes, 'g');
    std::vector<std::uint8_t> received(wire::kEnvelopeBytes + kPayloadBytes + 1);
    char c = 0;
    while (::read(go, &c, 1) == 1) {
      if (game.port == 0 || !send_through_door(door, game.port, payload)) {
        (void)::write(said, "x", 1);
        continue;
      }
      (void)::write(said, "s", 1);
      const ssize_t got = ::recv(game.fd, received.data(), received.size(), 0);
      const bool whole =
          got == static_cast<ssize_t>(wire::kEnvelopeBytes + kPayloadBytes) &&
          std::all_of(received.begin() + wire::kEnvelopeBytes, received.begin() + got,
                      [](std::uint8_t b) { return b == 'r'; });
      (void)::write(said, whole ? "r" : "x", 1);
    }
    ::_exit(0);
  }
  char said() {
    char c = 0;
    return ::read(said_, &c, 1) == 1 ? c : 0;
  }
  pid_t pid_ = -1;
  int go_ = -1;
  int said_ = -1;
};

// One request to the product driver through the host's device: its reply, or none with `why`
// saying which step failed and how.
std::optional<std::vector<std::uint8_t>> native_request(gc::NativeDevice& device,
                                                        std::uint32_t function,
                                                        std::span<const std::uint8_t> input,
                                                        std::uint64_t reply_bytes, const char* step,
                                                        std::string& why) {
  auto reply = gc::native_dispatch(*device.dispatcher(), drv::native_code(function), input,
                                   reply_bytes, 0, 10s);
  if (!reply) {
    why = std::string(step) + ": " + reply.error().to_io_error().text;
    return std::nullopt;
  }
  return std::move(reply).value();
}

void BM_NativeDeviceRoundTrip(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the game runs as another account: run as root");
    return;
  }
  quorvan::test::TemporaryMachine machine;
  // The game's account reaches the door under the root.
  std::filesystem::permissions(
      machine.root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
  const auto door = machine.root() / wire::kFolder / wire::kLeaf;
  GameProcess game(door);
  const std::string self =
      std::filesystem::canonical(std::filesystem::read_symlink("/proc/self/exe")).string();
  const std::string route_sid = gc::route_service_sid_text();
  quorvan::test::DriverHostProcess host;
  if (!game.started() ||
      !host.start(
          machine.root(), QUORVAN_DRIVER_HOST,
          {"--route-sid", route_sid, "--recovery-sid", "S-1-5-80-6-7-8-9-10", "--trusted-image",
           "1=" + self, "--service-account", std::to_string(::getuid()) + "=" + route_sid,
           "--service-account", std::to_string(kGameUid) + "=" + kGameUserSid})) {
    state.SkipWithError("the game or the driver host did not start");
    return;
  }
  auto opened = gc::open_gen2_device();
  if (!opened) {
    state.SkipWithError(opened.error().text.c_str());
    return;
  }
  gc::NativeDevice& device = **opened;
  // The service binds, selects the game (this program's image, as the engine names it), claims
  // its listener and publishes the scope.
  drv::Esb1 service_binding;
  service_binding.family = 4;
  // The driver names the service's own sockets by its image, as the route service binds.
  auto service_app = quorvan::platform::wfp_app_id_from_executable(self);
  if (!service_app) {
    state.SkipWithError("this program's application id");
    return;
  }
  service_binding.app = std::move(service_app).value();
  service_binding.sd = gc::service_match_descriptor();
  auto binding = gc::build_native_request(device, service_binding);
  std::string why = "the service binding";
  auto bound_reply = binding ? native_request(device, drv::function::kServiceBinding, *binding,
                                              drv::kEak1Bytes, "the service binding", why)
                             : std::nullopt;
  auto bound = bound_reply ? drv::decode_eak1(*bound_reply) : drv::decode_eak1({});
  if (!bound) {
    state.SkipWithError(why.c_str());
    return;
  }
  device.registration = gc::NativeRegistration{bound->driver, bound->service, 4};
  std::string game_image = self;
  std::transform(game_image.begin(), game_image.end(), game_image.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!native_request(device, drv::function::kAdmission, rig::gai1(1, 2, 11, 0, game_image),
                      drv::kEak1Bytes, "the game's selection", why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    state.SkipWithError("the scope's listener could not be made");
    return;
  }
  quorvan::platform::SocketEvent event;
  event.socket.local = {127, 0, 0, 1};
  event.socket.local_port = ntohs(local.sin_port);
  event.event = wire::kEventBind;
  auto bind_event = quorvan::platform::tell_engine_socket_event(event);
  if (bind_event) {
    event.event = wire::kEventListen;
    event.endpoint = bind_event->endpoint;
  }
  if (!bind_event || !quorvan::platform::tell_engine_socket_event(event)) {
    ::close(listener);
    state.SkipWithError("the engine did not take the listener's events");
    return;
  }
  drv::Els1 claim = rig::claim_request(3, 11, event.endpoint);
  claim.local_port = event.socket.local_port;
  drv::Epp1 publication = rig::publication(4, 11, 1, bound->driver, bound->service, game_image);
  publication.policy.listener_endpoint = event.endpoint;
  publication.policy.listening_local_port = event.socket.local_port;
  if (!native_request(device, drv::function::kListenerLease, drv::encode(claim), drv::kEak1Bytes,
                      "the listener claim", why) ||
      !native_request(device, drv::function::kScopePublish, drv::encode(publication),
                      drv::kEak1Bytes, "the publication", why)) {
    ::close(listener);
    state.SkipWithError(why.c_str());
    return;
  }
  const drv::Bytes reply(kPayloadBytes, 'r');
  std::uint64_t id = 100;
  for (auto _ : state) {
    if (!game.send()) {
      state.SkipWithError("the game's datagram was not captured");
      break;
    }
    auto read = native_request(device, drv::function::kUdpRead, drv::encode(drv::UdpRead{++id, 11}),
                               1024, "the capture read", why);
    auto record = read ? drv::parse_udp_record(*read, false) : drv::parse_udp_record({}, false);
    if (!record || record->payload.size() != kPayloadBytes) {
      state.SkipWithError(read ? "the capture read gave no datagram of the game's" : why.c_str());
      break;
    }
    drv::UdpHeader header = record->header;
    header.record_id = ++id;
    auto inject = drv::pack_udp_record(header, reply, true);
    auto injected =
        inject ? native_request(device, drv::function::kUdpInject, *inject, 32, "the inject", why)
               : std::nullopt;
    auto answer = injected ? drv::parse_udp_answer(*injected) : drv::parse_udp_answer({});
    if (!answer || answer->code != drv::kUdpAnswerOk || !game.received()) {
      state.SkipWithError("the game did not receive the injected reply");
      break;
    }
  }
  ::close(listener);
  state.counters["datagrams_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeDeviceRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
