#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/little_endian.hpp"

#include "platform/model/classify_channel.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/model/engine_socket_events.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/redirect_context.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

// A loopback TCP connection as the service's listener accepts it: the client's port names it.
struct Accepted {
  FileHandle client;
  FileHandle accepted;
  std::uint16_t client_port = 0;
  Accepted() {
    FileHandle listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      return;
    }
    client = FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    sockaddr_in own{};
    length = sizeof own;
    if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return;
    client_port = ntohs(own.sin_port);
    accepted = FileHandle(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// Local programs that connect to the door and say nothing, or only the start of a query, hold
// no redemption: the service's read of an accepted connection's redirect record is answered
// while all of them still wait on the door. A door that served one asker at a time would keep
// the read behind each silent asker's whole query time, and the read would give up first.
TEST(ClassifyDoor, SilentAskersHoldNoRedirectRedemption) {
  test::TemporaryMachine machine;
  Accepted connection;
  ASSERT_TRUE(connection.accepted.valid());
  const std::vector<std::uint8_t> record{'R', 'X', 1, 2, 3};
  std::atomic<std::uint16_t> asked_port{0};
  auto server = ClassifyServer::serve(
      [](const ConnectQuery&) { return ConnectVerdict{}; }, {}, {}, {},
      [&](const ConnectQuery& q) -> base::Result<std::vector<std::uint8_t>, std::uint32_t> {
        asked_port = q.local_port;
        if (q.pid != static_cast<std::uint32_t>(::getpid()) ||
            q.local_port != connection.client_port) {
          return base::fail(1168u);  // ERROR_NOT_FOUND
        }
        return record;
      });
  ASSERT_TRUE(server.ok()) << server.error();

  auto door = object_socket_path(classify_wire::kFolder, classify_wire::kLeaf);
  ASSERT_TRUE(door.ok());
  std::vector<FileHandle> silent;
  for (int i = 0; i < 16; ++i) {
    FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(connect_unix_at(fd.get(), *door),
              0);
    if (i % 2 == 1) {
      const std::uint8_t part[10] = {'Q', 'X', 'Q', '1', 4, 6};
      ASSERT_EQ(::send(fd.get(), part, sizeof part, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof part));
    }
    silent.push_back(std::move(fd));
  }

  auto redeemed = query_wfp_redirect_context({connection.accepted.get()});
  ASSERT_TRUE(redeemed.ok()) << redeemed.error();
  EXPECT_EQ(*redeemed, record);
  EXPECT_EQ(asked_port.load(), connection.client_port);
}


namespace wire = classify_wire;

// A bind event of an IPv4 TCP socket at `port`, as the wire carries it.
std::vector<std::uint8_t> bind_event(std::uint16_t port, std::uint8_t event = wire::kEventBind) {
  std::vector<std::uint8_t> request(wire::kSocketEventBytes, 0);
  std::copy(wire::kSocketEventTag.begin(), wire::kSocketEventTag.end(), request.begin());
  request[4] = 4;
  request[5] = IPPROTO_TCP;
  base::store_le<std::uint16_t>(request.data() + 6, port);
  request[8] = 127;
  request[11] = 1;
  request[wire::kEventAt] = event;
  return request;
}

FileHandle door_connection() {
  auto door = object_socket_path(wire::kFolder, wire::kLeaf);
  if (!door) return FileHandle();
  FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || connect_unix_at(fd.get(), *door) != 0) return FileHandle();
  return fd;
}

// Sends one event and reads its answer's head: the endpoint given, or none when the connection
// ended before a whole answer. `refused` is set from the answer.
std::optional<std::uint64_t> ask(int fd, const std::vector<std::uint8_t>& request,
                                 bool* refused = nullptr) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::uint8_t reply[wire::kSocketAnswerBytes];
  std::size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (refused) *refused = reply[4] != 0;
  return base::load_le<std::uint64_t>(reply + wire::kAnswerEndpointAt);
}

// Whether the door has ended the connection (it reads the end of stream).
bool ended(int fd) {
  std::uint8_t byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// The door takes binds and refuses every other event; each bind gets an endpoint of its own.
base::Result<std::unique_ptr<ClassifyServer>, std::uint32_t> serve_binds(
    std::atomic<std::uint64_t>& endpoints) {
  return ClassifyServer::serve(
      [](const ConnectQuery&) { return ConnectVerdict{}; }, {}, {},
      [&endpoints](const SocketEvent& event) {
        if (event.event != wire::kEventBind) return SocketEventAnswer{};
        return SocketEventAnswer{true, ++endpoints, {}};
      });
}

// The route service tells several events for each connection it carries: each one the door
// takes leaves the connection open for the next, and the asker's next query after a refused
// event, or after any other query, finds the connection ended.
TEST(ClassifyDoor, ATakenSocketEventKeepsItsConnectionForTheNext) {
  test::TemporaryMachine machine;
  std::atomic<std::uint64_t> endpoints{0};
  auto server = serve_binds(endpoints);
  ASSERT_TRUE(server.ok()) << server.error();

  FileHandle connection = door_connection();
  ASSERT_TRUE(connection.valid());
  for (std::uint64_t i = 1; i <= 3; ++i) {
    bool refused = true;
    EXPECT_EQ(ask(connection.get(), bind_event(static_cast<std::uint16_t>(40000 + i)), &refused),
              i);
    EXPECT_FALSE(refused);
  }
  bool refused = false;
  ASSERT_TRUE(ask(connection.get(), bind_event(40010, wire::kEventClose), &refused));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ended(connection.get()));

  // A connect query after a taken event is answered, and is the connection's last.
  FileHandle mixed = door_connection();
  ASSERT_TRUE(mixed.valid());
  ASSERT_TRUE(ask(mixed.get(), bind_event(40020)));
  std::vector<std::uint8_t> query(wire::kQueryBytes, 0);
  std::copy(wire::kQueryTag.begin(), wire::kQueryTag.end(), query.begin());
  query[4] = 4;
  query[5] = IPPROTO_TCP;
  ASSERT_EQ(::send(mixed.get(), query.data(), query.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(query.size()));
  std::uint8_t verdict[wire::kVerdictBytes];
  ASSERT_EQ(::recv(mixed.get(), verdict, sizeof verdict, MSG_WAITALL),
            static_cast<ssize_t>(sizeof verdict));
  EXPECT_TRUE(std::equal(wire::kVerdictTag.begin(), wire::kVerdictTag.end(), verdict));
  EXPECT_TRUE(ended(mixed.get()));
}

// One account keeps at most 16 connections open between its events: the door's descriptors are
// not any local account's to hold. A connection beyond them is served its event and ended.
TEST(ClassifyDoor, OneAccountKeepsABoundedNumberOfConnections) {
  test::TemporaryMachine machine;
  std::atomic<std::uint64_t> endpoints{0};
  auto server = serve_binds(endpoints);
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<FileHandle> connections;
  for (int i = 0; i < 17; ++i) {
    connections.push_back(door_connection());
    ASSERT_TRUE(connections.back().valid());
    ASSERT_TRUE(ask(connections.back().get(), bind_event(static_cast<std::uint16_t>(41000 + i))))
        << i;
  }
  EXPECT_TRUE(ended(connections.back().get()));
  connections.pop_back();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    EXPECT_TRUE(ask(connections[i].get(), bind_event(static_cast<std::uint16_t>(42000 + i))))
        << i;
  }
  // A kept connection that ends gives its place to the next asker, once the door has seen it
  // end: until then a newcomer's second event finds its connection ended.
  connections.front() = FileHandle();
  bool kept = false;
  for (int attempt = 0; attempt < 1000 && !kept; ++attempt) {
    FileHandle next = door_connection();
    ASSERT_TRUE(next.valid());
    ASSERT_TRUE(ask(next.get(), bind_event(43000)));
    kept = ask(next.get(), bind_event(43001)).has_value();
  }
  EXPECT_TRUE(kept);
}

// The process keeps its connection to the door between its events: five events, one
// connection, where a connection each cost the route service more than the event. A kept
// connection the door let go is replaced, the event it carried told again over a new one.
TEST(EngineSocketEvents, OneProcessesEventsShareItsKeptConnection) {
  test::TemporaryMachine machine;
  auto door = object_socket_path(wire::kFolder, wire::kLeaf);
  ASSERT_TRUE(door.ok());
  FileHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(bind_unix(listener.get(), *door), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  // A door of the test's own that counts the connections it accepts and lets each go after
  // three events.
  constexpr int kEvents = 5;
  std::atomic<int> accepted{0};
  std::thread served([&] {
    std::uint64_t endpoint = 0;
    for (int answered = 0; answered < kEvents;) {
      FileHandle connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      ++accepted;
      for (int on_this = 0; on_this < 3 && answered < kEvents; ++on_this, ++answered) {
        std::uint8_t request[wire::kSocketEventBytes];
        if (::recv(connection.get(), request, sizeof request, MSG_WAITALL) !=
            static_cast<ssize_t>(sizeof request)) {
          return;
        }
        std::uint8_t reply[wire::kSocketAnswerBytes] = {};
        std::copy(wire::kSocketAnswerTag.begin(), wire::kSocketAnswerTag.end(), reply);
        base::store_le<std::uint64_t>(reply + wire::kAnswerEndpointAt, ++endpoint);
        if (::send(connection.get(), reply, sizeof reply, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof reply)) {
          return;
        }
      }
    }
  });
  ConnectQuery socket;
  socket.local = {127, 0, 0, 1};
  for (std::uint64_t i = 1; i <= kEvents; ++i) {
    socket.local_port = static_cast<std::uint16_t>(44000 + i);
    auto told = tell_engine_socket_event({socket, wire::kEventBind, 0, 0});
    ASSERT_TRUE(told.ok()) << i << ": " << told.error().message;
    EXPECT_TRUE(told->taken);
    EXPECT_EQ(told->endpoint, i);
  }
  served.join();
  EXPECT_EQ(accepted.load(), 2);
}

}  // namespace
}  // namespace quorvan::platform
