#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "platform/async_device_channel.hpp"
#include "platform/device_channel.hpp"
#include "platform/machine_root.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kName = "\\\\.\\QuorvanListenerTest";

// Local programs that connect and say nothing, or only part of their open, hold up no other
// open; and once the serving is cancelled it has ended every hearing it started: each of those
// programs finds its connection closed, and nothing of the serving is left on the runtime.
TEST(DeviceListener, ServingHoldsUpNoOpenAndLeavesNothingRunningOnceEnded) {
  test::TemporaryMachine machine;
  auto listening = DeviceListener::listen(kName);
  ASSERT_TRUE(listening.ok()) << listening.error();
  DeviceListener listener = std::move(listening).value();
  auto path = object_socket_path("device", kName.substr(4));
  ASSERT_TRUE(path.ok());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path->size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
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
  for (std::size_t i = 0; i < silent.size(); ++i) {
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(silent[i].get(), &byte, 1, MSG_DONTWAIT), 0) << "opener " << i << " held";
  }
}

}  // namespace
}  // namespace quorvan::platform
