#include "platform/network/icmp_echo.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvan::platform {
namespace {

TEST(IcmpEcho, LoopbackAnswers) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (probe < 0) GTEST_SKIP() << "unprivileged ICMP sockets are not permitted here";
  ::close(probe);
  auto rtt = icmp_echo_once({127, 0, 0, 1}, std::chrono::milliseconds(1000));
  EXPECT_TRUE(rtt.has_value());  // the round trip itself is not judged here
}

}  // namespace
}  // namespace quorvan::platform
