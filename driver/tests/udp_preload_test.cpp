// A real program started with the preload library as the routed game of a published scope: its
// datagrams to a public destination are captured by the scope, read by the service through the
// device, and the service's injected reply arrives in the program's receive call; a program the
// scope does not name, and the game's datagrams to this machine, pass untouched.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "driver/driver_host.hpp"
#include "driver/native_codes.hpp"
#include "driver/udp_records.hpp"
#include "platform/network/network_interfaces.hpp"
#include "platform/processes/process_watch.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::driver {
namespace {

namespace rig = testing::driver_rig;
namespace kernel = platform::kernel;

constexpr std::uint32_t kNoMoreEntries = 0x8000001A;

// A 127.0.0.1 UDP socket answering every datagram with "echo:" and its payload.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port_ = ntohs(a.sin_port);
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~Echo() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      char in[512];
      sockaddr_in peer{};
      socklen_t peer_size = sizeof peer;
      const ssize_t n =
          ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
      if (n < 0) continue;
      const std::string out = "echo:" + std::string(in, static_cast<std::size_t>(n));
      (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_size);
    }
  }
  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class UdpPreload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scope_.ok()) << scope_.error;
    // Every program is run by the user the scope names; the image is the program's own.
    auto sockets = ProgramSockets::serve(
        scope_.kernel.wfp, [](std::uint32_t pid, std::uint32_t) -> std::optional<kernel::ProcessInfo> {
          kernel::ProcessInfo info;
          info.pid = pid;
          info.image_path = platform::process_image_path(pid).value_or(std::string());
          info.token.user_sid = "S-1-5-21-11-22-33-1001";
          info.token.session = 1;
          return info;
        });
    ASSERT_TRUE(sockets.ok());
    sockets_ = std::move(sockets).value();
    ASSERT_EQ(::mkfifo(hold_.c_str(), 0600), 0);
    std::filesystem::copy_file(game_, other_);
    std::filesystem::permissions(other_, std::filesystem::perms::owner_all);
  }
  void TearDown() override { sockets_.reset(); }

  // The program run under the preload library, on a thread while the test plays the service.
  // A held program closes each socket only once `let_close` lets it: a socket closed before
  // the service has the answer to its reply would take the reply's binding with it.
  std::thread start(const std::filesystem::path& image, std::vector<std::string> args,
                    test::ProgramOutput& ran, bool held = false,
                    std::vector<std::string> env = {}) {
    args.insert(args.begin(), image.string());
    env.push_back(std::string("LD_PRELOAD=") + QUORVAN_DIVERT_LIBRARY);
    if (held) env.push_back("QUORVAN_UDP_GAME_HOLD=" + hold_.string());
    return std::thread([args, env, &ran] { ran = test::run_program_output(args, env); });
  }
  void let_close() {
    const int fd = ::open(hold_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  // The service's read of the scope's capture queue, repeated while it is empty (the program
  // may not have sent yet), for up to ten seconds.
  rig::Outcome read_captured(std::uint64_t id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto read = rig::request(scope_.kernel, scope_.file, function::kUdpRead,
                               encode(UdpRead{id, 11}), 1024);
      if (read.status != kNoMoreEntries || std::chrono::steady_clock::now() > until) return read;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The next captured datagram of the scope, parsed.
  UdpRecord captured(std::uint64_t& id) {
    const auto read = read_captured(++id);
    EXPECT_EQ(read.status, status::STATUS_SUCCESS);
    auto record = parse_udp_record(read.output, false);
    EXPECT_TRUE(record.ok()) << record.error().message;
    return record.ok() ? *record : UdpRecord{};
  }
  // The service's reply to a captured datagram, injected: the answer's code.
  std::uint32_t inject(const UdpRecord& to, std::uint64_t& id, const std::string& payload) {
    UdpHeader reply = to.header;
    reply.record_id = ++id;
    auto bytes = pack_udp_record(reply, Bytes(payload.begin(), payload.end()), true);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message;
    if (!bytes.ok()) return ~0u;
    const auto injected =
        rig::request(scope_.kernel, scope_.file, function::kUdpInject, *bytes, 32);
    EXPECT_EQ(injected.status, status::STATUS_SUCCESS);
    auto answer = parse_udp_answer(injected.output);
    return answer.ok() ? answer->code : ~0u;
  }
  static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
  // A game whose first socket is closed (as `mode` of the game program closes it) once its reply
  // is in, and which sends again from a new socket of the same port.
  void closed_and_reopened(const char* mode, std::uint64_t& id);

  test::TemporaryMachine machine_;
  const std::filesystem::path game_ = std::filesystem::canonical(QUORVAN_UDP_GAME);
  const std::filesystem::path other_ = machine_.root() / "other-game";
  const std::filesystem::path hold_ = machine_.root() / "game-hold";
  rig::RoutedScope scope_{machine_.root(), game_.string()};
  std::unique_ptr<ProgramSockets> sockets_;
};

// Each way a game sends and receives: its datagram is captured, never sent, and the reply the
// service injects is received as from the destination it sent to.
TEST_F(UdpPreload, ARoutedGamesDatagramsAreCapturedAndTheInjectedReplyIsReceived) {
  std::uint64_t id = 100;
  for (const char* mode : {"sendto", "sendmsg", "connect", "write"}) {
    test::ProgramOutput ran;
    const std::string payload = std::string("ping-") + mode;
    std::thread game = start(game_, {mode, "1.1.1.1", "27015", payload}, ran, true);
    const auto read = read_captured(++id);
    ASSERT_EQ(read.status, status::STATUS_SUCCESS) << mode;
    auto record = parse_udp_record(read.output, false);
    ASSERT_TRUE(record.ok()) << mode << ": " << record.error().message;
    EXPECT_EQ(std::string(record->payload.begin(), record->payload.end()), payload) << mode;
    EXPECT_EQ(record->header.remote_port, 27015u);
    UdpHeader reply = record->header;
    reply.record_id = ++id;
    auto bytes = pack_udp_record(reply, Bytes{'p', 'o', 'n', 'g'}, true);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    const auto injected =
        rig::request(scope_.kernel, scope_.file, function::kUdpInject, *bytes, 32);
    ASSERT_EQ(injected.status, status::STATUS_SUCCESS);
    auto answer = parse_udp_answer(injected.output);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->code, kUdpAnswerOk) << mode;
    let_close();
    game.join();
    EXPECT_EQ(ran.status, 0) << mode << ": " << ran.output;
    EXPECT_EQ(ran.output, "1.1.1.1:27015 pong\n") << mode;
  }
}

// Several datagrams in one call each way: each is captured on its own, and both replies arrive
// in the one receive call, each as from the destination.
TEST_F(UdpPreload, DatagramsSentAndReceivedInBatchesAreEachRouted) {
  std::uint64_t id = 300;
  test::ProgramOutput ran;
  std::thread game = start(game_, {"mmsg", "1.1.1.1", "27015", "batch"}, ran, true);
  // Each read leaves the flow's return binding for the reply to that datagram.
  const UdpRecord first = captured(id);
  EXPECT_EQ(text(first.payload), "batch-1");
  EXPECT_EQ(inject(first, id, "pong-a"), kUdpAnswerOk);
  const UdpRecord second = captured(id);
  EXPECT_EQ(text(second.payload), "batch-2");
  EXPECT_EQ(inject(second, id, "pong-b"), kUdpAnswerOk);
  let_close();
  game.join();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "1.1.1.1:27015 pong-a\n1.1.1.1:27015 pong-b\n");
}

// A socket bound to the wildcard sends from the address the routing gives its destination: the
// captured datagram names that address as its local one (the wildcard names no sender and the
// service could not read the record), and the injected reply reaches the socket.
TEST_F(UdpPreload, AWildcardSocketsDatagramNamesTheAddressItLeavesFrom) {
  const auto source = platform::route_source_address(4, {1, 1, 1, 1});
  if (!source) GTEST_SKIP() << "this machine has no route to a public address";
  std::uint64_t id = 500;
  test::ProgramOutput ran;
  std::thread game = start(game_, {"sendto", "1.1.1.1", "27015", "anywhere"}, ran, true,
                           {"QUORVAN_UDP_GAME_ANY=1"});
  const UdpRecord sent = captured(id);
  EXPECT_EQ(text(sent.payload), "anywhere");
  EXPECT_TRUE(
      std::equal(sent.header.local.begin(), sent.header.local.begin() + 4, source->begin()));
  EXPECT_EQ(inject(sent, id, "pong"), kUdpAnswerOk);
  let_close();
  game.join();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "1.1.1.1:27015 pong\n");
}

// The events the scope's datagrams leave in the diagnostics ring name the flow's tuple: its
// association (30), the capture (18), the service's read (20) and inject (25) and the injection
// call (22); the events made from a request also name its function and id.
TEST_F(UdpPreload, TheDatagramsEventsCarryTheirFlowsTuple) {
  std::uint64_t id = 600;
  test::ProgramOutput ran;
  std::thread game = start(game_, {"sendto", "1.1.1.1", "27015", "told"}, ran, true);
  const UdpRecord captured_one = captured(id);
  const std::uint64_t read_id = id;
  EXPECT_EQ(inject(captured_one, id, "pong"), kUdpAnswerOk);
  let_close();
  game.join();
  ASSERT_EQ(ran.status, 0) << ran.output;
  std::vector<DiagnosticEntry> events;
  for (std::uint64_t after = 0;;) {
    const auto got = rig::request(scope_.kernel, scope_.file, function::kDiagnostics,
                                  encode(Eqt2{++id, Id16{7}, after, 16, 0}), 4736);
    ASSERT_EQ(got.status, status::STATUS_SUCCESS);
    const auto page = decode_eqr2(got.output);
    ASSERT_TRUE(page.ok()) << page.error().message;
    if (page->entries.empty()) break;
    events.insert(events.end(), page->entries.begin(), page->entries.end());
    after = page->entries.back().sequence();
  }
  const auto u16 = [](const DiagnosticEntry& e, std::size_t at) {
    return static_cast<std::uint16_t>(e.bytes[at] | e.bytes[at + 1] << 8);
  };
  const auto u32 = [](const DiagnosticEntry& e, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{e.bytes[at + i]} << (8 * i);
    return v;
  };
  const auto u64 = [&](const DiagnosticEntry& e, std::size_t at) {
    return std::uint64_t{u32(e, at)} | std::uint64_t{u32(e, at + 4)} << 32;
  };
  const UdpHeader& h = captured_one.header;
  struct Expected {
    std::uint16_t kind;
    std::uint32_t operation;  // 0: the event names no request
    std::uint64_t request;
  };
  for (const Expected& x :
       {Expected{30, 0, 0}, Expected{18, 0, 0}, Expected{20, function::kUdpRead, read_id},
        Expected{22, function::kUdpInject, read_id + 1},
        Expected{25, function::kUdpInject, read_id + 1}}) {
    SCOPED_TRACE(x.kind);
    const auto e = std::find_if(events.begin(), events.end(), [&](const DiagnosticEntry& d) {
      return d.kind() == x.kind && d.endpoint() == h.endpoint;
    });
    ASSERT_NE(e, events.end());
    EXPECT_EQ(u64(*e, 40), h.flow);
    EXPECT_EQ(u64(*e, 120), h.endpoint_sequence);
    EXPECT_EQ(u64(*e, 128), h.flow_context);
    EXPECT_TRUE(std::equal(h.local.begin(), h.local.end(), e->bytes.begin() + 160));
    EXPECT_TRUE(std::equal(h.remote.begin(), h.remote.end(), e->bytes.begin() + 176));
    EXPECT_EQ(u16(*e, 224), h.local_port);
    EXPECT_EQ(u16(*e, 226), 27015u);
    EXPECT_EQ(u32(*e, 144), h.compartment);
    EXPECT_EQ(u32(*e, 252) & 1, 1u) << "the flow is named";
    EXPECT_EQ(u32(*e, 256), 4u);
    EXPECT_EQ(u32(*e, 228), x.operation);
    EXPECT_EQ(u64(*e, 240), x.request);
    if (x.kind != 30) {
      EXPECT_EQ(u64(*e, 136), h.capture_sequence);
      EXPECT_EQ(u32(*e, 156), 4u) << "the payload's bytes";
    }
  }
}

// A socket the game closes is released at once, not at the game's exit: a new socket on the same
// port is a new endpoint with a flow of its own, and its reply reaches it.
// Duplicating another descriptor onto the socket's closes it just the same.
TEST_F(UdpPreload, AClosedSocketIsReleasedBeforeItsProcessExits) {
  std::uint64_t id = 400;
  for (const char* mode : {"reopen", "reopen-dup2", "reopen-dup3"}) {
    SCOPED_TRACE(mode);
    closed_and_reopened(mode, id);
  }
}

void UdpPreload::closed_and_reopened(const char* mode, std::uint64_t& id) {
  test::ProgramOutput ran;
  std::thread game = start(game_, {mode, "1.1.1.1", "27015", "again"}, ran, true);
  const UdpRecord closed = captured(id);
  EXPECT_EQ(text(closed.payload), "again-1");
  EXPECT_EQ(inject(closed, id, "pong-1"), kUdpAnswerOk);
  let_close();
  const UdpRecord reopened = captured(id);
  EXPECT_EQ(text(reopened.payload), "again-2");
  EXPECT_EQ(closed.header.local_port, reopened.header.local_port);
  EXPECT_NE(closed.header.endpoint, reopened.header.endpoint);
  EXPECT_NE(closed.header.flow, reopened.header.flow);
  EXPECT_EQ(inject(reopened, id, "pong-2"), kUdpAnswerOk);
  let_close();
  game.join();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "1.1.1.1:27015 pong-1\n1.1.1.1:27015 pong-2\n");
}

// A socket the game duplicated lives on when one of its descriptors closes: it is released only
// with its last one, so the copy's datagram is the same endpoint's and flow's, and its reply
// reaches it.
TEST_F(UdpPreload, ADuplicatedSocketIsReleasedOnlyWithItsLastDescriptor) {
  std::uint64_t id = 500;
  test::ProgramOutput ran;
  std::thread game = start(game_, {"dup", "1.1.1.1", "27015", "twice"}, ran, true);
  const UdpRecord first = captured(id);
  EXPECT_EQ(text(first.payload), "twice-1");
  EXPECT_EQ(inject(first, id, "pong-1"), kUdpAnswerOk);
  let_close();
  const UdpRecord second = captured(id);
  EXPECT_EQ(text(second.payload), "twice-2");
  EXPECT_EQ(first.header.endpoint, second.header.endpoint);
  EXPECT_EQ(first.header.flow, second.header.flow);
  EXPECT_EQ(inject(second, id, "pong-2"), kUdpAnswerOk);
  let_close();
  game.join();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "1.1.1.1:27015 pong-1\n1.1.1.1:27015 pong-2\n");
}

// What the scope does not take goes out and comes back for real: a program it does not name,
// and the game's own datagrams to a loopback destination (never a public one).
TEST_F(UdpPreload, WhatTheScopeDoesNotTakePassesUntouched) {
  Echo echo;
  const std::string port = std::to_string(echo.port());
  struct Case {
    const char* name;
    std::filesystem::path image;
    const char* mode;
  };
  const Case cases[] = {
      {"another program", other_, "sendto"},
      {"another program, connected", other_, "connect"},
      {"the game to this machine", game_, "sendmsg"},
  };
  std::uint64_t id = 200;
  for (const auto& c : cases) {
    test::ProgramOutput ran;
    start(c.image, {c.mode, "127.0.0.1", port, "hello"}, ran).join();
    EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.output;
    EXPECT_EQ(ran.output, "127.0.0.1:" + port + " echo:hello\n") << c.name;
    EXPECT_EQ(rig::request(scope_.kernel, scope_.file, function::kUdpRead,
                           encode(UdpRead{++id, 11}), 1024)
                  .status,
              kNoMoreEntries)
        << c.name << ": nothing was captured";
  }
  // Another program's datagram to a public destination is not taken either: it is sent for
  // real, which its loopback-bound socket cannot do.
  test::ProgramOutput ran;
  start(other_, {"sendto", "1.1.1.1", "27015", "hello"}, ran).join();
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output.rfind("error sendto ", 0), 0u) << ran.output;
}

}  // namespace
}  // namespace quorvan::driver
