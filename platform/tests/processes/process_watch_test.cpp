/*
 * Watches real child processes, one killed during the watch and one that had ended and been reaped
 * before it. The callback collects the reported pids, and in the first test a promise wakes the
 * test thread when the first one arrives.
 */
#include "platform/processes/process_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

extern char** environ;

namespace quorvan::platform {
namespace {

TEST(ProcessWatch, ReportsARealExitOnce) {
  std::mutex mutex;
  std::vector<std::uint32_t> exits;
  std::promise<void> reported;
  ProcessWatch watch([&](std::uint32_t pid) {
    std::lock_guard guard(mutex);
    exits.push_back(pid);
    // A promise can be set just once, so a repeated report must not reach it; it shows up in exits
    // instead.
    if (exits.size() == 1) reported.set_value();
  });
  char sleep_program[] = "/bin/sleep";
  char forever[] = "1000";
  char* argv[] = {sleep_program, forever, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(watch.watch(static_cast<std::uint32_t>(child)));
  ASSERT_TRUE(watch.watch(static_cast<std::uint32_t>(child)));  // a second watch is the same
  // The path comes back resolved: the program was started as /bin/sleep, and /bin is expected to
  // be a link to /usr/bin.
  EXPECT_EQ(process_image_path(static_cast<std::uint32_t>(child)), "/usr/bin/sleep");
  {
    std::lock_guard guard(mutex);
    EXPECT_TRUE(exits.empty());
  }
  ::kill(child, SIGKILL);
  // The 30 seconds matter only on failure; normally the wait ends with the report.
  ASSERT_EQ(reported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ::waitpid(child, nullptr, 0);
  std::lock_guard guard(mutex);
  EXPECT_EQ(exits, std::vector<std::uint32_t>{static_cast<std::uint32_t>(child)});
}

TEST(ProcessWatch, AProcessAlreadyGoneIsReportedAtOnce) {
  std::vector<std::uint32_t> exits;
  ProcessWatch watch([&](std::uint32_t pid) { exits.push_back(pid); });
  char true_program[] = "/bin/true";
  char* argv[] = {true_program, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: the id names nothing now
  EXPECT_FALSE(watch.watch(static_cast<std::uint32_t>(child)));
  // Read without waiting: the report has to be there by the time watch() returns false.
  EXPECT_EQ(exits, std::vector<std::uint32_t>{static_cast<std::uint32_t>(child)});
  EXPECT_FALSE(process_image_path(static_cast<std::uint32_t>(child)).has_value());
}

}  // namespace
}  // namespace quorvan::platform
