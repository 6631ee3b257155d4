#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/classify_channel.hpp"
#include "platform/classify_wire.hpp"
#include "platform/file_handle.hpp"
#include "platform/machine_root.hpp"
#include "platform/redirect_context.hpp"
#include "testing/temporary_machine.hpp"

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

}  // namespace
}  // namespace quorvan::platform
