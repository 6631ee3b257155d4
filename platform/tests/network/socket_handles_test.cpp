#include "platform/network/socket_handles.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvan::platform {
namespace {

// One loopback TCP connection: the peer's end and the end a duplicate is taken of.
struct Connection {
  int peer = -1;
  int accepted = -1;
  Connection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      ::close(listener);
      return;
    }
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
  }
  ~Connection() {
    if (peer >= 0) ::close(peer);
    if (accepted >= 0) ::close(accepted);
  }
};

// What the peer reads next: 0 for an end of stream, else minus the error (-EAGAIN when nothing
// has come).
int peer_reads(int peer, bool wait) {
  char byte = 0;
  const ssize_t n = ::recv(peer, &byte, 1, wait ? 0 : MSG_DONTWAIT);
  return n < 0 ? -errno : static_cast<int>(n);
}

// A shut-down connection ends cleanly for its peer; one set to close abortively (through any of
// its handles) is reset at once, while its handles are still open, and its own readers are
// woken by the reset.
TEST(SocketDuplicate, AShutDownEndsCleanlyUnlessTheConnectionIsToCloseAbortively) {
  for (const bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "abortive" : "clean");
    Connection connection;
    ASSERT_GE(connection.accepted, 0);
    auto duplicate = duplicate_socket(SocketHandle{connection.accepted});
    ASSERT_TRUE(duplicate.ok());
    auto second = duplicate_socket(SocketHandle{connection.accepted});
    ASSERT_TRUE(second.ok());
    if (abortive) (*duplicate)->abort_on_close();
    (*second)->shutdown_both();
    EXPECT_EQ(peer_reads(connection.peer, true), abortive ? -ECONNRESET : 0);
    char byte = 0;
    const ssize_t own = ::recv(connection.accepted, &byte, 1, MSG_DONTWAIT);
    if (abortive) {
      EXPECT_EQ(own, -1);
      EXPECT_EQ(errno, ECONNRESET);
    } else {
      EXPECT_EQ(own, 0);
    }
  }
}

// A released duplicate no longer holds the connection: once the runtime's own handle closes, the
// peer reads the end, though the duplicate's holder keeps it; a shutdown through it afterwards
// does nothing.
TEST(SocketDuplicate, AReleasedDuplicateNoLongerHoldsTheConnection) {
  Connection connection;
  ASSERT_GE(connection.accepted, 0);
  auto duplicate = duplicate_socket(SocketHandle{connection.accepted});
  ASSERT_TRUE(duplicate.ok());
  (*duplicate)->release();
  ::close(connection.accepted);
  connection.accepted = -1;
  EXPECT_EQ(peer_reads(connection.peer, true), 0);
  // The connection made next takes the freed handle numbers.
  Connection next;
  ASSERT_GE(next.accepted, 0);
  (*duplicate)->abort_on_close();
  (*duplicate)->shutdown_both();
  EXPECT_EQ(peer_reads(next.peer, false), -EAGAIN);
}

}  // namespace
}  // namespace quorvan::platform
