/*
 * Drives the update check, the install request and the launcher start, with a fake updater and
 * process list in place of the real ones. The fake's functions go into the window's configuration;
 * a test then sets answers, draws frames until the background task has reported back, and compares
 * the app's state, the drawn text and the call counters. Due times are reached by moving stored
 * instants into the past instead of sleeping. The launcher test needs no window and runs a shell
 * script as the launcher.
 */
#include "client_gui/tasks/update_tasks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "support/client_window.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using namespace std::chrono_literals;

// The updater and the process list as one test sets them; read from the runtime's threads.
struct FakeUpdater {
  // Guards the answers and the running game, which a test may change while the window is live; the
  // two counters are atomic and need no lock.
  std::mutex mutex;
  // An empty optional is a successful check that found nothing newer, not a failed one.
  cc::UpdateAnswer periodic = std::optional<cc::AvailableUpdate>();
  cc::UpdateAnswer manual = std::optional<cc::AvailableUpdate>();
  base::Result<void, cc::UpdaterRequestError> install;
  std::optional<std::string> running;  // the game the process list shows
  std::atomic<int> checks{0};
  std::atomic<int> installs{0};

  // The functions keep a pointer to this object, so it has to outlive the window; the tests
  // declare it before the client for that reason.
  UpdaterServices services() {
    UpdaterServices s;
    s.periodic_check = [this] {
      ++checks;
      std::lock_guard lock(mutex);
      return periodic;
    };
    // The coroutine has no suspension point between taking the lock and returning, so the mutex is
    // never held across a wait.
    s.manual_check = [this]() -> boost::asio::awaitable<cc::UpdateAnswer> {
      ++checks;
      std::lock_guard lock(mutex);
      co_return manual;
    };
    s.start_install = [this] {
      ++installs;
      std::lock_guard lock(mutex);
      return install;
    };
    s.find_running = [this](const std::vector<std::string>& names)
        -> base::Result<std::optional<std::string>, std::uint32_t> {
      std::lock_guard lock(mutex);
      // Names are compared exactly, case included: with "Tolvar.exe" running, a list holding just
      // "tolvar.exe" finds nothing. With no game set, the empty value is returned as it is.
      if (running && std::ranges::find(names, *running) == names.end()) {
        return std::optional<std::string>();
      }
      return running;
    };
    return s;
  }
};

cc::UpdateAnswer offer(std::string version) {
  return std::optional<cc::AvailableUpdate>(cc::AvailableUpdate{std::move(version), "", ""});
}

ClientAppConfig config_with(FakeUpdater& updater) {
  ClientAppConfig config = test::ClientWindow::backend_config();
  config.updater = updater.services();
  return config;
}

TEST(UpdateTasks, AnUpdateFoundByThePeriodicCheckWaitsForTheGameThenInstallsAndCloses) {
  FakeUpdater updater;
  updater.periodic = offer("1.0.12");
  updater.running = "Tolvar.exe";
  test::ClientWindow client(config_with(updater));
  ASSERT_TRUE(client.ready()) << client.failure();
  ClientApp& app = client.app();
  // Not the installed copy: no check starts, however long ago the last one was.
  app.update.last_update_check -= 301s;
  client.frame();
  EXPECT_EQ(updater.checks.load(), 0);
  EXPECT_EQ(update_control(app).state, 2);

  app.installed_client = true;
  // The last check still lies 301 s back, so turning this into an installed copy is enough to make
  // a check due on this frame.
  client.frame();
  ASSERT_TRUE(client.frames_until([&] { return app.update.available_update.has_value(); }));
  EXPECT_EQ(updater.checks.load(), 1);
  client.frame();
  EXPECT_TRUE(client.drawn("Version 1.0.12 is ready to install."));
  // The game runs: the window's button queues the update behind it.
  auto button = client.drawn("Update after game");
  ASSERT_TRUE(button);
  EXPECT_GT(button->right - button->left, 120);  // the whole label fits
  client.click(*button);
  client.frame();
  EXPECT_TRUE(app.update.update_queued);
  EXPECT_TRUE(client.drawn("Close Tolvar.exe to update Quorvan."));
  EXPECT_EQ(updater.installs.load(), 0);
  EXPECT_EQ(update_control(app).text, "Update queued");

  // The game closed; the next look (a second after the last) starts the install.
  {
    // The lock ends with this block, before the next frames: the process look takes the same mutex
    // and would otherwise wait on the test.
    std::lock_guard lock(updater.mutex);
    updater.running.reset();
  }
  *app.update.update_mode.checked_at -= 2s;
  client.frame();
  ASSERT_TRUE(client.frames_until([&] { return updater.installs.load() == 1; }));
  // The counter rises as soon as the install function is entered; the app clears its flag later,
  // when it has taken in the result.
  ASSERT_TRUE(client.frames_until([&] { return !app.update.updating; }));
  EXPECT_TRUE(app.update.relaunch_through_launcher);
  // The client leaves so that the launcher can reopen it after the update.
  EXPECT_TRUE(app.exit_started);
  ASSERT_TRUE(client.frames_until([&] { return client.window().close_requested(); }, 50));
  // Still one after the frames up to the close, so the queued update was not started a second
  // time.
  EXPECT_EQ(updater.installs.load(), 1);
}

TEST(UpdateTasks, AFailedInstallRequestReopensTheWindowWithItsReason) {
  FakeUpdater updater;
  updater.periodic = offer("1.0.12");
  updater.install = base::fail(cc::UpdaterRequestError{"control refused", std::nullopt});
  test::ClientWindow client(config_with(updater));
  ASSERT_TRUE(client.ready()) << client.failure();
  ClientApp& app = client.app();
  app.installed_client = true;
  // Only the periodic answer holds an offer here, so the update that appears below shows that
  // false selects the periodic check.
  ASSERT_TRUE(start_update_check(app, false));
  EXPECT_FALSE(start_update_check(app, false));  // one check at a time
  ASSERT_TRUE(client.frames_until([&] { return app.update.available_update.has_value(); }));
  client.frame();
  auto button = client.drawn("Update now");
  ASSERT_TRUE(button);
  client.click(*button);
  // The flag alone would not do: it is also false before the click has been handled, so the
  // counter must show that the install was asked for.
  ASSERT_TRUE(client.frames_until([&] { return updater.installs.load() == 1 && !app.update.updating; }));
  client.frame();
  EXPECT_FALSE(app.exit_started);
  EXPECT_TRUE(app.update.update_window_open);
  // The window shows a fixed advice to the player; the updater's own "control refused" is not part
  // of it.
  EXPECT_EQ(app.update.update_error_text,
            "Quorvan couldn't start the update. Quit Quorvan and run the latest Quorvan Setup.");
  EXPECT_TRUE(client.drawn(
      "Quorvan couldn't start the update. Quit Quorvan and run the latest Quorvan Setup."));
}

TEST(UpdateTasks, CheckForUpdatesOnTheSettingsPageSaysWhatItFound) {
  FakeUpdater updater;
  test::ClientWindow client(config_with(updater));
  ASSERT_TRUE(client.ready()) << client.failure();
  ClientApp& app = client.app();
  handle_view_command(app, view_command::UpdateAction{});
  client.frame();
  EXPECT_EQ(updater.checks.load(), 0);  // this copy receives no updates

  app.installed_client = true;
  EXPECT_EQ(update_control(app).text, "Check for updates");
  handle_view_command(app, view_command::UpdateAction{});
  // No frame is drawn in between: the command marks the check as running before it returns, which
  // is also what makes the second press below have no effect.
  EXPECT_EQ(update_control(app).text, "Checking for updates\u2026");
  EXPECT_EQ(update_control(app).state, 0);
  handle_view_command(app, view_command::UpdateAction{});  // a second press while it runs
  ASSERT_TRUE(client.frames_until([&] { return !app.update.update_check_running; }));
  EXPECT_EQ(updater.checks.load(), 1);
  EXPECT_EQ(app.update.manual_check_text, "No newer update is available for this installation.");

  {
    std::lock_guard lock(updater.mutex);
    updater.manual = offer("1.0.13");
  }
  handle_view_command(app, view_command::UpdateAction{});
  ASSERT_TRUE(client.frames_until([&] { return !app.update.update_check_running; }));
  // A check that finds an update also removes the text left by the earlier one that found none.
  EXPECT_FALSE(app.update.manual_check_text);
  ASSERT_TRUE(app.update.available_update);
  EXPECT_EQ(app.update.available_update->version, "1.0.13");
  EXPECT_FALSE(app.update.update_window_open);  // the prompt row offers it
  client.frame();
  EXPECT_TRUE(client.drawn("Quorvan 1.0.13 is ready."));
  EXPECT_EQ(update_control(app).text, "Update now");
}

TEST(UpdateTasks, AfterTheWindowTheLauncherBesideTheClientIsStartedWithoutArguments) {
  quorvan::testing::TemporaryDirectory folder;
  const auto heard = folder.path() / "heard";
  // A named pipe lets the test wait for the script's output, which a plain file would not.
  ASSERT_EQ(::mkfifo(heard.c_str(), 0600), 0);
  {
    // The launcher tells the pipe how many arguments it was given.
    std::ofstream script(folder.path() / "Quorvan.exe");
    // The stream closes at the end of this block, before the start: a script still open for
    // writing may be refused execution.
    script << "#!/bin/sh\necho \"started $#\" > '" << heard.string() << "'\n";
  }
  std::filesystem::permissions(folder.path() / "Quorvan.exe", std::filesystem::perms::owner_all);
  // Opened before the launch so that the script finds a reader. Without O_NONBLOCK this open would
  // itself wait for a writer that has not been started yet.
  const int pipe = ::open(heard.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(pipe, 0);
  // The client file named here is never created; its path only tells in which folder the launcher
  // lies.
  ASSERT_TRUE(start_launcher_beside(folder.path() / "QuorvanClient.exe"));
  // The launcher's line, or nothing within 20 s.
  std::string line;
  for (;;) {
    pollfd wait{pipe, POLLIN, 0};
    // Zero is the timeout and a negative value an error; both leave the line as it is, and the
    // comparison below then fails.
    if (::poll(&wait, 1, 20'000) <= 0) break;
    char buffer[64];
    const auto n = ::read(pipe, buffer, sizeof buffer);
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    // The line may come in pieces, so reading goes on until the newline, the end of the pipe or an
    // error.
    if (n <= 0 || line.ends_with('\n')) break;
  }
  ::close(pipe);
  EXPECT_EQ(line, "started 0\n");

  // The folder does not exist, so the start itself fails. Only the beginning of the message is
  // compared, as the system's reason follows it.
  auto missing = start_launcher_beside(folder.path() / "gone" / "QuorvanClient.exe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("the launcher " +
                                                  (folder.path() / "gone" / "Quorvan.exe").string() +
                                                  " could not be started: "))
      << missing.error().message;
}

}  // namespace
}  // namespace quorvan::client_gui
