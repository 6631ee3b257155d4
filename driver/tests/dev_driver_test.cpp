// The development driver model: what its device requests change, whose connects it redirects
// and with what context, and the datagram records it hands out and the replies it injects.

#include "dev_driver.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "api_types/demo_loopback.hpp"
#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "driver/driver_host.hpp"
#include "driver/native_codes.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/model/redirect_context.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::driver {
namespace {

namespace kernel = platform::kernel;
namespace filtering = platform::filtering;
using Bytes = std::vector<std::uint8_t>;

// The ids are just labels in the model's process table. kService opens the device and is the
// default caller of control(), and kGame is the process whose traffic is selected.
constexpr kernel::ProcessId kService = 100;
constexpr kernel::ProcessId kGame = 200;
constexpr std::uint16_t kPort = 47662;

// Widens each byte to a two-byte unit, low byte first, and adds a two-byte terminator, so it is
// right for ASCII paths only. "/games/game.exe" has 15 characters and becomes 32 bytes, and that
// size with the terminator goes into the select record's length field.
Bytes utf16(const std::string& text) {
  Bytes out;
  for (unsigned char c : text) out.insert(out.end(), {c, 0});
  out.insert(out.end(), {0, 0});
  return out;
}

// The four octets go in the leading bytes in reading order. The rest must stay zero, because tests
// compare whole addresses with ==.
filtering::IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  filtering::IpAddress address{};
  address[0] = a, address[1] = b, address[2] = c, address[3] = d;
  return address;
}

// The starting status is no success code, so a request whose completion has not run by the time
// the call returns cannot pass for one that succeeded.
struct Outcome {
  std::uint32_t status = 0xFFFFFFFF;
  Bytes output;
};

// The game's application id as the stack reports it, and as the service's filters name it.
Bytes game_app_id() {
  return platform::wfp_app_id_from_executable("/games/Game.exe").value();
}

// What the service adds for the game, in a dynamic session of its own: the session.
filtering::SessionId add_service_objects(filtering::FilterEngine& engine) {
  // The objects are added in order of dependence, with the filters last because they name the
  // sublayer and the callouts. The checks are EXPECT and not ASSERT because gtest's fatal checks
  // cannot be used in a function that returns a value. The caller owns the returned session and
  // must close it before the driver goes away.
  const auto objects = dev::wfp::objects_for(game_app_id());
  const auto session = engine.open_session(true);
  EXPECT_EQ(engine.add_provider(session, objects.provider), filtering::error::kSuccess);
  EXPECT_EQ(engine.add_sublayer(session, objects.sublayer), filtering::error::kSuccess);
  for (const auto& callout : objects.callouts) {
    EXPECT_EQ(engine.add_callout(session, callout), filtering::error::kSuccess);
  }
  for (const auto& filter : objects.filters) {
    std::uint64_t id = 0;
    EXPECT_EQ(engine.add_filter(session, filter, &id), filtering::error::kSuccess);
  }
  return session;
}

// Sets up the state the tests start from: both processes running, the driver started, the
// service's filters in the engine and the device opened by the service. Nothing is registered,
// selected or armed yet. A test gets there through register_service(), select_game() and arm(), in
// that order, or through arm_for_game(), which does all three.
class DevDriverModel : public ::testing::Test {
 protected:
  DevDriverModel() {
    kernel_.processes.start({kService, "/srv/route-service", {}});
    kernel_.processes.start({kGame, "/games/Game.exe", {}});
    EXPECT_EQ(driver_.start(), status::STATUS_SUCCESS);
    service_session_ = add_service_objects(kernel_.wfp);
    file_ = kernel_.io.open(std::string(dev::kDeviceLinkName), {kService}).file;
  }
  // The service's filters go before the driver unregisters the callouts they name.
  ~DevDriverModel() override { kernel_.wfp.close_session(service_session_); }

  // Sends one device request and returns what its completion reported. The callback writes to a
  // local by reference, so this suits only requests that complete before device_control returns. A
  // read that has to wait for a datagram must be issued directly, with a result variable that
  // outlives the wait.
  Outcome control(std::uint32_t code, const Bytes& input, std::uint32_t output,
                  kernel::ProcessId caller = kService) {
    Outcome got;
    kernel_.io.device_control(file_, {caller}, code, input, output,
                              [&](const kernel::Completion& c) {
                                got = {c.status, c.output};
                              });
    return got;
  }
  // The record holds the header word at 0, the process id at 4 and the port at 8, all
  // little-endian. The process id is a parameter apart from the caller, so a test can name a
  // process other than the one making the request.
  std::uint32_t register_service(std::uint32_t pid, std::uint16_t port) {
    Bytes in(dev::kRegisterBytes, 0);
    base::store_le<std::uint32_t>(in.data(), dev::kRegisterHeader);
    base::store_le<std::uint32_t>(in.data() + 4, pid);
    base::store_le<std::uint16_t>(in.data() + 8, port);
    return control(dev::kRegisterCode, in, 0).status;
  }
  // Selects the game by the service's form of its identifier; the session value.
  std::uint64_t select_game() {
    // The process id goes at 4, the identifier's length in bytes at 16 and the identifier itself
    // at kSelectIdentifierAt. The record has a fixed size, so a longer path must still fit behind
    // that offset or the copy runs past the buffer.
    Bytes in(dev::kSelectBytes, 0);
    // The path is in lower case although the process was started as "/games/Game.exe", and the
    // select is still expected to succeed.
    const Bytes id = utf16("/games/game.exe");
    base::store_le<std::uint32_t>(in.data(), dev::kSelectHeader);
    base::store_le<std::uint32_t>(in.data() + 4, kGame);
    base::store_le<std::uint64_t>(in.data() + 8, 77);
    base::store_le<std::uint32_t>(in.data() + 16, static_cast<std::uint32_t>(id.size()));
    std::copy(id.begin(), id.end(), in.begin() + dev::kSelectIdentifierAt);
    const auto answer = control(dev::kSelectCode, in, dev::kSelectAnswerBytes);
    EXPECT_EQ(answer.status, status::STATUS_SUCCESS);
    // The size is checked before the fields are read, since a refused request may have no output.
    // The zero returned here is what arm_for_game() rejects as no session value.
    if (answer.output.size() != dev::kSelectAnswerBytes) return 0;
    EXPECT_EQ(base::load_le<std::uint32_t>(answer.output.data()), 0x00180004u);
    EXPECT_EQ(base::load_le<std::uint32_t>(answer.output.data() + 4), kGame);
    return base::load_le<std::uint64_t>(answer.output.data() + 8);
  }
  // The lease in milliseconds goes at 4, the flags at 8 and the session value at 16, while bytes
  // 12 to 15 stay zero. The value has to be the one the latest select answered, as any other is
  // refused.
  std::uint32_t arm(std::uint32_t lease, std::uint32_t flags, std::uint64_t value) {
    Bytes in(dev::kArmBytes, 0);
    base::store_le<std::uint32_t>(in.data(), dev::kArmHeader);
    base::store_le<std::uint32_t>(in.data() + 4, lease);
    base::store_le<std::uint32_t>(in.data() + 8, flags);
    base::store_le<std::uint64_t>(in.data() + 16, value);
    return control(dev::kArmCode, in, 0).status;
  }
  // The ASSERTs return from this helper and not from the test that called it. A failure here is
  // recorded, but the test body runs on with an unarmed driver, so look at the first failure
  // reported.
  void arm_for_game() {
    ASSERT_EQ(register_service(kService, kPort), status::STATUS_SUCCESS);
    const auto value = select_game();
    ASSERT_NE(value, 0u);
    ASSERT_EQ(arm(10'000, dev::kArmTcpRedirect | dev::kArmUdpCapture, value),
              status::STATUS_SUCCESS);
  }
  // The application id is the game's whatever pid is given, which lets a test pose as a second
  // process of the same image. The protocol defaults to 6, TCP, and datagram tests pass 17, UDP.
  // The layer is left at its default, so those tests must also set it, along with the packet.
  filtering::ClassifyValues from_game(kernel::ProcessId pid, const filtering::IpAddress& remote,
                                      std::uint16_t remote_port, std::uint8_t protocol = 6) {
    filtering::ClassifyValues values;
    values.protocol = protocol;
    values.local_port = 50'000;
    values.remote = remote;
    values.remote_port = remote_port;
    values.app_id = game_app_id();
    values.process_id = pid;
    return values;
  }
  // The counters are read through the device like any other request, so the open handle must still
  // be accepted. An answer that does not decode gives a default record, and the caller's
  // comparisons then fail instead of crashing.
  api_types::V1DriverDiagnostics statistics() {
    const auto answer = control(dev::kStatisticsCode, {}, dev::kStatisticsBytes);
    EXPECT_EQ(answer.status, status::STATUS_SUCCESS);
    return dev::decode_statistics(answer.output).value_or(api_types::V1DriverDiagnostics{});
  }

  // The driver holds a reference to the kernel, so the kernel is declared first and destroyed
  // last.
  kernel::Kernel kernel_;
  DevDriver driver_{kernel_};
  filtering::SessionId service_session_ = 0;
  kernel::FileId file_ = 0;
};

TEST_F(DevDriverModel, RedirectsOnlyTheArmedGamesPublicConnectsWithWhereTheyWereGoing) {
  // Nothing is redirected before the arm, and an arm needs the selection's session value.
  EXPECT_EQ(connect_verdict(kernel_.wfp, from_game(kGame, v4(8, 8, 8, 8), 443), 4).kind,
            platform::ConnectVerdict::Kind::permit);
  ASSERT_EQ(register_service(kService, kPort), status::STATUS_SUCCESS);
  const auto value = select_game();
  // A wrong session value is refused without spoiling the selection: the next arm, with the right
  // value, succeeds with no new select between them.
  EXPECT_EQ(arm(10'000, 3, value + 1), status::STATUS_INVALID_PARAMETER);
  ASSERT_EQ(arm(10'000, 3, value), status::STATUS_SUCCESS);

  const auto verdict = connect_verdict(kernel_.wfp, from_game(kGame, v4(8, 8, 8, 8), 443), 4);
  ASSERT_EQ(verdict.kind, platform::ConnectVerdict::Kind::redirect);
  EXPECT_EQ(verdict.address, v4(127, 0, 0, 1));
  EXPECT_EQ(verdict.port, kPort);
  // The record is looked up by the local port, 50,000, which from_game() gives to each connect it
  // describes.
  const auto record = kernel_.wfp.redirect_record(4, 50'000);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->target_pid, kService);
  // The original destination travels inside the context. Its port is in network order, so 0x01,
  // 0xBB is 1 * 256 + 187 = 443, and the four address bytes follow. Only these first 16 bytes are
  // compared, and the size is asserted first so that the range is valid.
  const Bytes expected_head{'Q', 'V', 'G', 'P', 1, 0, 52, 0, 2, 0, 0x01, 0xBB, 8, 8, 8, 8};
  ASSERT_EQ(record->context.size(), dev::kRedirectContextBytes);
  EXPECT_EQ(Bytes(record->context.begin(), record->context.begin() + 16), expected_head);

  struct Case {
    const char* name;
    filtering::ClassifyValues values;
  };
  // The second row keeps the game's application id and changes only the process id to 201, so
  // matching the image is not enough to be redirected.
  const Case left_alone[] = {
      {"a non-public destination", from_game(kGame, v4(10, 1, 2, 3), 443)},
      {"another process of the same image", from_game(kGame + 1, v4(8, 8, 8, 8), 443)},
  };
  for (const auto& c : left_alone) {
    EXPECT_EQ(connect_verdict(kernel_.wfp, c.values, 4).kind,
              platform::ConnectVerdict::Kind::permit)
        << c.name;
  }
  // The service's permit filter keeps the non-public connect from the callout; a datagram's
  // destination, which no filter names, the driver checks itself.
  auto datagram = from_game(kGame, v4(10, 1, 2, 3), 27015, 17);
  datagram.layer = filtering::Layer::datagram_data_v4;
  // A bare UDP header in network order: source port 0xC350 = 50,000, destination port 0x6987 =
  // 27,015, length 8 for a header with no payload, and checksum 0. The ports agree with those in
  // the classify values.
  datagram.packet = {0xC3, 0x50, 0x69, 0x87, 0, 8, 0, 0};
  EXPECT_TRUE(kernel_.wfp.classify(datagram).permitted);
  auto counted = statistics();
  EXPECT_TRUE(counted.armed);
  EXPECT_EQ(counted.arm_flags, 3u);
  EXPECT_EQ(counted.selected_process_id, kGame);
  EXPECT_EQ(counted.tcp_redirects, 1u);
  EXPECT_EQ(counted.non_public_bypasses, 1u);
  EXPECT_EQ(counted.selected_datagrams, 0u);
  EXPECT_EQ(counted.other_process_bypasses, 1u);

  // An unrenewed lease lapses on the driver's side.
  kernel_.advance_ms(10'001);
  // The clock has moved one millisecond past the 10,000 ms lease with no second arm, so the same
  // connect that was redirected above is now permitted.
  EXPECT_EQ(connect_verdict(kernel_.wfp, from_game(kGame, v4(8, 8, 8, 8), 443), 4).kind,
            platform::ConnectVerdict::Kind::permit);
  EXPECT_FALSE(statistics().armed);
}

// A demo build's road has its relays and the game's destination on loopback: once the process
// allows it, the armed game's loopback connects are taken over like public ones, and the other
// non-public ranges still are not; the release build cannot allow it. The switch lasts for the
// process, so it is asked for in a child of its own.
TEST_F(DevDriverModel, TakesOverLoopbackOnlyOnceADemoRoadAllowsIt) {
  arm_for_game();
  auto redirected = [&](filtering::IpAddress to) {
    return connect_verdict(kernel_.wfp, from_game(kGame, to, 443), 4).kind ==
           platform::ConnectVerdict::Kind::redirect;
  };
  EXPECT_FALSE(redirected(v4(127, 0, 0, 1)));
  // Must run only in the child that EXPECT_EXIT starts, because its first step flips the
  // process-wide switch and would change what later tests see. It returns one bool since
  // expectations that fail in the child would not be recorded in the parent.
  auto rule_holds = [&] {
    const bool allowed = api_types::allow_demo_loopback_routes().ok();
#ifdef QUORVAN_DEMO_ANCHOR
    return allowed && redirected(v4(127, 0, 0, 1)) && redirected(v4(127, 9, 8, 7)) &&
           !redirected(v4(10, 0, 0, 1)) && !redirected(v4(0, 0, 0, 0));
#else
    return !allowed && !redirected(v4(127, 0, 0, 1));
#endif
  };
  // The verdict comes back as the child's exit code, 0 when the rule holds and 1 when it does not.
  EXPECT_EXIT(std::exit(rule_holds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(DevDriverModel, RefusesARegistrationNamingAnotherProcessOrNoPort) {
  // The caller is process 100 and the record names 105, so the two must match. Both registrations
  // here are refused, which leaves the driver without one for the select below.
  EXPECT_EQ(register_service(kService + 5, kPort), status::STATUS_ACCESS_DENIED);
  EXPECT_EQ(register_service(kService, 0), status::STATUS_INVALID_PARAMETER);
  // Without a registration nothing can be selected.
  Bytes in(dev::kSelectBytes, 0);
  base::store_le<std::uint32_t>(in.data(), dev::kSelectHeader);
  base::store_le<std::uint32_t>(in.data() + 4, kGame);
  // The identifier is four bytes long, the letter a and a terminator in the form utf16() produces,
  // so apart from its timing the request has a plausible shape. It is refused with 0xC0000184, the
  // platform's invalid-device-state status, and not as a bad parameter.
  base::store_le<std::uint32_t>(in.data() + 16, 4);
  in[24] = 'a';
  EXPECT_EQ(control(dev::kSelectCode, in, dev::kSelectAnswerBytes).status, 0xC0000184u);
}

TEST_F(DevDriverModel, HandsTheGamesDatagramsToAWaitingReadAndInjectsTheReply) {
  arm_for_game();
  // Stays empty while the read is pending. It is declared in the test body and not inside
  // control() because the completion runs later, during the classify call below, and writes to it
  // by reference.
  std::optional<Outcome> read;
  kernel_.io.device_control(file_, {kService}, dev::kReadRecordCode, {}, dev::kRecordBufferBytes,
                            [&](const kernel::Completion& c) {
                              read = Outcome{c.status, c.output};
                            });
  ASSERT_FALSE(read);  // waits for a datagram

  auto datagram = from_game(kGame, v4(8, 8, 4, 4), 27015, 17);
  datagram.layer = filtering::Layer::datagram_data_v4;
  datagram.flow_handle = 0x50001;
  // The UDP length is 12, the 8-byte header plus the 4 bytes of payload.
  datagram.packet = {0xC3, 0x50, 0x69, 0x87, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  // The capture completes the waiting read before classify returns, so the result can be examined
  // right away with no waiting.
  const auto result = kernel_.wfp.classify(datagram);
  EXPECT_FALSE(result.permitted);
  EXPECT_TRUE(result.absorbed);  // the game is told it went
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, status::STATUS_SUCCESS);
  // A reference into the stored completion, used again to build the reply, so `read` must not be
  // reassigned before then.
  const Bytes& record = read->output;
  // The UDP header is not handed out: the record is an 84-byte header followed by the 4 payload
  // bytes, 88 in all. The length field at 4 counts the whole record, and the one at
  // kPayloadLengthAt counts just the payload.
  ASSERT_EQ(record.size(), dev::kRecordHeaderBytes + 4);
  EXPECT_EQ(base::load_le<std::uint32_t>(record.data()), dev::kRecordHeaderWord);
  EXPECT_EQ(base::load_le<std::uint32_t>(record.data() + 4), record.size());
  EXPECT_EQ(record[8], 4);
  EXPECT_EQ(base::load_le<std::uint64_t>(record.data() + 16), 0x50001u);
  // Ports in the record are little-endian, unlike those in the packet.
  EXPECT_EQ(base::load_le<std::uint16_t>(record.data() + 44), 50'000);
  EXPECT_EQ(base::load_le<std::uint16_t>(record.data() + 46), 27015);
  EXPECT_EQ(Bytes(record.begin() + 64, record.begin() + 68), (Bytes{8, 8, 4, 4}));
  EXPECT_EQ(base::load_le<std::uint32_t>(record.data() + dev::kPayloadLengthAt), 4u);
  EXPECT_EQ(Bytes(record.begin() + 84, record.end()), (Bytes{'p', 'i', 'n', 'g'}));

  // The reply carries the capture's identity; it reaches the game's socket from the destination.
  std::optional<filtering::ClassifyValues> delivered;
  // The sink has to be in place before the inject request, because delivery happens within it.
  kernel_.wfp.set_datagram_sink([&](const filtering::ClassifyValues& v) { delivered = v; });
  Bytes reply(dev::kRecordHeaderBytes, 0);
  base::store_le<std::uint32_t>(reply.data(), dev::kRecordHeaderWord);
  base::store_le<std::uint32_t>(reply.data() + 4, dev::kRecordHeaderBytes + 4);
  // Bytes 8 to 79 go back unchanged, among them the flow handle at 16, the ports at 44 and 46 and
  // the destination at 64. The header word and both lengths are written separately, so a reply may
  // differ in size from the datagram it answers.
  std::copy(record.begin() + 8, record.begin() + 80, reply.begin() + 8);
  base::store_le<std::uint32_t>(reply.data() + dev::kPayloadLengthAt, 4);
  reply.insert(reply.end(), {'p', 'o', 'n', 'g'});
  EXPECT_EQ(control(dev::kInjectCode, reply, 0).status, status::STATUS_SUCCESS);
  ASSERT_TRUE(delivered);
  // Local and remote keep the meaning they had on the way out, so the source the game sees is the
  // address it sent to. The payload starts after the 8 bytes of a UDP header.
  EXPECT_EQ(delivered->remote, v4(8, 8, 4, 4));
  EXPECT_EQ(delivered->remote_port, 27015);
  EXPECT_EQ(delivered->local_port, 50'000);
  EXPECT_EQ(Bytes(delivered->packet.begin() + 8, delivered->packet.end()),
            (Bytes{'p', 'o', 'n', 'g'}));

  // A record whose length field lies outside 84..65592 is refused.
  for (const std::uint32_t length : {83u, 65'593u}) {
    Bytes bad = reply;
    base::store_le<std::uint32_t>(bad.data() + 4, length);
    EXPECT_EQ(control(dev::kInjectCode, bad, 0).status, status::STATUS_INVALID_PARAMETER) << length;
  }
  const auto counted = statistics();
  EXPECT_EQ(counted.selected_datagrams, 1u);
  EXPECT_EQ(counted.injected_replies, 1u);
  EXPECT_EQ(counted.rejected_replies, 2u);
}

TEST_F(DevDriverModel, AWaitingReadEndsCancelledWhenTheGameExits) {
  arm_for_game();
  // The model sees the game once before it exits.
  (void)statistics();
  std::optional<std::uint32_t> ended;
  // Issued directly because this read stays pending, and only its final status is kept.
  kernel_.io.device_control(file_, {kService}, dev::kReadRecordCode, {}, dev::kRecordBufferBytes,
                            [&](const kernel::Completion& c) { ended = c.status; });
  ASSERT_FALSE(ended);
  kernel_.processes.exit(kGame);
  // The statistics request comes before the check of `ended`, so the test does not settle whether
  // the exit itself or the next request ends the read.
  const auto counted = statistics();
  EXPECT_EQ(ended, status::STATUS_CANCELLED);
  EXPECT_EQ(counted.process_exit_clears, 1u);
  EXPECT_EQ(counted.selected_process_id, 0u);
  EXPECT_FALSE(counted.armed);
}

// A loopback TCP socket bound to an ephemeral port; its port.
platform::FileHandle bound_socket(std::uint16_t& port, bool listening) {
  // These are real sockets of the operating system. Port 0 in the zeroed address lets the system
  // choose, and getsockname reads the choice back into `port`. Sockets that will connect are bound
  // too, so their source port is known beforehand. On failure the handle is invalid and `port` is
  // left untouched.
  platform::FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (listening && ::listen(fd.get(), 4) != 0)) {
    return platform::FileHandle();
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Connects a socket of `from` to the listener and returns the accepted end.
platform::FileHandle accept_from(int listener, int from, std::uint16_t listener_port) {
  // One thread can do both ends, because a loopback connect completes once the connection is
  // queued in the listener's backlog, before accept is called. The listener must therefore be
  // listening already. A failed connect gives an invalid handle.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listener_port);
  if (::connect(from, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  return platform::FileHandle(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(DevDriverRedirect, TheAcceptingServiceReadsARedirectedConnectionsContextThroughTheEngine) {
  // Declared first so that it is destroyed after the kernel, the driver and the sockets.
  test::TemporaryMachine machine;
  kernel::Kernel kernel;
  DevDriver driver(kernel);
  ASSERT_EQ(driver.start(), status::STATUS_SUCCESS);
  const auto service_session = add_service_objects(kernel.wfp);
  // The test's own process id stands for the service, as it is this process that really accepts
  // the connection and asks for its context.
  const auto self = static_cast<kernel::ProcessId>(::getpid());
  constexpr kernel::ProcessId kGameProcess = 4242;
  kernel.processes.start({self, "/srv/route-service", {}});
  kernel.processes.start({kGameProcess, "/games/Game.exe", {}});
  // The lookup captures the kernel by reference, so the returned object must not outlive it. The
  // declaration order sees to that.
  auto sockets = ProgramSockets::serve(
      kernel.wfp, [&](std::uint32_t pid, std::uint32_t) { return kernel.processes.find(pid); });
  ASSERT_TRUE(sockets.ok());

  std::uint16_t listener_port = 0;
  std::uint16_t game_port = 0;
  std::uint16_t other_port = 0;
  auto listener = bound_socket(listener_port, true);
  auto game = bound_socket(game_port, false);
  // Never passed to the driver. It is the counterpart that reaches the listener without a
  // redirect.
  auto other = bound_socket(other_port, false);
  ASSERT_TRUE(listener.valid() && game.valid() && other.valid());

  // This process is the service: it registers its listener and arms the driver for the game.
  const auto file = kernel.io.open(std::string(dev::kDeviceLinkName), {self}).file;
  // Like the fixture's control(), this works only for requests that complete within the call.
  const auto call = [&](std::uint32_t code, const Bytes& input, std::uint32_t output) {
    Outcome got;
    kernel.io.device_control(file, {self}, code, input, output, [&](const kernel::Completion& c) {
      got = {c.status, c.output};
    });
    return got;
  };
  Bytes reg(dev::kRegisterBytes, 0);
  base::store_le<std::uint32_t>(reg.data(), dev::kRegisterHeader);
  base::store_le<std::uint32_t>(reg.data() + 4, self);
  base::store_le<std::uint16_t>(reg.data() + 8, listener_port);
  ASSERT_EQ(call(dev::kRegisterCode, reg, 0).status, status::STATUS_SUCCESS);
  Bytes select(dev::kSelectBytes, 0);
  const Bytes id = utf16("/games/game.exe");
  base::store_le<std::uint32_t>(select.data(), dev::kSelectHeader);
  base::store_le<std::uint32_t>(select.data() + 4, kGameProcess);
  base::store_le<std::uint32_t>(select.data() + 16, static_cast<std::uint32_t>(id.size()));
  std::copy(id.begin(), id.end(), select.begin() + dev::kSelectIdentifierAt);
  const auto selected = call(dev::kSelectCode, select, dev::kSelectAnswerBytes);
  ASSERT_EQ(selected.output.size(), dev::kSelectAnswerBytes);
  Bytes arm(dev::kArmBytes, 0);
  base::store_le<std::uint32_t>(arm.data(), dev::kArmHeader);
  base::store_le<std::uint32_t>(arm.data() + 4, 10'000);
  base::store_le<std::uint32_t>(arm.data() + 8, dev::kArmTcpRedirect);
  // The session value is little-endian in both records, so its eight bytes are copied from offset
  // 8 of the answer to offset 16 of the arm request without decoding.
  std::copy(selected.output.begin() + 8, selected.output.begin() + 16, arm.begin() + 16);
  ASSERT_EQ(call(dev::kArmCode, arm, 0).status, status::STATUS_SUCCESS);

  // The game's connect to a public destination from its bound port is redirected.
  platform::ConnectQuery query;
  query.pid = kGameProcess;
  // The port must be the one the game's socket is really bound to, since the connection accepted
  // below comes from it and has to be matched with this redirect.
  query.local_port = game_port;
  query.remote = v4(8, 8, 8, 8);
  query.remote_port = 443;
  const auto verdict = (*sockets)->connect(query);
  ASSERT_EQ(verdict.kind, platform::ConnectVerdict::Kind::redirect);
  EXPECT_EQ(verdict.port, listener_port);

  // The verdict only says where the connect should go, so the test carries it out by connecting
  // the game's socket to the listener itself.
  auto accepted = accept_from(listener.get(), game.get(), listener_port);
  ASSERT_TRUE(accepted.valid());
  auto context = platform::query_wfp_redirect_context({accepted.get()});
  ASSERT_TRUE(context.ok()) << context.error();
  ASSERT_EQ(context->size(), dev::kRedirectContextBytes);
  EXPECT_EQ(Bytes(context->begin(), context->begin() + 16),
            (Bytes{'Q', 'V', 'G', 'P', 1, 0, 52, 0, 2, 0, 0x01, 0xBB, 8, 8, 8, 8}));

  // A connection that was never redirected has no context.
  auto plain = accept_from(listener.get(), other.get(), listener_port);
  ASSERT_TRUE(plain.valid());
  auto none = platform::query_wfp_redirect_context({plain.get()});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), 1168u);  // ERROR_NOT_FOUND
  // There is no fixture here to do it, so the filters are removed by hand before the driver is
  // destroyed.
  kernel.wfp.close_session(service_session);
}

}  // namespace
}  // namespace quorvan::driver
