// An opener's handle on a device: the callers waiting on its requests read the completions
// themselves, so a handle runs no thread of its own, each waiter gets its own request's answer
// whichever order the device answers in, and a device gone is seen by a waiter and by an idle
// handle alike.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/model/device_channel.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

constexpr std::string_view kName = "\\\\.\\QuorvanChannelTest";
constexpr auto kGenerous = std::chrono::seconds(20);

std::size_t process_threads() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
    if (entry->d_name[0] != '.') ++count;
  }
  if (tasks) ::closedir(tasks);
  return count;
}

// The device's side: accepts one open, takes `requests` requests and answers them last first,
// each with its code's low byte as its one output byte; then closes its end.
std::thread serve_in_reverse(DeviceListener& listener, int requests,
                             std::promise<void>& all_arrived, std::future<void> answer) {
  return std::thread([&listener, requests, &all_arrived, answer = std::move(answer)]() mutable {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    auto pending = listener.next_open(deadline);
    if (!pending) return;
    DeviceConnection connection = DeviceListener::accept(*pending);
    std::vector<DeviceRequest> taken;
    while (static_cast<int>(taken.size()) < requests) {
      auto message = connection.next(deadline);
      if (!message) return;
      if (auto* request = std::get_if<DeviceRequest>(&*message)) taken.push_back(*request);
    }
    all_arrived.set_value();
    answer.wait();
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      const std::uint8_t byte = static_cast<std::uint8_t>(it->code & 0xFF);
      connection.complete(it->id, ntstatus::kSuccess, {&byte, 1}, 1);
    }
  });
}

TEST(DeviceChannel, WaitersOfOneHandleEachGetTheirOwnAnswerAndTheHandleRunsNoThread) {
  test::TemporaryMachine machine;
  auto listening = DeviceListener::listen(kName);
  ASSERT_TRUE(listening.ok()) << listening.error();
  DeviceListener listener = std::move(listening).value();
  std::promise<void> arrived;
  std::promise<void> answer;
  constexpr int kWaiters = 3;
  std::thread device = serve_in_reverse(listener, kWaiters, arrived, answer.get_future());

  const std::size_t threads_before = process_threads();
  auto opened = DeviceHandle::open(kName, kDeviceGenericRead | kDeviceGenericWrite, 0);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<DeviceHandle> handle = std::move(opened).value();
  EXPECT_EQ(process_threads(), threads_before);

  // Each waiter's request in flight before any is answered; the last one sent is answered
  // first, so the first waiter to read hands over answers that are not its own.
  std::vector<std::unique_ptr<OverlappedIo>> ios;
  std::vector<std::uint8_t> outputs(kWaiters, 0);
  for (int i = 0; i < kWaiters; ++i) {
    ios.push_back(std::make_unique<OverlappedIo>());
    ASSERT_EQ(handle->device_io_control(0x100 + static_cast<std::uint32_t>(i), {},
                                        {&outputs[static_cast<std::size_t>(i)], 1}, *ios.back()),
              device_error::kIoPending);
  }
  std::vector<std::future<std::uint32_t>> waits;
  for (int i = 0; i < kWaiters; ++i) {
    waits.push_back(std::async(std::launch::async, [&, i] {
      std::uint32_t bytes = 0;
      // One waits without end, the others with a generous bound.
      const std::uint32_t wait_ms = i == 0 ? 0xFFFFFFFF : 20000;
      const std::uint32_t error =
          handle->get_overlapped_result(*ios[static_cast<std::size_t>(i)], bytes, wait_ms);
      return error == 0 ? bytes : 0xDEAD0000 | error;
    }));
  }
  ASSERT_EQ(arrived.get_future().wait_for(kGenerous), std::future_status::ready);
  answer.set_value();
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_EQ(waits[static_cast<std::size_t>(i)].wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(waits[static_cast<std::size_t>(i)].get(), 1u) << "waiter " << i;
    EXPECT_EQ(outputs[static_cast<std::size_t>(i)], i) << "waiter " << i;
  }
  device.join();
  // The device closed its end after answering: an idle handle sees it gone without a request.
  EXPECT_TRUE(handle->removed());
  OverlappedIo late;
  std::uint8_t none = 0;
  EXPECT_EQ(handle->device_io_control(0x200, {}, {&none, 1}, late), device_error::kDeviceRemoved);
}

TEST(DeviceChannel, AWaiterOfADeviceThatGoesAwayHearsItRemoved) {
  test::TemporaryMachine machine;
  auto listening = DeviceListener::listen(kName);
  ASSERT_TRUE(listening.ok()) << listening.error();
  DeviceListener listener = std::move(listening).value();
  std::promise<void> request_taken;
  std::promise<void> leave;
  std::thread device([&] {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    auto pending = listener.next_open(deadline);
    if (!pending) return;
    DeviceConnection connection = DeviceListener::accept(*pending);
    (void)connection.next(deadline);
    request_taken.set_value();
    leave.get_future().wait();
    // Leaving closes the device's end with the request unanswered.
  });
  auto opened = DeviceHandle::open(kName, kDeviceGenericRead | kDeviceGenericWrite, 0);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<DeviceHandle> handle = std::move(opened).value();
  OverlappedIo io;
  std::uint8_t output = 0;
  ASSERT_EQ(handle->device_io_control(0x100, {}, {&output, 1}, io), device_error::kIoPending);
  ASSERT_EQ(request_taken.get_future().wait_for(kGenerous), std::future_status::ready);
  // Still running while the device holds it.
  std::uint32_t bytes = 0;
  EXPECT_EQ(handle->get_overlapped_result(io, bytes, 0), device_error::kIoIncomplete);
  leave.set_value();
  EXPECT_EQ(handle->get_overlapped_result(io, bytes, 0xFFFFFFFF), device_error::kDeviceRemoved);
  device.join();
  EXPECT_TRUE(handle->removed());
}

}  // namespace
}  // namespace quorvan::platform
