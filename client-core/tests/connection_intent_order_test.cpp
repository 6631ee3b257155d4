/*
 * Checks that connection intent numbers, read from a performance counter while a named mutex is
 * held, rise strictly across processes, and pins the refusals for a bad counter, a busy mutex and
 * a failed creation. Forked children stand for the competing processes: they report through pipes
 * and end with _exit, and the parent collects them with exit_code. Since the mutex is shared by
 * name, a test that has a child hold it must see that child end before it expects a call to
 * succeed.
 */
#include "client_core/routing/connection_intent_order.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/security/caller_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_mutex.hpp"
#include "support/shared_machine_root.hpp"

namespace quorvan::client_core {
namespace {

// The mutex handle, once opened, stays for the process: every test uses one machine root.
const std::filesystem::path& g_root = test::shared_machine_root();

// Uses the name and security constants of the header under test, so a holder child contends for
// that very mutex. The caller owns the returned handle.
platform::NamedMutex open_order_mutex() {
  auto security = platform::object_security_from_sddl(kConnectionIntentMutexSecurity, 1);
  auto mutex = platform::NamedMutex::create(kConnectionIntentMutexName, *security);
  EXPECT_TRUE(mutex.ok());
  return std::move(mutex).value();
}

// A child process that takes the mutex, says so on `ready`, and then either waits for a byte on
// `go` before releasing it, or (abandon) ends at once while holding it.
pid_t spawn_holder(int ready, int go, bool abandon) {
  // The parent returns here with the child's id. The child runs on and never returns to the test
  // body, because it leaves through _exit, which skips the parent's exit handlers and buffered
  // output.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto mutex = open_order_mutex();
  auto waited = mutex.wait(std::chrono::milliseconds(1000));
  // A mutex that an earlier holder abandoned counts as taken too; a timeout or a failed wait
  // reports 'n', which stops the parent's test at its ASSERT_EQ.
  char byte = waited && *waited != platform::NamedMutex::Wait::timed_out ? 'y' : 'n';
  [[maybe_unused]] auto written = ::write(ready, &byte, 1);
  if (!abandon) {
    // Blocks until the parent writes, so the parent decides how long the mutex stays held.
    [[maybe_unused]] auto got = ::read(go, &byte, 1);
    (void)mutex.release();
  }
  ::_exit(0);
}

// Waits for the child and reaps it. A child killed by a signal has no exit status and gives -1, so
// a comparison with 0 fails for it as well.
int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConnectionIntentOrder, CounterRefusalsAndAdvance) {
  struct Case {
    PerformanceCounter counter;
    std::string_view expect;
  };
  // The reading max() - 1 is positive, but no 64-bit value lies more than 2 above it, so it is
  // refused as invalid. The constant 7 is a valid start that never advances, which gives the stuck
  // message instead.
  const Case cases[] = {
      {[]() -> std::optional<std::int64_t> { return std::nullopt; }, kIntentCounterUnavailable},
      {[]() -> std::optional<std::int64_t> { return 0; }, kInvalidIntentCounter},
      {[]() -> std::optional<std::int64_t> { return -5; }, kInvalidIntentCounter},
      {[]() -> std::optional<std::int64_t> { return std::numeric_limits<std::int64_t>::max() - 1; },
       kInvalidIntentCounter},
      {[]() -> std::optional<std::int64_t> { return 7; }, kIntentCounterStuck},
  };
  for (const auto& c : cases) {
    auto refused = next_connection_intent_order(c.counter);
    ASSERT_FALSE(refused.ok()) << c.expect;
    EXPECT_EQ(refused.error().message, c.expect);
  }
  // The answer is the first reading past the first by more than 2.
  static std::int64_t ticks;
  // Set at run time, since a static initialiser would take effect just once if the test is
  // repeated in one process. The readings are then 100, 101, 102 and 103: the steps of 1 and 2 are
  // too small, and 103 is 3 past the first.
  ticks = 100;
  auto stepped = next_connection_intent_order([]() -> std::optional<std::int64_t> {
    return ticks++;
  });
  ASSERT_TRUE(stepped.ok()) << stepped.error().message;
  EXPECT_EQ(*stepped, 103);
}

TEST(ConnectionIntentOrder, ProcessesShareOneStrictlyIncreasingOrder) {
  constexpr int kProcesses = 8;
  constexpr int kCalls = 1000;
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 0; p < kProcesses; ++p) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      std::vector<std::int64_t> orders;
      for (int i = 0; i < kCalls; ++i) {
        auto order = next_connection_intent_order();
        // Assertions in a child would not reach the parent's report, so a failed call is sent as
        // 0, which the parent's ASSERT_GT on the order catches.
        orders.push_back(order.ok() ? *order : 0);
      }
      // 1000 orders of 8 bytes make 8000 bytes. A short write turns into exit code 1.
      auto bytes = orders.size() * sizeof(std::int64_t);
      ::_exit(::write(out[1], orders.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  // A set drops duplicates, so one order handed out twice leaves it with fewer than 8 * 1000 =
  // 8000 entries.
  std::set<std::int64_t> all;
  for (auto [pid, fd] : children) {
    std::vector<std::int64_t> orders(kCalls);
    auto* into = reinterpret_cast<char*>(orders.data());
    std::size_t want = orders.size() * sizeof(std::int64_t), have = 0;
    // A pipe may deliver the bytes in pieces. The parent closed its write end before the next
    // fork, so no sibling holds one and a child that ends early gives end of file here, not a
    // hang.
    while (have < want) {
      auto got = ::read(fd, into + have, want - have);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Reaped after the pipe is drained, so a child still writing is not waited for while nobody
    // reads.
    EXPECT_EQ(exit_code(pid), 0);
    ASSERT_EQ(have, want);
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_GT(orders[i], 0) << "call " << i << " failed";
      if (i > 0) {
        ASSERT_GT(orders[i], orders[i - 1]);
      }
      all.insert(orders[i]);
    }
  }
  // Through the one mutex no two calls of any processes read the same order.
  EXPECT_EQ(all.size(), std::size_t{kProcesses * kCalls});
}

TEST(ConnectionIntentOrder, AHeldMutexMakesCallersFailAfterTheirWait) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t holder = spawn_holder(ready[1], go[0], false);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  // The clock starts after the holder has reported 'y', so the measured time is spent against a
  // mutex that is already held.
  const auto started = std::chrono::steady_clock::now();
  auto refused = next_connection_intent_order();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kIntentOrderingBusy);
  EXPECT_GE(waited, std::chrono::milliseconds(3000));  // the whole wait, not less

  // The byte's value does not matter. Waiting for the holder to end ensures the release has
  // happened before the next call.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(exit_code(holder), 0);
  auto order = next_connection_intent_order();
  EXPECT_TRUE(order.ok()) << order.error().message;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(ConnectionIntentOrder, AnAbandonedMutexIsTakenOver) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The abandoning child never reads from `go`, so -1 serves in place of a descriptor.
  pid_t holder = spawn_holder(ready[1], -1, true);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(exit_code(holder), 0);  // ended holding it
  // The holder is gone without a release, so success here means that an abandoned mutex is
  // accepted as acquired.
  auto order = next_connection_intent_order();
  EXPECT_TRUE(order.ok()) << order.error().message;
  ::close(ready[0]);
  ::close(ready[1]);
}

// Run in a fresh process, so no handle is cached yet.
void failed_creation_leaves_nothing_cached() {
  (void)platform::set_injected_fault(g_root, "CreateMutexExW", 5);
  auto refused = next_connection_intent_order();
  const std::string prefix = "connection intent mutex unavailable: ";
  if (refused.ok() || refused.error().message.rfind(prefix, 0) != 0 ||
      refused.error().message.find("(os error 5)") == std::string::npos) {
    // Exit code 1 means the first call did not fail with the injected error 5 in its text; 2 means
    // the call after the fault was cleared still failed. The test accepts just 0.
    std::exit(1);
  }
  (void)platform::set_injected_fault(g_root, "CreateMutexExW", std::nullopt);
  std::exit(next_connection_intent_order().ok() ? 0 : 2);
}

TEST(ConnectionIntentOrderDeathTest, AFailedFirstCreationIsTriedAgain) {
  // This style runs the test binary again for the death test, so the child does not inherit a
  // mutex handle that earlier tests opened.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failed_creation_leaves_nothing_cached(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvan::client_core
