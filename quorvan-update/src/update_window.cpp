/*
 * Shows a progress window while the updater service installs a version and opens the installed
 * program afterwards. run_update_window takes a session mutex, starts the dialog, prints the ready
 * line and then polls the status file until the version is in, the user cancels, the update fails
 * or time runs out. While the service waits for programs to close, the polling nudges it at
 * intervals. A failure ends in a message box chosen from the latest status, and the mutex is
 * released before the program is started.
 */
#include "quorvan_update/update_window.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "base/block_on.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/program_start.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_security.hpp"
#include "platform/processes/session_mutex.hpp"
#include "quorvan_update/running_processes.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/updater_controls.hpp"
#include "quorvan_update/updates_folder.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::ServiceApi;

base::Error windows_error(const platform::Win32Error& error) {
  return {error.display()};
}

// The line the status calls for, or the end of the polling.
struct StatusReading {
  std::string_view line;
  // Set when polling must stop, with an outcome or an error; line is then empty and not shown.
  std::optional<base::Result<WindowOutcome>> end;
  bool waiting = false;  // the service waits for the player's programs
};

// Turns one reading of the status file into a line or an end. An unreadable status is treated like
// a check in progress, so a passing read failure does not close the window; the deadline bounds
// how long that can last.
StatusReading read_for(const fs::path& updates, const std::string& version) {
  auto status = read_status(updates);
  if (!status.ok()) return {kCheckingLine, std::nullopt};
  switch (status->phase) {
    case UpdatePhase::idle:
      // Idle alone proves nothing, since the service may not have begun; the update is done when
      // the wanted version is also the installed one.
      if (status->installed == version) return {{}, WindowOutcome::installed};
      break;
    case UpdatePhase::ready:
    case UpdatePhase::waiting_for_idle:
      // A release other than the wanted one, or none, does not count as waiting and so causes no
      // nudge.
      if (status->available == version) return {kWaitingLine, std::nullopt, true};
      break;
    case UpdatePhase::installing:
      return {kInstallingLine, std::nullopt};
    case UpdatePhase::failed:
      return {{}, base::fail("update failed")};
    case UpdatePhase::checking:
    case UpdatePhase::downloading:
      break;
  }
  return {kCheckingLine, std::nullopt};
}

// The reference parameters must outlive the coroutine; poll_update_status ensures this by blocking
// until it has finished.
boost::asio::awaitable<base::Result<WindowOutcome>> follow_status(
    const platform::ProgressDialog& dialog, const fs::path& updates, const std::string& version,
    WindowTimings timings, const std::function<base::Status()>& nudge) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = Clock::now() + timings.limit;
  // Due at once, so the first waiting status is answered without delay.
  auto next_nudge = Clock::now();
  // Must match the line that run_update_window has already set, or the first comparison would
  // misjudge what is on screen.
  std::string_view shown = kUpdatingLine;
  for (;;) {
    if (dialog.has_user_cancelled()) co_return WindowOutcome::cancelled;
    StatusReading reading = read_for(updates, version);
    if (reading.end) co_return std::move(*reading.end);
    if (reading.waiting && Clock::now() >= next_nudge) {
      if (auto sent = nudge(); !sent.ok()) co_return base::fail(sent.error());
      // Counted from after the nudge, also when it found programs running and sent nothing, so the
      // next try waits the full interval.
      next_nudge = Clock::now() + timings.nudge;
    }
    if (reading.line != shown) {
      if (auto set = dialog.set_line(reading.line); !set.ok()) {
        co_return base::fail(windows_error(set.error()));
      }
      shown = reading.line;
    }
    // Tested after the reading, so even a zero limit gets one look at the status and a finished
    // update wins over the deadline.
    if (Clock::now() >= deadline) co_return base::fail("update timed out");
    // The status file is written by the service in another process: it is read at this pace.
    timer.expires_after(timings.poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

base::Status open_installed_version() {
  auto own = platform::current_program_path();
  // A root path is its own parent, so that case is refused along with a path that has no parent.
  if (!own.ok() || !own->has_parent_path() || own->parent_path() == *own) {
    return base::fail("missing updater directory");
  }
  const fs::path folder = own->parent_path();
  auto started = platform::start_program({folder / "Quorvan.exe", {"--open-installed"}, folder});
  if (!started.ok()) return base::fail(windows_error(started.error()));
  return {};
}

// After a failed polling the status decides which box the player sees.
base::Status settle_failure(std::optional<platform::SessionMutex>& mutex) {
  auto updates = updates_dir();
  if (!updates.ok()) return base::fail(updates.error());
  auto status = read_status(updates.value());
  // Opening is offered when the status is readable and no check, download or installation is under
  // way. With an unreadable status the installed files may be in any condition, so the player just
  // gets the notice.
  const bool can_open = status.ok() && status->phase != UpdatePhase::checking &&
                        status->phase != UpdatePhase::downloading &&
                        status->phase != UpdatePhase::installing;
  if (!can_open) {
    platform::show_message_box(kWindowCaption, kOutcomeUnknownMessage, platform::kMbOk);
    mutex.reset();
    return {};
  }
  const int answer =
      platform::show_message_box(kWindowCaption, kOpenInstalledQuestion, platform::kMbYesNo);
  // Released after the box is answered but before the program starts, so another window is held
  // off while the question is open and not afterwards.
  mutex.reset();
  if (answer == platform::kIdYes) return open_installed_version();
  return {};
}

}  // namespace

// Asks for no more than the right to connect and to send a user-defined control, so the caller
// does not need the rights to start or stop the service.
base::Status nudge_updater_service() {
  auto manager = ServiceApi::open_sc_manager(platform::service_rights::kManagerConnect);
  if (!manager.ok()) return base::fail(windows_error(manager.error()));
  auto service = ServiceApi::open_service(manager.value(), kUpdaterServiceName,
                                          platform::service_rights::kUserDefinedControl);
  if (!service.ok()) return base::fail(windows_error(service.error()));
  auto sent = ServiceApi::control(service.value(), kApplyRequestedControl);
  if (!sent.ok()) return base::fail(windows_error(sent.error()));
  return {};
}

// Running programs are reported as success without a nudge; an error here would end the polling.
base::Status nudge_once_programs_closed() {
  // Only once the player has closed the client and the launcher may the service go ahead.
  if (any_process_running({"Quorvan.exe", "QuorvanClient.exe"})) return {};
  return nudge_updater_service();
}

base::Status announce_window_ready(std::ostream& out) {
  out << "READY\n";
  // Flushed at once because a process waiting for this line would otherwise not see it while the
  // window stays open. The stream is tested afterwards, so a failed flush is caught too.
  out.flush();
  if (!out) return base::fail("cannot write the ready line");
  return {};
}

base::Result<WindowOutcome> poll_update_status(const platform::ProgressDialog& dialog,
                                               const std::string& version,
                                               const WindowTimings& timings,
                                               const std::function<base::Status()>& nudge) {
  auto updates = updates_dir();
  if (!updates.ok()) return base::fail(updates.error());
  auto runtime = base::Runtime::current_thread();
  auto followed =
      base::block_on(*runtime, follow_status(dialog, updates.value(), version, timings, nudge));
  // An empty result means that the coroutine did not deliver, which is kept apart from an update
  // that failed.
  if (!followed) return base::fail("update window runtime unavailable");
  return std::move(*followed);
}

base::Status run_update_window(const std::string& version, std::ostream& out,
                               const WindowTimings& timings) {
  auto created = platform::SessionMutex::create(kUpdateWindowMutex);
  if (!created.ok()) return base::fail(windows_error(created.error()));
  // Another window of this session has the field already.
  if (created->already_existed) return announce_window_ready(out);
  // Held in an optional so that it can be released before this function returns; early error
  // returns release it through the destructor.
  std::optional<platform::SessionMutex> mutex(std::move(created->handle));

  auto dialog = platform::ProgressDialog::create();
  if (!dialog.ok()) return base::fail(windows_error(dialog.error()));
  if (auto set = dialog->set_title(kWindowCaption); !set.ok()) {
    return base::fail(windows_error(set.error()));
  }
  if (auto set = dialog->set_line(kUpdatingLine); !set.ok()) {
    return base::fail(windows_error(set.error()));
  }
  if (auto started = dialog->start(); !started.ok()) {
    return base::fail(windows_error(started.error()));
  }
  // Announced after the dialog has started, so the line is not printed for a window that failed to
  // open.
  if (auto ready = announce_window_ready(out); !ready.ok()) return ready;

  auto outcome = poll_update_status(dialog.value(), version, timings, nudge_once_programs_closed);
  // The dialog is taken down before the outcome is looked at, so the question box or the program
  // does not appear beside it.
  if (auto stopped = dialog->stop(); !stopped.ok()) {
    return base::fail(windows_error(stopped.error()));
  }
  if (!outcome.ok()) return settle_failure(mutex);
  mutex.reset();
  // A cancelled window falls through to plain success and opens nothing.
  if (outcome.value() == WindowOutcome::installed) return open_installed_version();
  return {};
}

}  // namespace quorvan::quorvan_update
