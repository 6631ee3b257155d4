#include "platform/model/kernel_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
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

// A delay with nothing changing in the model holds its caller until the kernel's clock reaches
// its end: a day of delay is over once the clock has been moved on by a day from where the delay
// began (the clock is moved on a day at a time until it is, as the delay may begin after a
// move).
TEST(KernelModel, ADelayEndsWhenTheClockReachesItsEnd) {
  Kernel kernel;
  std::promise<std::uint64_t> began;
  auto delayed = std::async(std::launch::async, [&] {
    began.set_value(kernel.interrupt_time_ms());
    kernel.delay_ms(86'400'000);
  });
  const std::uint64_t before = began.get_future().get();
  EXPECT_NE(delayed.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
      << "over with nothing changed and the clock not moved";
  int moves = 0;
  for (;
       moves < 10 && delayed.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
       ++moves) {
    kernel.advance_ms(86'400'000);
  }
  ASSERT_LT(moves, 10) << "the delay waits for real time";
  EXPECT_GE(kernel.interrupt_time_ms(), before + 86'400'000);
}

// A change in the model since the delaying thread's previous delay ends its delay at once, the
// clock moved on to the delay's end: what a retry of a refused call is waiting for.
TEST(KernelModel, AChangeInTheModelEndsADelayInTheModelsTime) {
  struct Case {
    const char* name;
    std::function<void(Kernel&)> change;
  };
  const std::vector<Case> cases = {
      {"a process ends", [](Kernel& k) { k.processes.exit(7); }},
      {"an engine session closes",
       [](Kernel& k) { k.wfp.close_session(k.wfp.open_session(true)); }},
      {"a flow delete is let go", [](Kernel& k) { k.wfp.hold_flow_deletes(false); }},
      {"an injection handle is let go",
       [](Kernel& k) { k.wfp.hold_injection_handle(k.wfp.create_injection_handle(), false); }},
  };
  for (const Case& c : cases) {
    Kernel kernel;
    kernel.processes.start({7, "/bin/game", {}});
    std::promise<std::uint64_t> ready;
    std::uint64_t before = 0;
    std::thread delayed([&] {
      kernel.delay_ms(0);  // what this thread has seen of the model so far
      before = kernel.interrupt_time_ms();
      ready.set_value(before);
      kernel.delay_ms(86'400'000);
    });
    ready.get_future().wait();
    c.change(kernel);
    delayed.join();
    EXPECT_GE(kernel.interrupt_time_ms(), before + 86'400'000) << c.name;
  }
}

// An injected refusal used up brings the refused call nearer: a retry loop over refused
// removals pauses a day each time and still finishes at once.
TEST(KernelModel, ARetryOverInjectedRefusalsPassesInTheModelsTime) {
  Kernel kernel;
  kernel.delay_ms(0);
  const std::uint64_t before = kernel.interrupt_time_ms();
  ASSERT_EQ(kernel.processes.set_notify([](const ProcessEvent&) {}), nt::kSuccess);
  kernel.processes.fail_notify_removals(3);
  int refused = 0;
  while (kernel.processes.remove_notify() != nt::kSuccess) {
    ++refused;
    kernel.delay_ms(86'400'000);
  }
  EXPECT_EQ(refused, 3);
  EXPECT_GE(kernel.interrupt_time_ms(), before + 3ull * 86'400'000);
}

// A wait for the debugger's output ends when the lines are printed, from another thread.
TEST(KernelModel, AWaitForDebugLinesEndsWhenTheyArePrinted) {
  Kernel kernel;
  kernel.debug_print("other\n");
  std::thread printer([&] {
    kernel.debug_print("step one\n");
    kernel.debug_print("step two\n");
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(kernel.await_debug_lines("step", 2, until));
  printer.join();
  EXPECT_FALSE(kernel.await_debug_lines("step", 3, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace quorvan::platform::kernel
