#include "platform/ipc/named_pipe.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <linux/sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/async_wait.hpp"
#include "base/little_endian.hpp"
#include "platform/ipc/async_named_pipe.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kName = "\\\\.\\pipe\\test-pipe";
constexpr std::uint32_t kReadWrite = kGenericRead | kGenericWrite;

Deadline soon(std::chrono::milliseconds ms = 5000ms) {
  return std::chrono::steady_clock::now() + ms;
}

// A read-write client of the test name, opened while `server` takes it: the two ends of one
// connection. Held in an optional so that a test can close its end before the server's.
std::optional<base::Result<NamedPipeClient, std::uint32_t>> connect_client(
    NamedPipeServer& server) {
  std::optional<base::Result<NamedPipeClient, std::uint32_t>> client;
  std::thread opener([&] { client.emplace(NamedPipeClient::open(kName, kReadWrite, soon())); });
  EXPECT_TRUE(server.connect(soon()).ok());
  opener.join();
  return client;
}

PipeInstanceOptions options(std::string_view sddl, bool first = true,
                            std::uint32_t max_instances = kPipeUnlimitedInstances) {
  auto access = object_security_from_sddl(sddl, 1);
  EXPECT_TRUE(access.ok());
  return {first, max_instances, access.ok() ? *access : ObjectSecurity{}};
}

// A client's open request: the open marker, then the access it asks for.
std::array<std::uint8_t, 8> open_request(std::uint32_t access) {
  std::array<std::uint8_t, 8> request{};
  base::store_le<std::uint32_t>(request.data(), 0x314F5051);
  base::store_le<std::uint32_t>(request.data() + 4, access);
  return request;
}

const std::string_view kEveryone = "D:P(A;;GA;;;SY)(A;;0x0012019b;;;AU)";

TEST(NamedPipe, InstancesAreExclusiveCountedAndNamed) {
  test::TemporaryMachine root;
  auto first = NamedPipeServer::create(kName, options(kEveryone, true, 2));
  ASSERT_TRUE(first.ok());
  auto again_first = NamedPipeServer::create(kName, options(kEveryone, true, 2));
  ASSERT_FALSE(again_first.ok());
  EXPECT_EQ(again_first.error(), pipe_error::kAccessDenied);
  auto second = NamedPipeServer::create(kName, options(kEveryone, false, 2));
  ASSERT_TRUE(second.ok());
  auto third = NamedPipeServer::create(kName, options(kEveryone, false, 2));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), pipe_error::kPipeBusy);

  for (std::string_view bad :
       {"\\\\.\\pipe\\", "\\\\.\\pipe\\a\\b", "pipe-name", "\\\\.\\pipe\\.."}) {
    auto refused = NamedPipeServer::create(bad, options(kEveryone));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), pipe_error::kInvalidName) << bad;
  }
}

TEST(NamedPipe, TheNameIsFreeAgainWhenItsLastInstanceCloses) {
  test::TemporaryMachine root;
  {
    auto first = NamedPipeServer::create(kName, options(kEveryone));
    ASSERT_TRUE(first.ok());
  }
  EXPECT_TRUE(NamedPipeServer::create(kName, options(kEveryone)).ok());
  auto nobody = NamedPipeClient::open("\\\\.\\pipe\\other", kReadWrite, soon());
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error(), pipe_error::kFileNotFound);
}

TEST(NamedPipe, TheAccessListDecidesWhoMayOpen) {
  test::TemporaryMachine root;
  // The test process runs as one account; an access list naming only some other account
  // refuses it, one naming Authenticated Users admits it for reading and writing but not for
  // creating instances.
  struct Case {
    std::string_view sddl;
    std::uint32_t access;
    bool opened;
  };
  const Case cases[] = {
      {"D:P(A;;GA;;;S-1-5-21-1-2-3-999999)", kReadWrite, false},
      {"D:P(A;;0x0012019b;;;AU)", kReadWrite, true},
      {"D:P(A;;0x0012019b;;;AU)", kFileCreatePipeInstance, false},
      {"D:P(A;;GR;;;AU)", kReadWrite, false},
      {"D:P(A;;GR;;;AU)(A;;GW;;;WD)", kReadWrite, true},
  };
  for (const auto& c : cases) {
    auto server = NamedPipeServer::create(kName, options(c.sddl));
    ASSERT_TRUE(server.ok());
    std::optional<base::Result<NamedPipeClient, std::uint32_t>> client;
    std::thread opener([&] { client.emplace(NamedPipeClient::open(kName, c.access, soon())); });
    auto connected = server->connect(soon(c.opened ? 5000ms : 300ms));
    opener.join();
    EXPECT_EQ(client->ok(), c.opened) << c.sddl;
    EXPECT_EQ(connected.ok(), c.opened) << c.sddl;
    if (!c.opened) {
      EXPECT_EQ(client->error(), pipe_error::kAccessDenied) << c.sddl;
      EXPECT_EQ(connected.error(), pipe_error::kSemTimeout) << c.sddl;
    }
  }
}

TEST(NamedPipe, BytesFlowBothWaysAndAnInstanceServesTheNextClient) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  for (int round = 0; round < 2; ++round) {
    auto client = connect_client(*server);
    ASSERT_TRUE(client->ok());
    auto& c = client->value();
    EXPECT_EQ(c.server_process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(server->client_process_id().value(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(server->connect(soon()).error(), pipe_error::kPipeConnected);

    // Bytes sent wait on the pipe until a read takes them; from then on the client counts as
    // heard, each new client afresh.
    EXPECT_FALSE(server->any_bytes_read());
    const std::uint8_t hello[] = {1, 2, 3, static_cast<std::uint8_t>(round)};
    ASSERT_TRUE(c.write_all(hello, soon()).ok());
    std::uint8_t got[4] = {};
    ASSERT_TRUE(server->read_exact(std::span(got).first(1), soon()).ok());
    EXPECT_TRUE(server->any_bytes_read());
    EXPECT_EQ(server->bytes_available().value(), 3u);
    ASSERT_TRUE(server->read_exact(std::span(got).subspan(1), soon()).ok());
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[3], round);
    ASSERT_TRUE(server->write_all(hello, soon()).ok());
    std::uint8_t back[4] = {};
    ASSERT_TRUE(c.read_exact(back, soon()).ok());
    EXPECT_EQ(back[0], 1);

    std::uint8_t more[1];
    auto idle = server->read_some(more, soon(30ms));
    EXPECT_EQ(idle.error(), pipe_error::kSemTimeout);
    client.reset();
    auto gone = server->read_some(more, soon());
    EXPECT_EQ(gone.error(), pipe_error::kBrokenPipe);
    server->disconnect();
    EXPECT_FALSE(server->any_bytes_read());
    EXPECT_EQ(server->read_some(more, soon()).error(), pipe_error::kPipeNotConnected);
  }
}

// A client whose open is still under way when the server's wait for a client ends is opened
// all the same: the wait's deadline is not the client's.
TEST(NamedPipe, AClientStillOpeningWhenTheWaitEndsIsOpened) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  // The client has connected and sends its open request only after the server's short wait.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect_unix_at(fd, *path), 0);
  std::uint8_t verdict[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ssize_t answered = -1;
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    const auto request = open_request(kReadWrite);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      answered = ::recv(fd, verdict, sizeof verdict, MSG_WAITALL);
    }
  });
  auto connected = server->connect(soon(20ms));
  opener.join();
  ::close(fd);
  EXPECT_TRUE(connected.ok());
  ASSERT_EQ(answered, 4);
  EXPECT_EQ(base::load_le<std::uint32_t>(verdict), 0u);
}

// Ending a server's I/O ends its read under way at once, and the client sees the pipe's end.
TEST(NamedPipe, CancellingTheServersIoEndsItsReadAndTheClientSeesTheEnd) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  auto client = connect_client(*server);
  ASSERT_TRUE(client->ok());
  const auto read = testing::run_coroutine([&]() -> boost::asio::awaitable<std::uint32_t> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Ended from another handler on the same executor while the read waits for bytes.
    boost::asio::post(executor, [&] { cancel_pipe_io(*server); });
    std::uint8_t byte[1];
    auto got = co_await async_read_exact(*server, byte, soon());
    co_return got.ok() ? 0u : got.error();
  }());
  EXPECT_EQ(read, pipe_error::kBrokenPipe);
  std::uint8_t byte[1];
  EXPECT_EQ(client->value().read_some(byte, soon()).error(), pipe_error::kBrokenPipe);
}

// A server's whole answer to an open, and the bytes it writes right after, may reach the client
// in one receive: the open takes its session and descriptor, short or longer than a usual one,
// and the bytes after the answer are the client's first reads, before what the socket brings.
TEST(NamedPipe, BytesTheServerWroteAfterTheOpensAnswerAreTheClientsFirstReads) {
  test::TemporaryMachine root;
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  std::string long_sddl = "O:SYD:P";
  for (int i = 0; i < 24; ++i) {
    long_sddl += "(A;;GA;;;S-1-5-21-1-2-3-" + std::to_string(1000 + i) + ")";
  }
  ASSERT_GT(long_sddl.size(), 600u);
  struct Case {
    std::string sddl;
    bool pieces;  // the answer and the greeting in several sends, else in one
  };
  const Case cases[] = {{"O:SYD:P(A;;GA;;;SY)", false},
                        {"O:SYD:P(A;;GA;;;SY)", true},
                        {long_sddl, false},
                        {long_sddl, true}};
  const std::string greeting = "greeting";
  for (const auto& c : cases) {
    std::filesystem::remove(*path);
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(bind_unix(listening, *path), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    std::string answer(12, '\0');
    auto* head = reinterpret_cast<std::uint8_t*>(answer.data());
    base::store_le<std::uint32_t>(head, 0);
    base::store_le<std::uint32_t>(head + 4, 7);
    base::store_le<std::uint32_t>(head + 8, static_cast<std::uint32_t>(c.sddl.size()));
    answer += c.sddl + greeting;
    std::string later;
    std::thread server([&] {
      int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::uint8_t request[8];
      if (::recv(fd, request, sizeof request, MSG_WAITALL) == sizeof request) {
        const std::size_t step = c.pieces ? 5 : answer.size();
        for (std::size_t at = 0; at < answer.size(); at += step) {
          (void)!::send(fd, answer.data() + at, std::min(step, answer.size() - at), MSG_NOSIGNAL);
        }
        // Bytes the client asks for after its write come from the socket, behind the greeting.
        char ask[1];
        if (::recv(fd, ask, 1, MSG_WAITALL) == 1) (void)!::send(fd, "!", 1, MSG_NOSIGNAL);
      }
      ::close(fd);
    });
    auto client = NamedPipeClient::open(kName, kReadWrite, soon());
    ASSERT_TRUE(client.ok()) << c.sddl;
    EXPECT_EQ(client->server_session_id(), 7u);
    auto security = client->security();
    auto expected = object_security_from_sddl(c.sddl, 1);
    ASSERT_TRUE(security.ok() && expected.ok()) << c.sddl;
    EXPECT_EQ(*security, *expected) << c.sddl;
    std::uint8_t first[3] = {};
    auto some = client->read_some(first, soon());
    ASSERT_TRUE(some.ok());
    std::string got(reinterpret_cast<const char*>(first), *some);
    std::vector<std::uint8_t> rest(greeting.size() - got.size());
    ASSERT_TRUE(client->read_exact(rest, soon()).ok());
    got.append(rest.begin(), rest.end());
    EXPECT_EQ(got, greeting) << c.sddl << (c.pieces ? " in pieces" : " whole");
    const std::uint8_t ask[] = {'?'};
    ASSERT_TRUE(client->write_all(ask, soon()).ok());
    std::uint8_t reply[1] = {};
    ASSERT_TRUE(client->read_exact(reply, soon()).ok());
    EXPECT_EQ(reply[0], '!');
    server.join();
    ::close(listening);
  }
}

// Replies to a client's request, whole or in pieces, short or longer than a receive made for a
// short read takes, and two written at once, reach the client's reads in order: what a read of a
// frame's length took beyond it is the start of the next reads, and a long read gets the rest
// from the socket.
TEST(NamedPipe, RepliesReachTheClientsReadsInOrderHoweverTheyArrive) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  struct Case {
    std::size_t body;
    std::size_t step;  // the server's write size, 0: both replies in one write
  };
  const Case cases[] = {{20, 24}, {20, 3}, {3000, 700}, {3000, 3004}, {20, 0}, {3000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "body " << c.body << " step " << c.step);
    auto client = connect_client(*server);
    ASSERT_TRUE(client->ok());
    // Two replies, each a length and a body of its own bytes.
    std::vector<std::uint8_t> replies;
    for (std::uint8_t reply = 0; reply < 2; ++reply) {
      std::uint8_t length[4];
      base::store_le<std::uint32_t>(length, static_cast<std::uint32_t>(c.body));
      replies.insert(replies.end(), length, length + 4);
      for (std::size_t i = 0; i < c.body; ++i) {
        replies.push_back(static_cast<std::uint8_t>(i * 7 + reply));
      }
    }
    std::thread answerer([&] {
      std::uint8_t request[2];
      if (!server->read_exact(request, soon()).ok()) return;
      const std::size_t step = c.step == 0 ? replies.size() : c.step;
      for (std::size_t at = 0; at < replies.size(); at += step) {
        const std::size_t n = std::min(step, replies.size() - at);
        if (!server->write_all(std::span(replies).subspan(at, n), soon()).ok()) return;
      }
    });
    auto& pipe = client->value();
    const std::uint8_t request[] = {'?', '!'};
    ASSERT_TRUE(pipe.write_all(request, soon()).ok());
    std::vector<std::uint8_t> got;
    for (int reply = 0; reply < 2; ++reply) {
      std::uint8_t length[4];
      ASSERT_TRUE(pipe.read_exact(length, soon()).ok());
      ASSERT_EQ(base::load_le<std::uint32_t>(length), c.body);
      got.insert(got.end(), length, length + 4);
      // The first body's first byte by a read of some, the rest by a read of all.
      std::vector<std::uint8_t> body(c.body);
      std::size_t have = 0;
      if (reply == 0) {
        auto some = pipe.read_some(std::span(body).first(1), soon());
        ASSERT_TRUE(some.ok());
        have = *some;
      }
      ASSERT_TRUE(pipe.read_exact(std::span(body).subspan(have), soon()).ok());
      got.insert(got.end(), body.begin(), body.end());
    }
    answerer.join();
    EXPECT_EQ(got, replies);
    std::uint8_t more[1];
    EXPECT_EQ(pipe.read_some(more, soon(30ms)).error(), pipe_error::kSemTimeout);
    client.reset();
    server->disconnect();
  }
}

// A read waiting for the answer to the client's write ends at its deadline when none comes, and
// at once when the client's I/O is cancelled from another thread.
TEST(NamedPipe, AReadWaitingForTheAnswerEndsAtTheDeadlineOrTheCancel) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    auto client = connect_client(*server);
    ASSERT_TRUE(client->ok());
    auto& pipe = client->value();
    const std::uint8_t request[] = {1};
    ASSERT_TRUE(pipe.write_all(request, soon()).ok());
    std::uint8_t got[1];
    ASSERT_TRUE(server->read_exact(got, soon()).ok());
    // Cancelled while the read waits (or, on a slow machine, before it starts: the same end).
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        pipe.cancel_io();
      });
    }
    std::uint8_t length[4];
    auto read = pipe.read_exact(length, cancel ? soon() : soon(30ms));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), cancel ? pipe_error::kBrokenPipe : pipe_error::kSemTimeout);
    if (cancel) {
      std::uint8_t byte[1];
      EXPECT_EQ(server->read_some(byte, soon()).error(), pipe_error::kBrokenPipe);
    }
    client.reset();
    server->disconnect();
  }
}

// The arrivals of a served name hand each client whose open has come to the next instance, one
// after another, past a client that connected and says nothing; once none is ready, the wait
// wakes for the next one to come (the watch is armed again after it fired).
TEST(NamedPipe, ArrivalsHandEachArrivedClientToItsOwnInstance) {
  test::TemporaryMachine root;
  auto first = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(first.ok());
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(connect_unix_at(silent, *path), 0);

  constexpr std::size_t kEarly = 3;
  constexpr std::size_t kClients = kEarly + 1;
  std::vector<std::optional<base::Result<NamedPipeClient, std::uint32_t>>> clients(kClients);
  std::vector<std::thread> openers;
  auto open = [&](std::size_t i) {
    openers.emplace_back([&clients, i] {
      clients[i].emplace(NamedPipeClient::open(kName, kReadWrite, soon()));
      if (clients[i]->ok()) {
        const std::uint8_t mark[1] = {static_cast<std::uint8_t>(i)};
        (void)clients[i]->value().write_all(mark, soon());
      }
    });
  };
  for (std::size_t i = 0; i < kEarly; ++i) open(i);

  std::optional<std::uint32_t> failed;
  auto served = testing::run_coroutine(
      [&]() -> boost::asio::awaitable<std::vector<NamedPipeServer>> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto waker = std::make_shared<base::Waker>();
        // A give-up time, so that a watch that never wakes fails the test instead of hanging it.
        boost::asio::steady_timer give_up(executor, 10s);
        give_up.async_wait([waker](boost::system::error_code) { waker->notify(); });
        PipeArrivals arrivals(executor, *first, waker);
        NamedPipeServer current = std::move(first).value();
        std::vector<NamedPipeServer> connected;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (connected.size() < kClients && std::chrono::steady_clock::now() < until) {
          auto got = arrivals.try_connect(current);
          if (!got.ok()) {
            failed = got.error();
            break;
          }
          if (!got.value()) {
            co_await arrivals.wait();
            continue;
          }
          connected.push_back(std::move(current));
          auto next = NamedPipeServer::create(kName, options(kEveryone, false));
          if (!next.ok()) {
            failed = next.error();
            break;
          }
          current = std::move(next).value();
          // Started only now: it comes after the watch has fired for the first ones.
          if (connected.size() == kEarly) open(kEarly);
        }
        give_up.cancel();
        co_return connected;
      }());
  for (auto& opener : openers) opener.join();
  ::close(silent);

  EXPECT_FALSE(failed.has_value());
  ASSERT_EQ(served.size(), kClients);
  std::vector<std::uint8_t> marks;
  for (auto& server : served) {
    std::uint8_t mark[1] = {0xFF};
    ASSERT_TRUE(server.read_exact(mark, soon()).ok());
    marks.push_back(mark[0]);
  }
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  for (auto& client : clients) EXPECT_TRUE(client && client->ok());
}

// Takes the next client on `instance`, waiting as `arrivals` does: false on a failure, or once
// `gave_up` says so.
boost::asio::awaitable<bool> take_client(
    PipeArrivals& arrivals, NamedPipeServer& instance, const std::function<bool()>& gave_up,
    PipeArrivals::OnTake on_take = PipeArrivals::OnTake::hand_on) {
  while (!gave_up()) {
    auto got = arrivals.try_connect(instance, on_take);
    if (!got.ok()) co_return false;
    if (got.value()) co_return true;
    co_await arrivals.wait();
  }
  co_return false;
}

// Two arrivals of one name take turns at watching: the one that takes a client hands the watch
// to the other, which takes the next client while the first never waits again (as a worker busy
// with its client does not).
TEST(NamedPipe, ArrivalsThatTookAClientHandTheWatchToTheNextThatWaits) {
  test::TemporaryMachine root;
  auto first = NamedPipeServer::create(kName, options(kEveryone));
  auto second = NamedPipeServer::create(kName, options(kEveryone, false));
  ASSERT_TRUE(first.ok() && second.ok());
  std::vector<std::optional<base::Result<NamedPipeClient, std::uint32_t>>> clients(2);
  std::vector<std::thread> openers;
  auto open = [&](std::size_t i) {
    openers.emplace_back(
        [&clients, i] { clients[i].emplace(NamedPipeClient::open(kName, kReadWrite, soon())); });
  };
  bool first_took = false;
  bool second_took = false;
  bool inner_done = false;
  testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waker = std::make_shared<base::Waker>();
    auto other_waker = std::make_shared<base::Waker>();
    auto done = std::make_shared<base::Waker>();
    // A give-up time, so that a turn never handed on fails the test instead of hanging it.
    boost::asio::steady_timer give_up(executor, 10s);
    give_up.async_wait([waker, other_waker, done](boost::system::error_code) {
      waker->notify();
      other_waker->notify();
      done->notify();
    });
    PipeArrivals arrivals(executor, *first, waker);
    PipeArrivals other(executor, *second, other_waker);
    const std::function<bool()> gave_up = [&] {
      return give_up.expiry() <= std::chrono::steady_clock::now();
    };
    // The other arrivals start once the first waits (it watches): they wait for their turn.
    boost::asio::post(executor, [&] {
      boost::asio::co_spawn(
          executor,
          [&]() -> boost::asio::awaitable<void> {
            second_took = co_await take_client(other, *second, gave_up);
          },
          [&inner_done, done](std::exception_ptr) {
            inner_done = true;
            done->notify();
          });
      boost::asio::post(executor, [&] { open(0); });
    });
    first_took = co_await take_client(arrivals, *first, gave_up);
    open(1);  // comes while the first serves its client
    while (!inner_done) co_await base::wait_notified(done, Deadline::max());
    give_up.cancel();
    co_return true;
  }());
  for (auto& opener : openers) opener.join();
  EXPECT_TRUE(first_took);
  EXPECT_TRUE(second_took);
  for (auto& client : clients) EXPECT_TRUE(client && client->ok());
}

// Arrivals that take a client while they serve no other keep the watch: the next client is
// theirs too, and the arrivals waiting for their turn are not woken for it (one client's
// requests one after another stay on one worker).
TEST(NamedPipe, ArrivalsThatServeNoOtherClientKeepTheWatch) {
  test::TemporaryMachine root;
  auto first = NamedPipeServer::create(kName, options(kEveryone));
  auto again = NamedPipeServer::create(kName, options(kEveryone, false));
  auto second = NamedPipeServer::create(kName, options(kEveryone, false));
  ASSERT_TRUE(first.ok() && again.ok() && second.ok());
  std::vector<std::optional<base::Result<NamedPipeClient, std::uint32_t>>> clients(2);
  std::vector<std::thread> openers;
  auto open = [&](std::size_t i) {
    openers.emplace_back(
        [&clients, i] { clients[i].emplace(NamedPipeClient::open(kName, kReadWrite, soon())); });
  };
  bool first_took = false;
  bool first_took_again = false;
  bool second_took = false;
  bool inner_done = false;
  testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waker = std::make_shared<base::Waker>();
    auto other_waker = std::make_shared<base::Waker>();
    auto done = std::make_shared<base::Waker>();
    bool other_ends = false;
    boost::asio::steady_timer give_up(executor, 10s);
    give_up.async_wait([waker, other_waker, done](boost::system::error_code) {
      waker->notify();
      other_waker->notify();
      done->notify();
    });
    PipeArrivals arrivals(executor, *first, waker);
    PipeArrivals other(executor, *second, other_waker);
    const std::function<bool()> gave_up = [&] {
      return give_up.expiry() <= std::chrono::steady_clock::now();
    };
    // Whichever takes the second client ends the other's wait for it.
    const std::function<bool()> other_gives_up = [&] { return other_ends || gave_up(); };
    const std::function<bool()> first_gives_up = [&] { return second_took || gave_up(); };
    boost::asio::post(executor, [&] {
      boost::asio::co_spawn(
          executor,
          [&]() -> boost::asio::awaitable<void> {
            second_took = co_await take_client(other, *second, other_gives_up);
          },
          [&inner_done, done, waker](std::exception_ptr) {
            inner_done = true;
            done->notify();
            waker->notify();
          });
      boost::asio::post(executor, [&] { open(0); });
    });
    first_took = co_await take_client(arrivals, *first, gave_up, PipeArrivals::OnTake::keep);
    // The other arrivals would have taken the watch by now, had it been handed to them.
    for (int i = 0; i < 8; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    open(1);
    first_took_again = co_await take_client(arrivals, *again, first_gives_up);
    other_ends = true;
    other_waker->notify();
    while (!inner_done) co_await base::wait_notified(done, Deadline::max());
    give_up.cancel();
    co_return true;
  }());
  for (auto& opener : openers) opener.join();
  EXPECT_TRUE(first_took);
  EXPECT_TRUE(first_took_again) << "the watch went on although its holder served no one";
  EXPECT_FALSE(second_took);
  for (auto& client : clients) EXPECT_TRUE(client && client->ok());
}

// The descriptors of this process that are the listening socket bound at `path` (the socket
// itself and every copy of it), found by the socket's inode. Only the test's own listener is
// bound under its machine root.
std::size_t listening_socket_descriptors(const std::string& path) {
  // Found from this process's own descriptors rather than /proc/net/unix: that table is shared by
  // every test in the network namespace, and a read of it can skip a line while their sockets
  // come and go.
  std::vector<std::pair<int, ino_t>> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) sockets.emplace_back(fd, status.st_ino);
  }
  std::optional<ino_t> listener;
  for (const auto& [fd, inode] : sockets) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) continue;
    sockaddr_un address{};
    socklen_t address_length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 ||
        address.sun_family != AF_UNIX || address_length <= offsetof(sockaddr_un, sun_path)) {
      continue;
    }
    const std::string bound(address.sun_path,
                            ::strnlen(address.sun_path, address_length - offsetof(sockaddr_un, sun_path)));
    // A path too long for a socket address was bound through a descriptor of its folder.
    const bool names_path =
        bound == path || (bound.starts_with("/proc/self/fd/") &&
                          std::filesystem::path(bound).filename() ==
                              std::filesystem::path(path).filename());
    if (names_path) listener = inode;
  }
  if (!listener) return 0;
  return static_cast<std::size_t>(std::count_if(
      sockets.begin(), sockets.end(), [&](const auto& socket) { return socket.second == *listener; }));
}

// Only the arrivals that watch hold a copy of the listening socket: a copy registered with a
// worker's reactor wakes that worker for every client, whether it waits or not, so arrivals
// waiting for their turn, or that handed the watch on, hold none.
TEST(NamedPipe, OnlyTheWatchingArrivalsHoldACopyOfTheListeningSocket) {
  test::TemporaryMachine root;
  std::vector<NamedPipeServer> instances;
  for (int i = 0; i < 3; ++i) {
    auto made = NamedPipeServer::create(kName, options(kEveryone, i == 0));
    ASSERT_TRUE(made.ok());
    instances.push_back(std::move(made).value());
  }
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  const std::size_t alone = listening_socket_descriptors(*path);
  ASSERT_EQ(alone, 1u) << "the listening socket is not found";
  std::size_t while_waiting = 0;
  std::size_t after_hand_on = 0;
  bool took = false;
  std::optional<base::Result<NamedPipeClient, std::uint32_t>> client;
  std::thread opener;
  testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::shared_ptr<base::Waker>> wakers;
    std::vector<std::unique_ptr<PipeArrivals>> arrivals;
    for (auto& instance : instances) {
      wakers.push_back(std::make_shared<base::Waker>());
      arrivals.push_back(std::make_unique<PipeArrivals>(executor, instance, wakers.back()));
    }
    auto ended = std::make_shared<base::Waker>();
    bool ending = false;
    std::size_t running = 3;
    boost::asio::steady_timer give_up(executor, 10s);
    give_up.async_wait([&ending, wakers, ended](boost::system::error_code ec) {
      if (ec) return;
      ending = true;
      for (auto& w : wakers) w->notify();
      ended->notify();
    });
    const std::function<bool()> gave_up = [&] { return ending; };
    for (std::size_t i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          executor,
          [&, i]() -> boost::asio::awaitable<void> {
            const bool got = co_await take_client(*arrivals[i], instances[i], gave_up);
            if (i == 0) took = got;
          },
          [&running, ended](std::exception_ptr) {
            --running;
            ended->notify();
          });
    }
    // The first watches, the others wait for their turn.
    for (int i = 0; i < 8; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    while_waiting = listening_socket_descriptors(*path);
    opener = std::thread(
        [&client] { client.emplace(NamedPipeClient::open(kName, kReadWrite, soon())); });
    while (running == 3 && !ending) co_await base::wait_notified(ended, Deadline::max());
    // The second takes the watch the first handed on.
    for (int i = 0; i < 8; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    after_hand_on = listening_socket_descriptors(*path);
    ending = true;
    for (auto& w : wakers) w->notify();
    while (running > 0) co_await base::wait_notified(ended, Deadline::max());
    give_up.cancel();
    co_return true;
  }());
  opener.join();
  EXPECT_TRUE(took);
  EXPECT_TRUE(client && client->ok());
  EXPECT_EQ(while_waiting, alone + 1);
  EXPECT_EQ(after_hand_on, alone + 1);
}

// Two clients accepted at once by the watching arrivals: the one it does not take is finished
// by a waiting arrivals beside the next watcher, so the waiting ones all wake, not only the one
// the watch goes to (which would finish a burst one client per handed turn).
TEST(NamedPipe, ArrivalsWakeAWaitingOneForEachOpenStillPending) {
  test::TemporaryMachine root;
  std::vector<NamedPipeServer> instances;
  for (int i = 0; i < 3; ++i) {
    auto made = NamedPipeServer::create(kName, options(kEveryone, i == 0));
    ASSERT_TRUE(made.ok());
    instances.push_back(std::move(made).value());
  }
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  std::array<int, 2> fds{-1, -1};
  // Per arrivals: whether its wait ended before the give-up time, and whether it took a client.
  std::array<bool, 3> woke{};
  std::array<bool, 3> took{};
  testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::shared_ptr<base::Waker>> wakers;
    std::vector<std::unique_ptr<PipeArrivals>> arrivals;
    for (auto& instance : instances) {
      wakers.push_back(std::make_shared<base::Waker>());
      arrivals.push_back(std::make_unique<PipeArrivals>(executor, instance, wakers.back()));
    }
    auto gave_up = std::make_shared<bool>(false);
    boost::asio::steady_timer give_up(executor, 5s);
    give_up.async_wait([wakers, gave_up](boost::system::error_code ec) {
      if (ec) return;
      *gave_up = true;
      for (auto& w : wakers) w->notify();
    });
    auto ended = std::make_shared<base::Waker>();
    std::size_t running = 3;
    // The first waits first and watches; the others queue behind it. Each waits once.
    for (std::size_t i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          executor,
          [&, i]() -> boost::asio::awaitable<void> {
            auto before = arrivals[i]->try_connect(instances[i]);
            if (!before.ok() || before.value()) co_return;
            co_await arrivals[i]->wait();
            woke[i] = !*gave_up;
            auto after = arrivals[i]->try_connect(instances[i]);
            took[i] = after.ok() && after.value();
          },
          [&running, ended](std::exception_ptr) {
            --running;
            ended->notify();
          });
    }
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // Both clients are queued with their opens before the watcher looks: it accepts both.
    for (auto& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 &&
          connect_unix_at(fd, *path) == 0) {
        const auto request = open_request(kReadWrite);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
    }
    while (running > 0) co_await base::wait_notified(ended, Deadline::max());
    give_up.cancel();
    co_return true;
  }());
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(woke, (std::array<bool, 3>{true, true, true})) << "a waiting arrivals slept on";
  EXPECT_TRUE(took[0]);
  EXPECT_EQ(std::count(took.begin(), took.end(), true), 2);
}

// A client whose open came after the arrivals began to watch for it, handed to an instance and
// dropped by the server, sees the pipe end at once: nothing the arrivals keep holds it open.
TEST(NamedPipe, AClientDroppedAfterALateOpenSeesTheEndAtOnce) {
  test::TemporaryMachine root;
  auto first = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(first.ok());
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect_unix_at(fd, *path), 0);

  std::vector<base::Result<bool, std::uint32_t>> passes;
  std::uint8_t verdict[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ssize_t answered = -1;
  int ended = -1;
  testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waker = std::make_shared<base::Waker>();
    PipeArrivals arrivals(executor, *first, waker);
    passes.push_back(arrivals.try_connect(*first));  // connected, open not yet sent
    // The open is sent once the arrivals wait for it.
    boost::asio::post(executor, [fd] {
      const auto request = open_request(kReadWrite);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    });
    co_await arrivals.wait();
    passes.push_back(arrivals.try_connect(*first));
    first = base::fail(pipe_error::kBrokenPipe);  // the instance goes: the client is dropped
    // Looked at while the arrivals still live.
    answered = ::recv(fd, verdict, sizeof verdict, MSG_WAITALL);
    // After an allowed open come the server's session and the pipe's descriptor.
    std::uint8_t described[8];
    if (::recv(fd, described, sizeof described, MSG_WAITALL) == 8) {
      std::vector<std::uint8_t> security(base::load_le<std::uint32_t>(described + 4));
      (void)::recv(fd, security.data(), security.size(), MSG_WAITALL);
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) == 1) {
      std::uint8_t more[1];
      ended = static_cast<int>(::recv(fd, more, sizeof more, MSG_DONTWAIT));
    }
    co_return true;
  }());
  ::close(fd);
  ASSERT_EQ(passes.size(), 2u);
  ASSERT_TRUE(passes[0].ok());
  EXPECT_FALSE(passes[0].value());
  ASSERT_TRUE(passes[1].ok());
  EXPECT_TRUE(passes[1].value());
  ASSERT_EQ(answered, 4);
  EXPECT_EQ(base::load_le<std::uint32_t>(verdict), 0u);
  EXPECT_EQ(ended, 0) << "the client still sees an open pipe";
}

// A client that came while the arrivals were not waiting, and whose coming the reactor saw then,
// with no wait armed to take it, still ends the next wait: arming the watch looks again.
TEST(NamedPipe, AClientThatCameBeforeTheWaitWasArmedEndsTheWait) {
  test::TemporaryMachine root;
  auto first = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(first.ok());
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::vector<base::Result<bool, std::uint32_t>> passes;
  bool woke_by_client = false;
  std::uint8_t verdict[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ssize_t answered = -1;
  testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waker = std::make_shared<base::Waker>();
    // A give-up time, so that a wait the client never ends fails the test instead of hanging it.
    auto gave_up = std::make_shared<bool>(false);
    boost::asio::steady_timer give_up(executor, 10s);
    give_up.async_wait([waker, gave_up](boost::system::error_code ec) {
      if (ec) return;
      *gave_up = true;
      waker->notify();
    });
    PipeArrivals arrivals(executor, *first, waker);
    passes.push_back(arrivals.try_connect(*first));  // nobody yet
    if (connect_unix_at(fd, *path) == 0) {
      const auto request = open_request(kReadWrite);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    // The reactor runs, and sees the client come, before the arrivals wait.
    boost::asio::steady_timer pause(executor, 50ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_await arrivals.wait();
    woke_by_client = !*gave_up;
    give_up.cancel();
    passes.push_back(arrivals.try_connect(*first));
    answered = ::recv(fd, verdict, sizeof verdict, MSG_WAITALL);
    co_return true;
  }());
  ::close(fd);
  ASSERT_EQ(passes.size(), 2u);
  ASSERT_TRUE(passes[0].ok());
  EXPECT_FALSE(passes[0].value());
  EXPECT_TRUE(woke_by_client) << "the wait ended only at the give-up time";
  ASSERT_TRUE(passes[1].ok());
  EXPECT_TRUE(passes[1].value());
  ASSERT_EQ(answered, 4);
  EXPECT_EQ(base::load_le<std::uint32_t>(verdict), 0u);
}

// A client that arrives exactly between a take that finds none and the next wait ends that wait,
// however it comes: connected and opened in between; connected before the take (which accepts it
// and finds no open yet) and opened in between; seen by the reactor before the wait arms its
// watch; or while the watch an earlier wait armed is still armed. Each many times over, on one
// instance that the client leaves every time.
TEST(NamedPipe, AClientArrivingBetweenATakeAndTheWaitAlwaysEndsTheWait) {
  enum class Arrival { between, opened_between, seen_before_the_wait, watch_still_armed };
  struct Case {
    const char* name;
    Arrival arrival;
  };
  const Case cases[] = {
      {"connected and opened between", Arrival::between},
      {"connected before the take, opened between", Arrival::opened_between},
      {"seen by the reactor before the wait", Arrival::seen_before_the_wait},
      {"an earlier wait's watch still armed", Arrival::watch_still_armed},
  };
  constexpr int kRounds = 100;
  test::TemporaryMachine root;
  auto first = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(first.ok());
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  const auto request = open_request(kReadWrite);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rounds = 0;
    int woken = 0;
    int opened = 0;
    testing::run_coroutine([&]() -> boost::asio::awaitable<bool> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto waker = std::make_shared<base::Waker>();
      PipeArrivals arrivals(executor, *first, waker);
      for (; rounds < kRounds; ++rounds) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto connect = [&] {
          return connect_unix_at(fd, *path) == 0;
        };
        if (c.arrival == Arrival::watch_still_armed) {
          waker->notify();  // something else ends this wait; its watch stays armed
          co_await arrivals.wait();
        }
        if (c.arrival == Arrival::opened_between && !connect()) break;
        auto before = arrivals.try_connect(*first);
        if (!before.ok() || before.value()) break;
        if (c.arrival != Arrival::opened_between && !connect()) break;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          break;
        }
        if (c.arrival == Arrival::seen_before_the_wait) {
          boost::asio::steady_timer pause(executor, 2ms);
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
        // Sooner than the open's own 2 s end, so that only the client can end the wait first.
        auto gave_up = std::make_shared<bool>(false);
        boost::asio::steady_timer give_up(executor, 1s);
        give_up.async_wait([waker, gave_up](boost::system::error_code ec) {
          if (ec) return;
          *gave_up = true;
          waker->notify();
        });
        co_await arrivals.wait();
        give_up.cancel();
        if (!*gave_up) ++woken;
        auto after = arrivals.try_connect(*first);
        if (after.ok() && after.value()) {
          std::uint8_t verdict[4] = {0xFF, 0xFF, 0xFF, 0xFF};
          if (::recv(fd, verdict, sizeof verdict, MSG_WAITALL) == 4 &&
              base::load_le<std::uint32_t>(verdict) == 0) {
            ++opened;
          }
        }
        ::close(fd);
        first->disconnect();
        if (*gave_up) break;  // one lost client is enough; the rest would each cost the give-up
      }
      co_return true;
    }());
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(woken, rounds);
    EXPECT_EQ(opened, rounds);
  }
}

// The caller's identity is taken at its open while its process still runs: a client whose
// connecting process has gone (its pid free for another process to take) is not opened, where
// reading its logon later by that pid could tie it to whichever process holds the pid then.
TEST(NamedPipe, AClientWhoseConnectingProcessHasGoneIsNotOpened) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  auto path = object_socket_path("pipe", kName.substr(kName.rfind('\\') + 1));
  ASSERT_TRUE(path.ok());
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "connecting process gone" : "connecting process running");
    // The socket is this process's; a child makes the connection (the peer the server sees),
    // says so, and ends, or waits until told to.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(hold[1]);
      const char made =
          connect_unix_at(fd, *path) == 0 ? 'y'
                                                                                          : 'n';
      char ignored;
      if (::write(ready[1], &made, 1) == 1 && !gone) (void)!::read(hold[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char made = 'n';
    ASSERT_EQ(::read(ready[0], &made, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(made, 'y');
    int status = -1;
    if (gone) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const auto request = open_request(kReadWrite);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 8);
    auto connected = server->connect(soon(gone ? 500ms : 5000ms));
    std::uint8_t verdict[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const ssize_t answered = ::recv(fd, verdict, sizeof verdict, MSG_WAITALL);
    ::close(hold[1]);
    if (!gone) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    ::close(fd);
    if (gone) {
      ASSERT_FALSE(connected.ok());
      EXPECT_EQ(connected.error(), pipe_error::kSemTimeout);
      EXPECT_EQ(answered, 0) << "the client was answered";
    } else {
      EXPECT_TRUE(connected.ok());
      ASSERT_EQ(answered, 4);
      EXPECT_EQ(base::load_le<std::uint32_t>(verdict), 0u);
      server->disconnect();
    }
  }
}

// The account of a connection is the one its client opened the pipe as, however its process
// goes on: a look at the process would name its later user, or nobody once it has ended.
TEST(NamedPipe, TheClientsAccountIsTheOneItOpenedAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the client's user";
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server->client_account().error(), pipe_error::kPipeNotConnected);
  constexpr uid_t kLaterUser = 61007;
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "the client's process ends" : "the client's process changes its user");
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      auto client = NamedPipeClient::open(kName, kReadWrite, soon());
      char made = client.ok() ? 'y' : 'n';
      if (!ends && (::setresgid(kLaterUser, kLaterUser, kLaterUser) != 0 ||
                    ::setresuid(kLaterUser, kLaterUser, kLaterUser) != 0)) {
        made = 'n';
      }
      char ignored;
      if (::write(ready[1], &made, 1) == 1 && !ends) (void)!::read(hold[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    EXPECT_TRUE(server->connect(soon()).ok());
    char made = 'n';
    EXPECT_EQ(::read(ready[0], &made, 1), 1);
    ::close(ready[0]);
    int status = -1;
    if (ends) {
      EXPECT_EQ(::waitpid(child, &status, 0), child);
    }
    auto account = server->client_account();
    ::close(hold[1]);
    if (!ends) {
      EXPECT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_EQ(made, 'y');
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(*account, account_sid_for_uid(0));
    server->disconnect();
    EXPECT_EQ(server->client_account().error(), pipe_error::kPipeNotConnected);
  }
}

// A client program opens a connection for each request. Its login session is read at its first
// open and kept for its process, so each of two processes in sessions of their own, opening in
// turn, is given its own session at every open: what a fresh read of its process gives.
TEST(NamedPipe, EachOpenOfAProcessCarriesThatProcesssLoginSession) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  struct Child {
    pid_t pid = -1;
    int control = -1;
  };
  // Each child leads a process session of its own, then opens once for every 'g' it is sent.
  auto spawn = [] {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Child{};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setsid() < 0 || ::write(fds[1], "r", 1) != 1) ::_exit(2);
      char command;
      while (::read(fds[1], &command, 1) == 1 && command == 'g') {
        auto client = NamedPipeClient::open(kName, kReadWrite, soon());
        const std::uint8_t one[] = {1};
        const char done = client.ok() && client->write_all(one, soon()).ok() ? 'y' : 'n';
        if (::write(fds[1], &done, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    char ready = 0;
    if (pid < 0 || ::read(fds[0], &ready, 1) != 1 || ready != 'r') return Child{-1, fds[0]};
    return Child{pid, fds[0]};
  };
  const Child children[] = {spawn(), spawn()};
  std::vector<std::uint64_t> fresh;
  for (const auto& child : children) {
    ASSERT_GT(child.pid, 0);
    fresh.push_back(AccessToken::for_peer({child.pid, ::geteuid(), ::getegid()}).logon_id());
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", process " + std::to_string(i));
      ASSERT_EQ(::write(children[i].control, "g", 1), 1);
      ASSERT_TRUE(server->connect(soon()).ok());
      std::uint8_t got[1];
      ASSERT_TRUE(server->read_exact(got, soon()).ok());
      char done = 'n';
      ASSERT_EQ(::read(children[i].control, &done, 1), 1);
      EXPECT_EQ(done, 'y');
      ASSERT_EQ(impersonate_named_pipe_client(*server), 0u);
      TokenHandle token;
      ASSERT_EQ(open_thread_token(token), 0u);
      EXPECT_TRUE(revert_to_self());
      EXPECT_EQ(token->logon_id(), fresh[i]);
      server->disconnect();
    }
  }
  // All ends closed before any wait: the second child inherited the first one's end at its fork,
  // so the first sees its end close only once the second has gone.
  for (const auto& child : children) ::close(child.control);
  for (const auto& child : children) {
    int status = -1;
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  }
}

// A process in a session of its own with the pid `pid` when given (0: any), which opens the
// test pipe once, writes one byte, then ends; its pid, or -1 when that pid cannot be had (taking a
// chosen pid needs the right to, and the pid free).
pid_t spawn_one_open(pid_t pid, bool own_session) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (pid > 0) {
    args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
    args.set_tid_size = 1;
  }
  const long made = ::syscall(SYS_clone3, &args, sizeof args);
  if (made != 0) return made > 0 ? static_cast<pid_t>(made) : -1;
  if (own_session && ::setsid() < 0) ::_exit(2);
  auto client = NamedPipeClient::open(kName, kReadWrite, soon());
  const std::uint8_t one[] = {1};
  ::_exit(client.ok() && client->write_all(one, soon()).ok() ? 0 : 3);
}

// The logon id the server gives the client it connects next.
std::uint64_t next_clients_logon(NamedPipeServer& server) {
  if (!server.connect(soon()).ok()) return 0;
  std::uint8_t got[1];
  std::uint64_t logon = 0;
  if (server.read_exact(got, soon()).ok() && impersonate_named_pipe_client(server) == 0) {
    TokenHandle token;
    if (open_thread_token(token) == 0) logon = token->logon_id();
    EXPECT_TRUE(revert_to_self());
  }
  server.disconnect();
  return logon;
}

// A login session kept for a process is never given to another that takes its pid once it has
// gone: the later process is read afresh.
TEST(NamedPipe, AProcessThatTakesTheKeptPidOfAGoneOneIsGivenItsOwnSession) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  // The first process stays in this process's session, the second leads one of its own.
  const pid_t first = spawn_one_open(0, false);
  ASSERT_GT(first, 0);
  const std::uint64_t first_logon = next_clients_logon(*server);
  int status = -1;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_NE(first_logon, 0u);
  const pid_t second = spawn_one_open(first, true);
  if (second < 0) GTEST_SKIP() << "a process cannot be given a chosen pid here";
  ASSERT_EQ(second, first);
  const std::uint64_t second_logon = next_clients_logon(*server);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  // Processes of one audit session share one logon whatever their process sessions.
  if (second_logon == first_logon && (first_logon >> 32) != 2) {
    GTEST_SKIP() << "the two processes share a login session";
  }
  EXPECT_EQ(second_logon, 0x200000000ull | static_cast<std::uint32_t>(second));
  EXPECT_NE(second_logon, first_logon);
}

TEST(NamedPipe, ImpersonationGivesTheThreadTheClientsTokenUntilRevert) {
  test::TemporaryMachine root;
  auto server = NamedPipeServer::create(kName, options(kEveryone));
  ASSERT_TRUE(server.ok());
  TokenHandle token;
  EXPECT_EQ(open_thread_token(token), identity_error::kNoToken);
  EXPECT_EQ(impersonate_named_pipe_client(*server), pipe_error::kPipeNotConnected);

  auto client = connect_client(*server);
  ASSERT_TRUE(client->ok());
  EXPECT_EQ(impersonate_named_pipe_client(*server), identity_error::kCannotImpersonate);
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(client->value().write_all(one, soon()).ok());
  std::uint8_t got[1];
  ASSERT_TRUE(server->read_exact(got, soon()).ok());

  ASSERT_EQ(impersonate_named_pipe_client(*server), 0u);
  ASSERT_EQ(open_thread_token(token), 0u);
  EXPECT_EQ(token->user(), account_sid_for_uid(::geteuid()));
  EXPECT_NE(token->logon_id(), 0u);
  // Impersonation belongs to the thread that asked for it.
  std::thread other([] {
    TokenHandle none;
    EXPECT_EQ(open_thread_token(none), identity_error::kNoToken);
  });
  other.join();
  EXPECT_TRUE(revert_to_self());
  EXPECT_EQ(open_thread_token(token), identity_error::kNoToken);
}

}  // namespace
}  // namespace quorvan::platform
