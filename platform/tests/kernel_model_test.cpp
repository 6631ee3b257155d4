#include "platform/kernel_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace quorvan::platform::kernel {
namespace {

constexpr const char* kDevice = "\\Device\\Model";
constexpr const char* kLink = "\\DosDevices\\Model";

struct Served {
  IoManager io;
  std::vector<std::shared_ptr<Request>> held;  // requests the device keeps pending
  std::vector<Major> seen;

  explicit Served(bool exclusive) {
    EXPECT_EQ(io.create_device(kDevice, exclusive, [this](Request& r) { return serve(r); }),
              nt::kSuccess);
    EXPECT_EQ(io.create_link(kLink, kDevice), nt::kSuccess);
  }
  std::uint32_t serve(Request& r) {
    seen.push_back(r.major());
    if (r.major() != Major::device_control) {
      r.complete(nt::kSuccess, 0);
      return nt::kSuccess;
    }
    if (r.code() == 1) return nt::kPending;  // kept; the test completes it through `held`
    // Echo: the reply is written over the input in the one shared buffer.
    std::uint8_t* buffer = r.system_buffer();
    for (std::uint32_t i = 0; i < r.input_length(); ++i) buffer[i] = buffer[i] + 1;
    r.complete(nt::kSuccess, r.input_length());
    return nt::kSuccess;
  }
};

TEST(KernelModel, ExclusiveDeviceAdmitsOneHandle) {
  Served device(true);
  auto first = device.io.open(kLink, {10});
  ASSERT_EQ(first.status, nt::kSuccess);
  EXPECT_EQ(device.io.open(kLink, {10}).status, nt::kSharingViolation);
  EXPECT_EQ(device.io.cleanup(first.file, {10}), nt::kSuccess);
  EXPECT_EQ(device.io.close(first.file, {10}), nt::kSuccess);
  EXPECT_EQ(device.io.open(kLink, {11}).status, nt::kSuccess);
  EXPECT_EQ(device.seen, (std::vector<Major>{Major::create, Major::cleanup, Major::close,
                                             Major::create}));
  EXPECT_EQ(device.io.open("\\DosDevices\\Other", {10}).status, nt::kNoSuchDevice);
}

TEST(KernelModel, BufferedRequestSharesOneSystemBuffer) {
  Served device(false);
  auto file = device.io.open(kLink, {10}).file;
  std::vector<Completion> done;
  const std::vector<std::uint8_t> input{1, 2, 3, 4};
  auto request = device.io.device_control(file, {10}, 7, input, 2,
                                          [&](const Completion& c) { done.push_back(c); });
  EXPECT_EQ(request->system_buffer_size(), 4u);  // max(input 4, output 2)
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].information, 4u);
  EXPECT_EQ(done[0].output, (std::vector<std::uint8_t>{2, 3}));  // only what the output holds
  device.io.device_control(file, {10}, 7, {}, 0, [&](const Completion& c) { done.push_back(c); });
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(done[1].output.empty());
}

TEST(KernelModel, PendingRequestsCompleteOutOfOrderAndCancelReachesTheHolder) {
  Served device(false);
  auto file = device.io.open(kLink, {10}).file;
  std::vector<int> order;
  auto a = device.io.device_control(file, {10}, 1, {}, 8,
                                    [&](const Completion&) { order.push_back(1); });
  auto b = device.io.device_control(file, {10}, 1, {}, 8,
                                    [&](const Completion&) { order.push_back(2); });
  EXPECT_FALSE(a->completed());
  b->complete(nt::kSuccess, 0);
  bool cancelled = false;
  a->set_cancel_routine([&] { cancelled = true; });
  device.io.cancel(a);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(a->cancel_requested());
  a->complete(nt::kCancelled, 0);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  // A cancel after completion changes nothing.
  device.io.cancel(b);
  EXPECT_FALSE(b->cancel_requested());
}

TEST(KernelModel, RemoveLockRefusesOnceRemovalBegins) {
  RemoveLock lock;
  ASSERT_EQ(lock.acquire(), nt::kSuccess);
  ASSERT_EQ(lock.acquire(), nt::kSuccess);
  lock.release();
  EXPECT_EQ(lock.held(), 1u);
  lock.release_and_wait();
  EXPECT_EQ(lock.held(), 0u);
  EXPECT_EQ(lock.acquire(), nt::kDeletePending);
}

TEST(KernelModel, RundownRefusesOnceBegunAndWaitsForItsReferences) {
  RundownProtection rundown;
  ASSERT_TRUE(rundown.acquire());
  EXPECT_FALSE(rundown.try_run_down());  // a reference is held
  ASSERT_TRUE(rundown.acquire());        // a failed try changed nothing
  rundown.release();
  rundown.release();
  EXPECT_TRUE(rundown.try_run_down());
  EXPECT_FALSE(rundown.acquire());
  RundownProtection waited;
  ASSERT_TRUE(waited.acquire());
  std::thread holder([&] { waited.release(); });
  waited.wait_for_release();
  holder.join();
  EXPECT_FALSE(waited.acquire());
}

TEST(KernelModel, IrqlIsPerThreadAndRestored) {
  EXPECT_EQ(current_irql(), Irql::passive);
  {
    IrqlRaise raised(Irql::dispatch);
    EXPECT_EQ(current_irql(), Irql::dispatch);
    EXPECT_DEATH(assert_may_block("test wait"), "would block at dispatch level");
  }
  EXPECT_EQ(current_irql(), Irql::passive);
}

TEST(KernelModel, SpinLockHolderRunsAtDispatchLevel) {
  SpinLock lock;
  lock.lock();
  EXPECT_EQ(current_irql(), Irql::dispatch);
  EXPECT_DEATH(PushLock().lock(), "push lock would block at dispatch level");
  lock.unlock();
  EXPECT_EQ(current_irql(), Irql::passive);
}

TEST(KernelModel, ProcessNotifyAndExitWait) {
  Processes processes;
  std::vector<ProcessEvent> events;
  ASSERT_EQ(processes.set_notify([&](const ProcessEvent& e) { events.push_back(e); }),
            nt::kSuccess);
  processes.start({20, "/bin/game", {}});
  EXPECT_FALSE(processes.has_exited(20));
  processes.exit(20);
  EXPECT_TRUE(processes.has_exited(20));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].created);
  EXPECT_EQ(events[0].image_path, "/bin/game");
  EXPECT_FALSE(events[1].created);
  processes.fail_notify_removals(1);
  EXPECT_NE(processes.remove_notify(), nt::kSuccess);
  EXPECT_EQ(processes.remove_notify(), nt::kSuccess);
}

// A delay moves the interrupt time on by its length without holding the thread for it: a day of
// delays is over at once.
TEST(KernelModel, ADelayPassesModelledTime) {
  Kernel kernel;
  const std::uint64_t before = kernel.interrupt_time_ms();
  kernel.delay_ms(86'400'000);
  EXPECT_GE(kernel.interrupt_time_ms(), before + 86'400'000);
}

}  // namespace
}  // namespace quorvan::platform::kernel
