// The request pipe's connections: shape rules, frame bounds, caller identification and the
// listener's pause after pipe errors, served by the real listener and host request handling.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "acknowledgement_assembly.hpp"
#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "base/async_wait.hpp"
#include "base/little_endian.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "support/pipe_client.hpp"
#include "support/request_json.hpp"
#include "support/request_pipe.hpp"
#include "testing/machine/step_faults.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/host.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

// Clients of this process that open the request pipe and never send a request; a client the
// service drops opens it again at once. One thread watches them all and ends with the value.
class ReconnectingSilentClients {
 public:
  explicit ReconnectingSilentClients(int count) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    for (int i = 0; i < count; ++i) {
      const int fd = open_silently();
      if (fd < 0) return;
      fds_.push_back(fd);
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~ReconnectingSilentClients() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(stop_);
  }
  ReconnectingSilentClients(const ReconnectingSilentClients&) = delete;
  ReconnectingSilentClients& operator=(const ReconnectingSilentClients&) = delete;
  std::size_t connected() const { return fds_.size(); }
  std::size_t reconnects() const { return reconnects_.load(); }

 private:
  // Connected, with the platform's open request (its marker and the desired access) sent.
  static int open_silently() {
    const int fd = test::connect_to_request_pipe();
    if (fd < 0) return -1;
    std::vector<std::uint8_t> open;
    base::append_le<std::uint32_t>(open, 0x314F5051);
    base::append_le<std::uint32_t>(open, platform::kGenericRead | platform::kGenericWrite);
    if (::send(fd, open.data(), open.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(open.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void watch() {
    for (;;) {
      std::vector<pollfd> watched{{stop_, POLLIN, 0}};
      for (int fd : fds_) watched.push_back({fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0) return;
      if (watched[0].revents != 0) return;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (watched[i + 1].revents == 0) continue;
        std::uint8_t answer[64];
        const ssize_t got = ::recv(fds_[i], answer, sizeof answer, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == EAGAIN)) continue;  // the open's verdict
        ::close(fds_[i]);
        fds_[i] = open_silently();
        if (fds_[i] < 0) return;
        ++reconnects_;
      }
    }
  }
  int stop_;
  std::vector<int> fds_;
  std::atomic<std::size_t> reconnects_{0};
  std::thread watcher_;
};

// Processes of their own, each running as `uid` with one connection to the request pipe that
// never sends a request, opened again whenever the service drops it. Forked from a process with
// threads, each child makes only system calls; killed and reaped when this goes.
class SilentProcesses {
 public:
  SilentProcesses(int count, unsigned uid) {
    constexpr std::string_view prefix = "\\\\.\\pipe\\";
    auto path =
        platform::object_socket_path("pipe", v1_gen2_control::kGen2PipeName.substr(prefix.size()));
    if (!path.ok()) return;
    // The address is made here, as a child of a threaded process makes only system calls: a path
    // too deep for a socket address is reached through a descriptor of its folder, which the
    // children inherit.
    std::string reach = *path;
    if (reach.size() >= sizeof(sockaddr_un::sun_path)) {
      const auto slash = reach.rfind('/');
      folder_ = ::open(reach.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder_ < 0) return;
      reach = "/proc/self/fd/" + std::to_string(folder_) + reach.substr(slash);
    }
    if (reach.size() >= sizeof(sockaddr_un::sun_path)) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, reach.c_str(), reach.size() + 1);
    std::vector<std::uint8_t> open;
    base::append_le<std::uint32_t>(open, 0x314F5051);
    base::append_le<std::uint32_t>(open, platform::kGenericRead | platform::kGenericWrite);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(report[0]);
        run_child(address, open, uid, report[1]);
      }
      if (child < 0) break;
      children_.push_back(child);
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~SilentProcesses() {
    for (pid_t child : children_) ::kill(child, SIGKILL);
    for (pid_t child : children_) ::waitpid(child, nullptr, 0);
    if (report_ >= 0) ::close(report_);
    if (folder_ >= 0) ::close(folder_);
  }
  SilentProcesses(const SilentProcesses&) = delete;
  SilentProcesses& operator=(const SilentProcesses&) = delete;

  // Waits (within a bound) until every child has opened the pipe once and `dropped` of their
  // connections have been dropped by the service; whether they had.
  bool wait_for(std::size_t dropped, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (opened_ < children_.size() || dropped_ < dropped) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watched{report_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
      char marks[256];
      const ssize_t n = ::read(report_, marks, sizeof marks);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n; ++i) (marks[i] == 'o' ? opened_ : dropped_)++;
    }
    return true;
  }
  std::size_t count() const { return children_.size(); }

 private:
  [[noreturn]] static void run_child(const sockaddr_un& address, const std::vector<std::uint8_t>& open,
                                     unsigned uid, int report) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    char mark = 'o';
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) ::_exit(1);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::send(fd, open.data(), open.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(open.size())) {
        ::_exit(1);
      }
      (void)::write(report, &mark, 1);
      mark = 'd';
      // The open's verdict, then nothing until the service drops the connection.
      std::uint8_t answer[64];
      while (::recv(fd, answer, sizeof answer, 0) > 0) {
      }
      ::close(fd);
    }
  }
  std::vector<pid_t> children_;
  int report_ = -1;
  int folder_ = -1;
  std::size_t opened_ = 0;
  std::size_t dropped_ = 0;
};

TEST(LocalRequestShape, BoundsAndZeroFields) {
  auto credentials = [](std::size_t assertion, std::size_t bearer) {
    return at::V1Gen2ClientCommand{
        at::V1Gen2CredentialsRequest{false, std::string(assertion, 'a'), std::string(bearer, 'b')}};
  };
  at::V1Gen2Direct direct{};
  direct.application[3] = 1;
  direct.selection_generation = direct.selection_revision = direct.intent_revision = 1;
  auto no_intent = direct;
  no_intent.intent_revision = 0;
  auto zero_app = direct;
  zero_app.application = {};
  at::V1Gen2DiagnosticRequest diagnostics{};
  diagnostics.selection_revision = 1;
  diagnostics.application[0] = 1;
  diagnostics.scope = 1;
  diagnostics.limit = 16;
  auto cursor_without_epoch = diagnostics;
  cursor_without_epoch.native_after = 5;
  auto cursor_with_epoch = cursor_without_epoch;
  cursor_with_epoch.driver_epoch = Bytes16{1};

  struct Case {
    const char* what;
    at::V1Gen2ClientCommand command;
    const char* refusal;  // nullptr: passes
  };
  const Case cases[] = {
      {"empty assertion, 1-byte bearer", credentials(0, 1), nullptr},
      {"2048-byte assertion, 8192-byte bearer", credentials(2048, 8192), nullptr},
      {"empty bearer", credentials(10, 0), "local credential shape"},
      {"2049-byte assertion", credentials(2049, 1), "local credential shape"},
      {"8193-byte bearer", credentials(0, 8193), "local credential shape"},
      {"direct", {direct}, nullptr},
      {"direct intent 0", {no_intent}, "local Direct shape"},
      {"direct zero application", {zero_app}, "local Direct shape"},
      {"diagnostics", {diagnostics}, nullptr},
      {"cursor without epoch", {cursor_without_epoch}, "local diagnostic shape"},
      {"cursor with epoch", {cursor_with_epoch}, nullptr},
      {"status of any shape", {at::V1Gen2StatusRequest{0}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_local_request_shape(c.command);
    if (c.refusal) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().display(), c.refusal);
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error().display();
    }
  }
}

TEST(LocalRequestShape, SelectionBoundIsOnTheReencoding) {
  at::V1Gen2Selection selection{1, {at::V1Gen2SelectedGame{"g", std::nullopt, {}, {""}}}};
  const auto base = base::json::write_json(selection).size();
  selection.games[0].verified_paths[0] = std::string(kMostSelectionBytes - base, 'p');
  ASSERT_EQ(base::json::write_json(selection).size(), kMostSelectionBytes);
  EXPECT_TRUE(check_local_request_shape({selection}).ok());
  selection.games[0].verified_paths[0].push_back('p');
  auto refused = check_local_request_shape({selection});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "local selection shape");
}

// A request the reader refuses for a missing member: the connection ends without a reply (the
// frames test below), for the reason the reader gives.
constexpr const char* kWithoutRequestId =
    "{\"request\":{\"command\":\"status\",\"data\":{\"selection_revision\":1}}}";
constexpr const char* kWithoutRequest = "{\"request_id\":7}";

TEST(LocalRequestShape, MissingMembersAreRefusedByTheReader) {
  struct Case {
    const char* body;
    const char* refusal;
  };
  const Case cases[] = {
      {kWithoutRequestId, "missing field `request_id` at line 1 column 64"},
      {kWithoutRequest, "missing field `request` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto read = at::read_v1_gen2_client_request_json(c.body);
    ASSERT_FALSE(read.ok()) << c.body;
    EXPECT_EQ(read.error().text(), c.refusal);
  }
}

TEST(ListenerBackoff, DoublesToTwoSecondsAndResets) {
  ListenerBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 8; ++i) {
    pauses.push_back(backoff.current().count());
    backoff.paused();
  }
  EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 800, 1600, 2000, 2000}));
  backoff.reset();
  EXPECT_EQ(backoff.current().count(), 50);
}

TEST_F(RequestPipe, FramesCallersAndAnswers) {
  struct Case {
    const char* what;
    bool as_user;
    std::vector<std::uint8_t> bytes;
    std::optional<at::V1Gen2Refusal> refusal;  // expected when a reply comes
    bool replies;
    std::optional<std::uint64_t> revision;
  };
  const Case cases[] = {
      {"status without a principal", true, test::frame(test::status_json(7, epoch_, 5)),
       at::V1Gen2Refusal::no_session, true, 5},
      {"stop-routing selection without a principal", true,
       test::frame(test::request_json(8, epoch_, "selection", "{\"revision\":3,\"games\":[]}")),
       std::nullopt, true, 3},
      {"stale epoch", true, test::frame(test::status_json(9, Bytes16{1}, 5)),
       at::V1Gen2Refusal::request_refused, true, 5},
      {"length 0", true, test::length_only(0), std::nullopt, false, std::nullopt},
      {"length above the bound", true, test::length_only(1065985), std::nullopt, false,
       std::nullopt},
      {"malformed body", true, test::frame("{\"request_id\":"), std::nullopt, false, std::nullopt},
      {"refused shape", true,
       test::frame(test::request_json(
           10, epoch_, "direct",
           "{\"selection_revision\":1,\"application\":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
           "0,0,0,0,0,0,0,0,0,0],\"selection_generation\":1,\"intent_revision\":0}")),
       std::nullopt, false, std::nullopt},
      {"caller that is not an individual account", false,
       test::frame(test::status_json(11, epoch_, 5)), std::nullopt, false, std::nullopt},
      {"no request_id", true, test::frame(kWithoutRequestId), std::nullopt, false, std::nullopt},
      {"no request", true, test::frame(kWithoutRequest), std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply =
        c.as_user ? test::exchange_as(test::kClientUid, c.bytes, 8s) : test::exchange(c.bytes, 8s);
    ASSERT_EQ(reply.has_value(), c.replies);
    if (!reply) continue;
    auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
    ASSERT_TRUE(ack.ok()) << *reply;
    EXPECT_EQ(ack->refusal, c.refusal);
    EXPECT_EQ(ack->state, c.refusal ? at::V1Gen2AcknowledgementState::refused
                                    : at::V1Gen2AcknowledgementState::accepted_data);
    EXPECT_EQ(ack->selection_revision, c.revision);
    EXPECT_EQ(ack->service_epoch, epoch_);
  }
}

TEST_F(RequestPipe, LargestFrameIsReadWhole) {
  // A body of exactly the bound (a request padded with white space) is read whole and answered.
  std::string body(v1_gen2_control::kMostRequestFrameBytes, ' ');
  auto status = test::status_json(12, epoch_, 1);
  body.replace(0, status.size(), status);
  auto reply = test::exchange_as(test::kClientUid, test::frame(body), 8s);
  ASSERT_TRUE(reply.has_value());
  auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->request_id, 12u);
}

// Clients that connect to the pipe's socket and never send their open: each open is read on
// its own, so they hold neither the listener nor any other client.
TEST_F(RequestPipe, SilentConnectionsDelayNoOtherClient) {
  test::SilentConnections silent(16);
  ASSERT_EQ(silent.connected(), 16u);
  auto reply =
      test::exchange_as(test::kClientUid, test::frame(test::status_json(21, epoch_, 4)), 8s);
  ASSERT_TRUE(reply.has_value());
  auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
  ASSERT_TRUE(ack.ok()) << *reply;
  EXPECT_EQ(ack->request_id, 21u);
  EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::no_session);
  // The stop is not held by them either.
  EXPECT_TRUE(stop_listener());
}

// Local clients that open the pipe, never send a request and open it again whenever they are
// dropped, as one program: each is given up for a newcomer once its caller holds four unread
// connections, so however fast they come back they keep no other program's request from its
// answer.
TEST_F(RequestPipe, SilentClientsThatReconnectHoldUpNoRequest) {
  ReconnectingSilentClients silent(24);
  ASSERT_EQ(silent.connected(), 24u);
  for (std::uint64_t id = 40; id < 46; ++id) {
    auto reply =
        test::exchange_as(test::kClientUid, test::frame(test::status_json(id, epoch_, 4)), 8s);
    ASSERT_TRUE(reply.has_value()) << id;
    auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
    ASSERT_TRUE(ack.ok()) << *reply;
    EXPECT_EQ(ack->request_id, id);
    EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::no_session);
  }
  EXPECT_GT(silent.reconnects(), 0u);
  EXPECT_TRUE(stop_listener());
}

// Sixty-four processes of one account, each with one connection that never sends a request and
// comes back at once when dropped: the account's unread connections share a few places, so
// every well-formed request of another account is answered meanwhile.
TEST_F(RequestPipe, SilentProcessesOfOneAccountHoldUpNoOtherAccountsRequest) {
  SilentProcesses silent(64, test::kClientUid + 1);
  ASSERT_EQ(silent.count(), 64u);
  // Every one of them in, and a round of them dropped to make room for others of theirs.
  ASSERT_TRUE(silent.wait_for(64, 30s));
  for (std::uint64_t id = 50; id < 62; ++id) {
    auto reply =
        test::exchange_as(test::kClientUid, test::frame(test::status_json(id, epoch_, 4)), 8s);
    ASSERT_TRUE(reply.has_value()) << id;
    auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
    ASSERT_TRUE(ack.ok()) << *reply;
    EXPECT_EQ(ack->request_id, id);
    EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::no_session);
  }
  // Still coming back while the requests were answered.
  EXPECT_TRUE(silent.wait_for(128, 30s));
  EXPECT_TRUE(stop_listener());
}

// The same sixty-four silent processes, and the requests come from their own account: a
// connection that has sent its request never gives its place up to the account's silent
// newcomers, so each is answered too.
TEST_F(RequestPipe, SilentProcessesOfOneAccountHoldUpNoRequestOfThatAccount) {
  const std::uint32_t account = test::kClientUid + 1;
  SilentProcesses silent(64, account);
  ASSERT_EQ(silent.count(), 64u);
  ASSERT_TRUE(silent.wait_for(64, 30s));
  for (std::uint64_t id = 70; id < 82; ++id) {
    auto outcome = testing::run_pipe_client(account, v1_gen2_control::kGen2PipeName,
                                            test::frame(test::status_json(id, epoch_, 4)), 8s);
    ASSERT_EQ(outcome.kind, testing::PipeClientOutcome::Kind::reply) << id << ": " << outcome.report;
    auto ack = at::read_v1_gen2_acknowledgement_json(outcome.reply);
    ASSERT_TRUE(ack.ok()) << outcome.reply;
    EXPECT_EQ(ack->request_id, id);
    EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::no_session);
  }
  EXPECT_TRUE(silent.wait_for(128, 30s));
  EXPECT_TRUE(stop_listener());
}

// Sixteen connections held (two for each of eight logons, the most one logon may hold): a
// seventeenth client is dropped at once without a reply; once one held connection ends, the next
// client is served again.
TEST_F(RequestPipeHeld, SixteenHeldConnectionsCapTheListener) {
  std::vector<std::unique_ptr<testing::PipeClientProcess>> clients;
  std::vector<PrincipalRequest> held;
  for (unsigned i = 0; i < 16; ++i) {
    clients.push_back(client(test::kClientUid + i / 2, 300 + i));
    ASSERT_GT(clients.back()->pid(), 0);
    auto request = take_request();
    ASSERT_TRUE(request.has_value()) << i;
    EXPECT_EQ(request->request.request_id, 300 + i);
    held.push_back(std::move(*request));
  }
  // Closed at once: its write or its read meets the closed pipe, never a reply or its time-out.
  auto dropped = client(test::kClientUid + 8, 316)->finish();
  EXPECT_TRUE(closed_without_reply(dropped.kind)) << dropped.report;

  // Dropping a held request ends its connection without a reply and frees its place.
  held.erase(held.begin());
  auto released = clients.front()->finish();
  EXPECT_TRUE(closed_without_reply(released.kind)) << released.report;
  clients.push_back(client(test::kClientUid + 8, 317));
  auto served = take_request();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->request.request_id, 317u);
}

// A request handed to the host names where its connection is served, so that the principal's
// actor can start there: an executor that runs on the listener's workers.
TEST_F(RequestPipeHeld, ARequestHandedToTheHostNamesWhereItsConnectionIsServed) {
  auto waiting = client(test::kClientUid, 41);
  auto request = take_request();
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(static_cast<bool>(request->arrived_on));
  auto [sender, receiver] = OneShot<bool>::make();
  boost::asio::post(request->arrived_on,
                    [this, told = std::make_shared<OneShot<bool>::Sender>(std::move(sender))] {
                      told->send(io_.get_executor().running_in_this_thread());
                    });
  std::optional<bool> on_workers;
  ASSERT_EQ(receiver.wait_until(Clock::now() + 5s, on_workers),
            OneShot<bool>::Receiver::Outcome::value);
  EXPECT_TRUE(*on_workers);
}

// A logon holds at most two connections in the host: its third request is refused at once with
// its own request id, while another logon's request still reaches the host.
TEST_F(RequestPipeHeld, AThirdRequestOfOneLogonIsRefusedWhileTwoAreHeld) {
  std::vector<std::unique_ptr<testing::PipeClientProcess>> clients;
  std::vector<PrincipalRequest> held;
  for (std::uint64_t id : {400, 401}) {
    clients.push_back(client(test::kClientUid, id));
    auto request = take_request();
    ASSERT_TRUE(request.has_value()) << id;
    held.push_back(std::move(*request));
  }
  expect_plain_refusal(client(test::kClientUid, 402)->finish(), 402, 4);

  clients.push_back(client(test::kClientUid + 1, 403));
  auto other = take_request();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->request.request_id, 403u);
}

// The host's deadline travels with each request: a credential handoff's is 12 s from the
// connection's start, every other command's 15 s from its shape check.
TEST_F(RequestPipeHeld, ACredentialHandoffHasTwelveSecondsOfTheHostsAndOthersFifteen) {
  struct Case {
    const char* what;
    std::string body;
    Clock::duration budget;
  };
  const Case cases[] = {
      {"credentials",
       test::request_json(500, epoch_, "credentials",
                          R"({"refresh":false,"assertion":"a","bearer":"b"})"),
       kCredentialsHostBudget},
      {"status", test::status_json(501, epoch_, 4), kHostBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Clock::now();
    testing::PipeClientProcess caller(test::kClientUid, v1_gen2_control::kGen2PipeName,
                                      test::frame(c.body), 30s);
    auto request = take_request();
    const auto after = Clock::now();
    ASSERT_TRUE(request.has_value());
    EXPECT_GE(request->deadline, before + c.budget);
    EXPECT_LE(request->deadline, after + c.budget);
  }
}

// At its stop the listener cancels a connection that waits for the host and waits for it: the
// client sees the pipe close without a reply, where an uncancelled connection would hold it
// open for the host's 15 s (past the client's 8 s, which it would see as a time-out).
TEST_F(RequestPipeWithoutHost, StopCancelsWaitingConnectionsAndAwaitsThem) {
  testing::PipeClientProcess client(test::kClientUid, v1_gen2_control::kGen2PipeName,
                                    test::frame(test::status_json(22, epoch_, 4)), 8s);
  ASSERT_GT(client.pid(), 0);
  // The request reaches the host side, which keeps it (and its reply channel) unanswered.
  std::optional<PrincipalRequest> held;
  const auto until = Clock::now() + 8s;
  while (!held && Clock::now() < until) {
    if (auto request = unserved_->try_receive()) {
      held.emplace(std::move(*request));
      break;
    }
    unserved_waker_->wait_until(until);
  }
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(stop_listener());
  auto outcome = client.finish();
  EXPECT_EQ(outcome.kind, testing::PipeClientOutcome::Kind::broken_pipe) << outcome.report;
}

// The host's answer is written when its JSON is at most 131,072 bytes; one byte more and the
// connection closes without a reply.
TEST_F(RequestPipeHeld, AnAnswerOfMoreThanTheReplyBoundIsNotSent) {
  for (const std::size_t size : {std::size_t{v1_gen2_control::kMostReplyFrameBytes},
                                 std::size_t{v1_gen2_control::kMostReplyFrameBytes} + 1}) {
    SCOPED_TRACE(size);
    auto caller = client(test::kClientUid, 900 + size);
    auto request = take_request();
    ASSERT_TRUE(request.has_value());
    HostAcknowledgement ack;
    ack.wire.request_id = request->request.request_id;
    ack.wire.selection_revision = 4;
    ack.wire.service_epoch = epoch_;
    ack.wire.unavailable_games = {std::string()};
    // The answer's JSON as the connection writes it, grown to `size` by one game's name.
    auto finished = ack;
    finish_acknowledgement(finished);
    std::string text;
    at::write_v1_gen2_acknowledgement_json(finished.wire, text);
    ASSERT_LT(text.size(), size);
    ack.wire.unavailable_games.front().assign(size - text.size(), 'g');
    request->reply.send(std::move(ack));
    auto outcome = caller->finish();
    if (size == v1_gen2_control::kMostReplyFrameBytes) {
      ASSERT_EQ(outcome.kind, testing::PipeClientOutcome::Kind::reply) << outcome.report;
      EXPECT_EQ(outcome.reply.size(), size);
      auto read = at::read_v1_gen2_acknowledgement_json(outcome.reply);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->request_id, 900 + size);
    } else {
      EXPECT_TRUE(closed_without_reply(outcome.kind)) << outcome.report;
    }
  }
}

// A listener whose request channel holds one request.
class RequestPipeNarrowChannel : public RequestPipeWithoutHost {
 protected:
  RequestPipeNarrowChannel() { channel_capacity_ = 1; }
};

// A request that finds the channel to the host full is refused at once with its own request id
// and revision, and the one waiting in the channel is still the host's to take.
TEST_F(RequestPipeNarrowChannel, ARequestMeetingAFullChannelIsRefusedAtOnce) {
  testing::PipeClientProcess waiting(test::kClientUid, v1_gen2_control::kGen2PipeName,
                                     test::frame(test::status_json(600, epoch_, 4)), 30s);
  ASSERT_GT(waiting.pid(), 0);
  // The channel wakes the host side when the request is in it.
  unserved_waker_->wait_until(Clock::now() + 10s);

  auto outcome = testing::run_pipe_client(test::kClientUid + 1, v1_gen2_control::kGen2PipeName,
                                          test::frame(test::status_json(601, epoch_, 5)), 8s);
  expect_plain_refusal(outcome, 601, 5);

  auto held = unserved_->try_receive();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->request.request_id, 600u);
}

// A status request of a principal the host has listed is answered by its connection from the
// principal's snapshot, without reaching the host (which here never answers); what the host
// would refuse, or a principal it has not listed, still goes to the host.
TEST_F(RequestPipeHeld, AListedPrincipalsStatusIsAnsweredBesideTheHost) {
  auto finish_refused = [&](std::unique_ptr<testing::PipeClientProcess> c, std::uint64_t id) {
    auto request = take_request();
    ASSERT_TRUE(request.has_value()) << id;
    EXPECT_EQ(request->request.request_id, id);
    refuse_principal_request(std::move(*request), epoch_);
    EXPECT_EQ(c->finish().kind, testing::PipeClientOutcome::Kind::reply);
  };
  // The caller's key, as the connection names it.
  auto first = client(test::kClientUid, 500);
  auto request = take_request();
  ASSERT_TRUE(request.has_value());
  const auto key = account_route_key(request->caller);
  refuse_principal_request(std::move(*request), epoch_);
  ASSERT_EQ(first->finish().kind, testing::PipeClientOutcome::Kind::reply);

  auto entry = std::make_shared<PrincipalEntry>();
  auto activity = std::make_shared<AccountActivity>();
  activity->active = true;
  AccountRoutingStatus status;
  status.selection_revision = 4;
  status.applications.emplace();
  status.activity = activity;
  entry->status.send(std::make_shared<const AccountRoutingStatus>(std::move(status)));
  entry->busy = true;
  directory_->list(key, entry);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<at::V1Gen2Refusal> refusal;  // of the answer given beside the host
  };
  const Case beside[] = {
      {"its revision", test::frame(test::status_json(501, epoch_, 4)), std::nullopt},
      {"another revision", test::frame(test::status_json(502, epoch_, 5)),
       at::V1Gen2Refusal::request_refused},
  };
  for (const auto& c : beside) {
    SCOPED_TRACE(c.what);
    const auto before = directory_->next_use();
    auto outcome =
        testing::run_pipe_client(test::kClientUid, v1_gen2_control::kGen2PipeName, c.bytes, 8s);
    ASSERT_EQ(outcome.kind, testing::PipeClientOutcome::Kind::reply) << outcome.report;
    auto ack = at::read_v1_gen2_acknowledgement_json(outcome.reply);
    ASSERT_TRUE(ack.ok()) << outcome.reply;
    EXPECT_EQ(ack->refusal, c.refusal);
    EXPECT_EQ(ack->service_epoch, epoch_);
    EXPECT_GT(directory_->status_use(key), before);
    EXPECT_FALSE(unserved_->try_receive().has_value());
  }

  // To the host: a stale epoch, request id 0, another logon's status, and once unlisted, its own.
  finish_refused(std::make_unique<testing::PipeClientProcess>(
                     test::kClientUid, v1_gen2_control::kGen2PipeName,
                     test::frame(test::status_json(503, Bytes16{1}, 4)), 30s),
                 503);
  finish_refused(std::make_unique<testing::PipeClientProcess>(
                     test::kClientUid, v1_gen2_control::kGen2PipeName,
                     test::frame(test::status_json(0, epoch_, 4)), 30s),
                 0);
  finish_refused(client(test::kClientUid + 1, 504), 504);
  directory_->unlist(key);
  finish_refused(client(test::kClientUid, 505), 505);
}

// The listener with the pipe server's fault point armed. Its callers are threads of this
// process under the client's uid, so no process is forked while the I/O threads run.
class RequestPipeStepFaults : public RequestPipe {
 protected:
  std::optional<std::string> status(std::uint64_t request_id) {
    return test::exchange_on_thread_as(test::kClientUid,
                                       test::frame(test::status_json(request_id, epoch_, 4)), 8s);
  }
  void expect_answered(const std::optional<std::string>& reply, std::uint64_t request_id) {
    ASSERT_TRUE(reply.has_value());
    auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
    ASSERT_TRUE(ack.ok()) << *reply;
    EXPECT_EQ(ack->request_id, request_id);
    EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::no_session);
  }
};

// One exchange is an accept, one read (its small frame's length and body together) and one
// write. Failing any one of them closes that connection without a reply, and the listener goes
// on to answer the next client; an n past the exchange's steps leaves it answered.
TEST_F(RequestPipeStepFaults, AFailedStepClosesItsConnectionAndTheNextIsServed) {
  using quorvan::testing::StepKind;
  struct Case {
    StepKind kind;
    std::size_t steps;  // how many of that kind one exchange takes
  };
  const Case cases[] = {{StepKind::accept, 1}, {StepKind::read, 1}, {StepKind::write, 1}};
  std::uint64_t request_id = 100;
  for (const auto& c : cases) {
    std::size_t faulted = 0;
    for (std::size_t nth = 1; nth <= c.steps + 1; ++nth) {
      SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.kind) << " n " << nth);
      std::optional<std::string> reply;
      quorvan::testing::StepLog log;
      {
        const quorvan::testing::ArmedPipeFault fault(c.kind, nth,
                                                     platform::pipe_error::kBrokenPipe);
        reply = status(++request_id);
        log = fault.log();
      }
      EXPECT_EQ(log.count(c.kind), std::min(nth, c.steps));
      if (log.fault_met) {
        ++faulted;
        EXPECT_FALSE(reply.has_value());
      } else {
        expect_answered(reply, request_id);
      }
      const auto next = ++request_id;
      expect_answered(status(next), next);
    }
    EXPECT_EQ(faulted, c.steps);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
