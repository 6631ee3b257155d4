#include "platform/processes/process_exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

extern char** environ;

namespace quorvan::platform {
namespace {

namespace asio = boost::asio;

// The wait ends when the process ends and not before: nothing else is left for the context to
// run while the process lives, and its end alone resumes the waiting task.
TEST(ProcessExit, TheWaitEndsWhenTheProcessEnds) {
  char sleep_program[] = "/bin/sleep";
  char forever[] = "1000";
  char* argv[] = {sleep_program, forever, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  auto process = ProcessHandle::open(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(process.ok());
  asio::io_context io;
  std::optional<bool> seen;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { seen = co_await wait_process_exit(*process); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.poll();
  EXPECT_FALSE(seen.has_value());
  EXPECT_TRUE(process->running());
  ::kill(child, SIGKILL);
  io.run();
  EXPECT_EQ(seen, std::optional<bool>(true));
  EXPECT_FALSE(process->running());
  ::waitpid(child, nullptr, 0);

  // A process that has already ended is seen at once.
  std::optional<bool> again;
  io.restart();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { again = co_await wait_process_exit(*process); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  EXPECT_EQ(again, std::optional<bool>(true));
}

}  // namespace
}  // namespace quorvan::platform
