// The updater service: its control handler's answers and queues, its Updates folder and log,
// and the program run as the service QuorvanUpdate under the service manager.

#include "quorvan_update/updater_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "platform/model/service_manager.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/updates_folder.hpp"
#include "base/block_on.hpp"
#include "base/runtime.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
namespace service = platform::service;
using namespace std::chrono_literals;

// Exercises the updater service at three levels: the control handler with its queues alone,
// run_updater_service on a runtime with queues filled beforehand, and the built program under a
// service manager process. Controls enter at the senders and come out as messages at the
// receivers, while the log and the status file show what a run did. The folder and log tests share
// UpdatesMachine, whose ProgramData variable leads the updater's paths into a temporary root.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The constructor creates the Updates folder because the updater does not: checked_updates_dir
// reports a missing one as an error.
struct UpdatesMachine {
  UpdatesMachine() {
    environment.set("ProgramData", program_data().string());
    fs::create_directories(updates());
  }
  fs::path program_data() const { return machine.root() / "ProgramData"; }
  fs::path updates() const { return program_data() / "Quorvan" / "Updates"; }
  fs::path log() const { return updates() / "updater.log"; }

  test::TemporaryMachine machine;
  testing::ScopedEnvironment environment;
};

// The rows are one sequence on the same senders, so their order matters. Interrogate answers 0 and
// queues nothing; 120 is the Windows code for a call that is not implemented, given for pause,
// preshutdown and unknown controls. The check after the stop still answers 0 but must not reach
// the queue.
TEST(UpdaterControlHandler, AnswersEachControlAndQueuesItsMessage) {
  auto [senders, receivers] = make_service_queues();
  const struct {
    std::uint32_t control;
    std::uint32_t answer;
  } cases[] = {
      {service::kControlInterrogate, 0}, {kCheckNowControl, 0},        {200, 120},
      {131, 120},                        {255, 120},                   {service::kControlPreshutdown, 120},
      {service::kControlPause, 120},     {kApplyRequestedControl, 0},  {kRouteRecoveryControl, 0},
      {kRouteRecoveryControl, 0},        {service::kControlStop, 0},   {kCheckNowControl, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater_control_handler(senders, c.control), c.answer) << c.control;
  }
  // In order, and nothing after the stop: the stop gave up both sending ends.
  EXPECT_EQ(receivers.messages.try_receive(), ServiceMessage::check_now);
  EXPECT_EQ(receivers.messages.try_receive(), ServiceMessage::apply_requested);
  EXPECT_EQ(receivers.messages.try_receive(), ServiceMessage::stop);
  EXPECT_TRUE(receivers.messages.ended());
  // Two recovery requests while none is taken: one waits, the other was dropped.
  EXPECT_TRUE(receivers.recoveries.try_receive().has_value());
  // Holds after a single receive, which shows that the second of the two recovery requests was not
  // queued behind the first.
  EXPECT_TRUE(receivers.recoveries.ended());
}

TEST(UpdaterControlHandler, AControlAfterTheRunEndedQueuesNothing) {
  auto [senders, receivers] = make_service_queues();
  ControlSenders handler(std::move(senders));
  EXPECT_EQ(handler.handle(kCheckNowControl), 0u);
  // Closes both queues without a stop message, as when the run has ended by itself while the
  // service manager can still deliver controls.
  handler.give_up();
  for (const std::uint32_t control :
       {service::kControlStop, kCheckNowControl, kRouteRecoveryControl}) {
    // The answer stays 0 although nothing is queued, so a late control is not reported as a
    // failure.
    EXPECT_EQ(handler.handle(control), 0u) << control;
  }
  // What was queued before stays; nothing after, and neither queue has a sender left.
  EXPECT_EQ(receivers.messages.try_receive(), ServiceMessage::check_now);
  // An empty result alone could mean that nothing has come yet; ended() on the next line adds that
  // nothing can come any more.
  EXPECT_EQ(receivers.messages.try_receive(), std::nullopt);
  EXPECT_TRUE(receivers.messages.ended());
  EXPECT_TRUE(receivers.recoveries.ended());
  EXPECT_FALSE(receivers.recoveries.try_receive().has_value());
}

// The queues closing ends the run once what they hold is served.
TEST(UpdaterServiceRun, ServesWhatIsQueuedUntilTheQueuesClose) {
  UpdatesMachine m;
  test::ManagerProcess manager(m.machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  auto [senders, receivers] = make_service_queues();
  EXPECT_EQ(updater_control_handler(senders, kRouteRecoveryControl), 0u);
  EXPECT_EQ(updater_control_handler(senders, kCheckNowControl), 0u);
  // No stop is queued here, so giving up both senders is what lets the run end. It must happen
  // before block_on, which holds this thread until the run is over.
  senders.messages.reset();
  senders.recoveries.reset();
  // A build without manifest keys cannot set up its engine: it says so and publishes the
  // start-up failure record instead of a live status.
  auto runtime = base::Runtime::build(2);
  ASSERT_TRUE(runtime.ok());
  auto run = base::block_on(
      *runtime.value(),
      run_updater_service(std::move(receivers),
                          ReleaseData{"1.0.11", "https://download.quorvan.com/download/updates/",
                                      "", {}, "quorvan.com", {}},
                          runtime.value()->blocking()));
  // Two layers: whether block_on delivered a result at all, then the service's own result, which
  // is ok even though the engine could not be set up.
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->ok());
  const std::string log = read_text(m.log());
  // The leading space in the searched text is the one that follows the time stamp of a log line.
  EXPECT_NE(log.find(" updater cannot check: between one and four manifest keys are required\n"),
            std::string::npos)
      << log;
  const auto status = read_status(m.updates());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->phase, UpdatePhase::failed);
  // The version comes from the ReleaseData passed in above, so the failure record still tells
  // which version is installed.
  EXPECT_EQ(status->installed, "1.0.11");
  EXPECT_EQ(status->message,
            "Quorvan's updater couldn't start, so updates are not being checked. Reinstall "
            "Quorvan from quorvan.com. Details are in updater.log in the Quorvan Updates folder "
            "under ProgramData.");
  // Without an install store there is nothing to recover: the recovery says why and changes
  // nothing.
  EXPECT_NE(log.find(" Gen2 route recovery deferred: Persistence\n"), std::string::npos) << log;
}

TEST(UpdatesFolder, ComesFromProgramDataAndMustBeARealDirectory) {
  UpdatesMachine m;
  EXPECT_EQ(updates_dir().value(), m.updates());
  EXPECT_EQ(checked_updates_dir().value(), m.updates());

  const fs::path real = m.program_data() / "Elsewhere";
  fs::rename(m.program_data() / "Quorvan", real);
  // The link stands one level above Updates, so looking at the last folder alone would miss it.
  fs::create_directory_symlink(real, m.program_data() / "Quorvan");
  EXPECT_EQ(checked_updates_dir().error().message,
            "updates directory path contains a reparse point");
  // The call hands no error back to the test, so the refusal is checked through the real folder,
  // where a followed link would have left the log.
  append_updater_log("not written");
  EXPECT_FALSE(fs::exists(real / "Updates" / "updater.log"));

  // Removes the link itself and not the folder it leads to, so the path is now missing instead of
  // redirected.
  fs::remove(m.program_data() / "Quorvan");
  EXPECT_EQ(checked_updates_dir().error().message,
            "updates directory is missing; reinstall Quorvan");
  // The check only reports the missing folder and must not create it.
  EXPECT_FALSE(fs::exists(m.updates()));

  // From here updates_dir itself refuses, since these errors come from the variable's text and not
  // from the disk.
  m.environment.set("ProgramData", "relative/ProgramData");
  EXPECT_EQ(updates_dir().error().message, "ProgramData must be absolute");
  m.environment.unset("ProgramData");
  EXPECT_EQ(updates_dir().error().message, "ProgramData is missing");
}

TEST(UpdaterLog, AddsTimedLinesAndMovesAFullLogAside) {
  UpdatesMachine m;
  append_updater_log("first");
  // The pattern must match the whole file: digits, one space, the text and a newline, so exactly
  // one line was written.
  EXPECT_TRUE(std::regex_match(read_text(m.log()), std::regex("[0-9]+ first\n")));

  // At exactly the bound the line still goes to the same log; one byte more moves it aside.
  fs::resize_file(m.log(), kMostLogBytes);
  append_updater_log("at the bound");
  EXPECT_FALSE(fs::exists(m.updates() / "updater.old.log"));
  // The size is judged before the line is added, so a log can pass the bound by the length of its
  // last line. The next append finds it over the bound and moves it aside.
  EXPECT_GT(fs::file_size(m.log()), kMostLogBytes);
  const auto full = fs::file_size(m.log());
  append_updater_log("fresh");
  // The old log has the full size noted before, so it was moved whole and the new line went into a
  // new file.
  EXPECT_EQ(fs::file_size(m.updates() / "updater.old.log"), full);
  EXPECT_TRUE(std::regex_match(read_text(m.log()), std::regex("[0-9]+ fresh\n")));
}

TEST(UpdaterLog, NeverFollowsALinkInPlaceOfTheLog) {
  UpdatesMachine m;
  const fs::path target = m.machine.root() / "elsewhere.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // link is made.
  std::ofstream(target) << "kept";
  fs::create_symlink(target, m.log());
  append_updater_log("redirected");
  EXPECT_EQ(read_text(target), "kept");
  // symlink_status looks at the link and does not follow it, so this also shows that the link was
  // not replaced by a new log.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m.log())));
}

TEST(UpdaterProgramAsService, RunsUnderTheServiceManagerAndStopsOnRequest) {
  UpdatesMachine m;
  test::ManagerProcess manager(m.machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  auto scm = platform::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  platform::ServiceConfig config;
  config.binary_path = QUORVAN_UPDATER_PROGRAM;
  ASSERT_TRUE(scm->create_service(kUpdaterServiceName, config).ok());
  ASSERT_TRUE(scm->start_service(kUpdaterServiceName).ok());
  auto running = scm->wait_for_state(kUpdaterServiceName, service::kRunning, 30s);
  ASSERT_TRUE(running.ok());
  // Pause and preshutdown are absent here, in line with the handler answering them with 120.
  EXPECT_EQ(running->status.controls_accepted, service::kAcceptStop | service::kAcceptShutdown);

  auto check = scm->deliver_control(kUpdaterServiceName, kCheckNowControl);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->answer, 0u);
  // Codes from 128 to 255 are left to the service to define, so the manager passes 200 on and the
  // answer is the service's own.
  auto unknown = scm->deliver_control(kUpdaterServiceName, 200);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->answer, platform::win32::kCallNotImplemented);

  ASSERT_TRUE(scm->stop_service(kUpdaterServiceName).ok());
  // A stop request does not wait for the service to end, so the exit code is read only once the
  // stopped state is reported.
  auto stopped = scm->wait_for_state(kUpdaterServiceName, service::kStopped, 30s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  // This build carries no manifest keys, so the service never checks.
  EXPECT_NE(read_text(m.log()).find(
                " updater cannot check: between one and four manifest keys are required\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvan::quorvan_update
