#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "door_arrivals.hpp"
#include "platform/model/async_device_channel.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kName = "\\\\.\\QuorvanListenerTest";

// The device's socket file, as a local program finds it.
std::string device_path() {
  auto path = object_socket_path("device", kName.substr(4));
  return path.ok() ? *path : std::string();
}

// Local programs that connect and say nothing, or only part of their open, hold up no other
// open; and once the serving is cancelled it has ended every hearing it started: each of those
// programs finds its connection closed, and nothing of the serving is left on the runtime.
TEST(DeviceListener, ServingHoldsUpNoOpenAndLeavesNothingRunningOnceEnded) {
  test::TemporaryMachine machine;
  auto listening = DeviceListener::listen(kName);
  ASSERT_TRUE(listening.ok()) << listening.error();
  DeviceListener listener = std::move(listening).value();
  const std::string path = device_path();
  ASSERT_FALSE(path.empty());
  std::vector<FileHandle> silent;
  for (int i = 0; i < 8; ++i) {
    FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(connect_unix_at(fd.get(), path), 0);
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

// While the process has no descriptor left, a connection waiting on a door cannot be accepted:
// the door then waits for one of its tasks to end, or a short pause, rather than watching a
// listener that stays ready and waking at once again and again. Here every accept fails so, with
// a connection waiting all along: in 300 ms the door tries only a few times.
int refused_accepts = 0;
int out_of_descriptors(int, sockaddr*, socklen_t*, int) {
  ++refused_accepts;
  errno = EMFILE;
  return -1;
}

TEST(DoorArrivals, OutOfDescriptorsTheDoorWaitsRatherThanSpins) {
  FileHandle listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "quorvan-door-arrivals-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // an abstract name
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  FileHandle waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);

  asio::io_context io;
  asio::cancellation_signal stop;
  detail::DoorArrivals arrivals(listening.get(), out_of_descriptors);
  auto ended = std::make_shared<base::Waker>();
  std::size_t accepted = 0;
  bool finished = false;
  refused_accepts = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::vector<FileHandle> taken;
          if (!co_await arrivals.next(ended, taken)) break;
          accepted += taken.size();
        }
      },
      asio::bind_cancellation_slot(stop.slot(),
                                   [&](const std::exception_ptr&) { finished = true; }));
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_GT(refused_accepts, 0);
  EXPECT_LT(refused_accepts, 20) << "the door woke again and again with nothing it could accept";
  EXPECT_EQ(accepted, 0u);
  stop.emit(asio::cancellation_type::terminal);
  while (!finished && io.run_one() > 0) {
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quorvan::platform
