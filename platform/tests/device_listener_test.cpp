#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/async_device_channel.hpp"
#include "platform/device_channel.hpp"
#include "platform/machine_root.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kName = "\\\\.\\QuorvanListenerTest";

sockaddr_un device_address() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto path = object_socket_path("device", kName.substr(4));
  if (path.ok() && path->size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  }
  return address;
}

// Local programs that connect and say nothing, or only part of their open, hold up no other
// open; and once the serving is cancelled it has ended every hearing it started: each of those
// programs finds its connection closed, and nothing of the serving is left on the runtime.
TEST(DeviceListener, ServingHoldsUpNoOpenAndLeavesNothingRunningOnceEnded) {
  test::TemporaryMachine machine;
  auto listening = DeviceListener::listen(kName);
  ASSERT_TRUE(listening.ok()) << listening.error();
  DeviceListener listener = std::move(listening).value();
  const sockaddr_un address = device_address();
  ASSERT_NE(address.sun_path[0], '\0');
  std::vector<FileHandle> silent;
  for (int i = 0; i < 8; ++i) {
    FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (i % 2 == 1) {
      const std::uint8_t part[6] = {'Q', 'D', 'O', '1', 1, 0};
      ASSERT_EQ(::send(fd.get(), part, sizeof part, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof part));
    }
    silent.push_back(std::move(fd));
  }

  asio::io_context io;
  asio::cancellation_signal stop;
  std::vector<DeviceConnection> taken;
  bool ended = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      async_serve_opens(listener,
                        [&](DeviceListener::PendingOpen pending) -> asio::awaitable<void> {
                          taken.push_back(DeviceListener::accept(pending));
                          co_return;
                        }),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
        ended = true;
        failure = e;
      }));
  base::Result<std::shared_ptr<DeviceHandle>, std::uint32_t> opened = base::fail(0u);
  std::thread opener([&] {
    opened = DeviceHandle::open(kName, kDeviceGenericRead | kDeviceGenericWrite, 0);
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  });
  while (!ended && io.run_one() > 0) {
  }
  opener.join();
  io.poll();

  ASSERT_TRUE(ended);
  EXPECT_FALSE(failure);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(io.stopped()) << "a task of the serving still waits";
  // Closed: the end of the stream, or a reset where the serving had not read what was sent.
  for (std::size_t i = 0; i < silent.size(); ++i) {
    std::uint8_t byte = 0;
    const ssize_t got = ::recv(silent[i].get(), &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "opener " << i << " held";
  }
}

// While this process has no descriptor left, the openers waiting on the device cannot be
// accepted: the serving then waits for a descriptor to come back rather than waking again and
// again over a listener it cannot take from, and once one is back the waiting opener is heard.
TEST(DeviceListener, OutOfDescriptorsTheServingWaitsRatherThanSpins) {
  test::TemporaryMachine machine;
  auto listening = DeviceListener::listen(kName);
  ASSERT_TRUE(listening.ok()) << listening.error();
  DeviceListener listener = std::move(listening).value();
  const sockaddr_un address = device_address();
  ASSERT_NE(address.sun_path[0], '\0');

  asio::io_context io;
  asio::cancellation_signal stop;
  std::vector<DeviceOpen> taken;
  bool ended = false;
  asio::co_spawn(
      io,
      async_serve_opens(listener,
                        [&](DeviceListener::PendingOpen pending) -> asio::awaitable<void> {
                          taken.push_back(pending.open);
                          co_return;
                        }),
      asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr&) { ended = true; }));
  io.poll();

  // Every descriptor left is taken by an opener connected to the device, the first of which
  // says what it opens for.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest) + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<FileHandle> openers;
  for (;;) {
    FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) break;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      break;
    }
    openers.push_back(std::move(fd));
  }
  const std::size_t handlers = openers.empty() ? 0 : io.run_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(openers.empty());
  EXPECT_LT(handlers, 100u) << "the serving woke again and again with nothing to accept";

  std::uint8_t open[12];
  base::store_le<std::uint32_t>(open, 0x314F4451);  // "QDO1"
  base::store_le<std::uint32_t>(open + 4, kDeviceGenericRead);
  base::store_le<std::uint32_t>(open + 8, 0);
  ASSERT_EQ(::send(openers.front().get(), open, sizeof open, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof open));
  while (taken.empty() && io.run_one() > 0) {
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.front().desired_access, kDeviceGenericRead);
  stop.emit(asio::cancellation_type::terminal);
  while (!ended && io.run_one() > 0) {
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quorvan::platform
