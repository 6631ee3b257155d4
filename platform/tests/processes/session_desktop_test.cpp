/*
 * Covers what the processes of a desktop session share: named mutexes, the window list and its
 * messages, the record of opened web addresses, and the process snapshot. Tests that create such
 * state set up a TemporaryMachine first. The window test depends on its order: a handler is made
 * to hang, the sender times out, and the handler is released after that. The last snapshot test
 * starts real programs with different environments and looks each one up by pid.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <future>

#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "platform/processes/session_mutex.hpp"
#include "platform/model/shell_open.hpp"
#include "platform/processes/window_list.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

using std::chrono::milliseconds;

TEST(SessionMutexTest, ExistsWhileAHandleIsOpenAndIsNewAfterTheLastCloses) {
  test::TemporaryMachine machine;
  auto first = SessionMutex::create("Local\\Quorvan-Single-Instance");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->already_existed);
  {
    auto second = SessionMutex::create("Local\\Quorvan-Single-Instance");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->already_existed);
    // A different name is independent, even while the first mutex is still open.
    auto other = SessionMutex::create("Local\\Another");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->already_existed);
  }
  { auto dropped = std::move(*first); }
  // The moved-out handle closed at the end of its block, and second closed with its scope, so no
  // handle holds the name any more.
  auto again = SessionMutex::create("Local\\Quorvan-Single-Instance");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->already_existed);
}

TEST(SessionMutexTest, ANameOutsideTheSessionNamespaceIsRefused) {
  test::TemporaryMachine machine;
  // In turn: another namespace, no namespace, an empty name, a further backslash, and a name that
  // starts with a dot.
  for (const char* name : {"Global\\Quorvan", "Quorvan", "Local\\", "Local\\a\\b", "Local\\.x"}) {
    auto created = SessionMutex::create(name);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().code, win32::kInvalidName) << name;
  }
}

TEST(WindowListTest, AWindowIsFoundByItsTitleAndAnswersOnlyWhenItsThreadDoes) {
  test::TemporaryMachine machine;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> hung;
  auto hung_now = hung.get_future();
  // Changed by the handler and read by the test after the entry has been reset.
  int handled = 0;
  auto entry = WindowListEntry::enter("Quorvan", [&](WindowMessage message) {
    // The handler must run on a thread other than the test's, since it blocks here until the test
    // releases it. hung can be set once, so the test may send a single restore.
    if (message == WindowMessage::restore) {  // a hung window thread
      hung.set_value();
      released.wait();
    }
    ++handled;
    return true;
  });
  ASSERT_TRUE(entry);
  auto found = find_window("Quorvan", std::chrono::steady_clock::now());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, current_process_id());
  // The whole title has to match, not just its beginning.
  EXPECT_FALSE(find_window("Quorvan2", std::chrono::steady_clock::now()));

  // The generous limit keeps a slow machine from failing this call, while the 1 ms below is sure
  // to run out because the handler is still waiting.
  EXPECT_EQ(send_window_message(*found, WindowMessage::null, milliseconds(30000)),
            WindowAnswer::answered);
  EXPECT_EQ(send_window_message(*found, WindowMessage::restore, milliseconds(1)),
            WindowAnswer::timed_out);
  // The window thread takes the message even after its sender gave up; on a loaded machine it
  // may take it only now.
  hung_now.wait();
  release.set_value();
  entry->reset();
  EXPECT_TRUE(list_windows().empty());
  // found was taken while the window existed. A message to it now must be answered with gone and
  // not end in a timeout.
  EXPECT_EQ(send_window_message(*found, WindowMessage::null, milliseconds(1000)),
            WindowAnswer::gone);
  // One null and one restore; the message sent after the reset never reached the handler.
  EXPECT_EQ(handled, 2);
}

TEST(ShellOpenTest, OnlyWebAddressesAreOpenedAndEachIsRecorded) {
  test::TemporaryMachine machine;
  EXPECT_TRUE(open_in_browser("https://account.example.test/forgot-password"));
  EXPECT_FALSE(open_in_browser("file:///etc/passwd"));
  EXPECT_FALSE(open_in_browser("https://a.test/\nhttps://b.test"));
  // The address with a newline is refused whole, so not even its first half is recorded.
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://account.example.test/forgot-password"});
}

TEST(ProcessSnapshotTest, ListsThisProcessUnderItsExecutableName) {
  bool seen = false;
  for (const auto& entry : snapshot_processes()) {
    // The expected name is that of the test program itself, so renaming the program means changing
    // it here.
    if (entry.pid == current_process_id()) seen = entry.exe_file == "quorvan_platform_tests";
  }
  EXPECT_TRUE(seen);
}

// A machine root stands for one machine: the processes that name another machine root are left
// out, those of this one and those that name none are listed; without a machine root of its own
// the snapshot lists them all.
TEST(ProcessSnapshotTest, AnotherMachineRootsProcessesAreLeftOut) {
  test::TemporaryMachine machine;
  const std::string probe = (machine.root() / "snapshot-probe").string();
  // A copy of cat under its own name echoes lines back, and the name can't be confused with other
  // programs in the snapshot.
  ASSERT_TRUE(std::filesystem::copy_file("/bin/cat", probe));
  const std::string variable = kMachineRootVariable;
  // This one takes the test's environment as it stands. The others go through env, which changes
  // the variable and then replaces itself with the probe, so pid and name are the probe's.
  testing::SpawnedProgram here({probe});
  testing::SpawnedProgram elsewhere(
      {"/usr/bin/env", variable + "=" + (machine.root() / "other").string(), probe});
  // The trailing slash must not make this count as another root.
  testing::SpawnedProgram slashed({"/usr/bin/env", variable + "=" + machine.root().string() + "/",
                                   probe});
  testing::SpawnedProgram nowhere({"/usr/bin/env", "-u", variable, probe});
  // Each answers once its program runs with its environment.
  for (testing::SpawnedProgram* program : {&here, &elsewhere, &slashed, &nowhere}) {
    ASSERT_TRUE(program->say("ready"));
    ASSERT_EQ(program->line(), "ready");
  }
  // Takes a fresh snapshot on each call, so the last check below sees the changed environment.
  const auto listed = [](pid_t pid) {
    for (const auto& entry : snapshot_processes()) {
      if (entry.pid == static_cast<std::uint32_t>(pid)) return entry.exe_file;
    }
    return std::string("(not listed)");
  };
  EXPECT_EQ(listed(here.pid()), "snapshot-probe");
  EXPECT_EQ(listed(elsewhere.pid()), "(not listed)");
  EXPECT_EQ(listed(slashed.pid()), "snapshot-probe");
  EXPECT_EQ(listed(nowhere.pid()), "snapshot-probe");

  testing::ScopedEnvironment without;
  // This changes the test's own environment; the running programs keep the one they started with,
  // and elsewhere still names the other root.
  without.unset(variable);
  EXPECT_EQ(listed(elsewhere.pid()), "snapshot-probe");
}

}  // namespace
}  // namespace quorvan::platform
