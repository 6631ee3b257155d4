// The update window as the launcher starts it, installed beside a launcher stand-in that notes
// each start: what the status file makes it show, when it opens the new version, and which box
// the player sees when the update does not finish.

#include "quorvan_update/update_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/processes/session_mutex.hpp"
#include "platform/model/user_interaction.hpp"
#include "quorvan_update/update_status.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("ProgramData", (machine_.root() / "ProgramData").string());
    fs::create_directories(updates());
    fs::create_directories(install_);
    fs::create_directories(machine_.root() / "desktop");
    fs::copy_file(QUORVAN_UPDATER_PROGRAM, install_ / "QuorvanUpdate.exe");
    const fs::path launcher = install_ / "Quorvan.exe";
    std::ofstream(launcher) << "#!/bin/sh\necho \"launcher $* in $(pwd)\" >> '" << starts_.string()
                            << "'\n";
    fs::permissions(launcher, fs::perms(0755));
  }

  fs::path updates() const { return machine_.root() / "ProgramData" / "Quorvan" / "Updates"; }
  void put_status(UpdatePhase phase, std::string installed,
                  std::optional<std::string> available = std::nullopt) const {
    Status status;
    status.phase = phase;
    status.installed = std::move(installed);
    status.available = std::move(available);
    std::ofstream(updates() / "status.json", std::ios::trunc) << format_status(status);
  }
  void answer(int button) const {
    std::ofstream(machine_.root() / "desktop" / "answers", std::ios::app) << button << '\n';
  }
  // The window runs to its end; a launcher it started shares its output and so has ended too.
  test::ProgramOutput run(const std::string& version) const {
    return test::run_program_output(
        {(install_ / "QuorvanUpdate.exe").string(), "--update-window", version},
        {"ProgramData=" + (machine_.root() / "ProgramData").string()});
  }
  std::vector<std::string> starts() const {
    std::ifstream in(starts_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string opened() const { return "launcher --open-installed in " + install_.string(); }

  test::TemporaryMachine machine_;
  testing::ScopedEnvironment environment_;
  fs::path install_ = machine_.root() / "Program Files" / "Quorvan";
  fs::path starts_ = machine_.root() / "starts";
};

TEST_F(UpdateWindow, OpensTheNewVersionOnceItIsInstalled) {
  // The version is compared in its canonical form, build part included.
  put_status(UpdatePhase::idle, "1.2.3+abc");
  const auto ran = run("1.2.3+abc");
  EXPECT_EQ(ran.status, 0) << ran.errors;
  EXPECT_EQ(ran.output, "READY\n");
  EXPECT_EQ(starts(), std::vector<std::string>{opened()});
  EXPECT_EQ(platform::progress_dialog_calls(),
            (std::vector<std::string>{"title Quorvan update", "line Updating Quorvan\u2026",
                                      "start", "stop"}));
  EXPECT_TRUE(platform::shown_messages().empty());
}

TEST_F(UpdateWindow, AFailedUpdateAsksWhetherToOpenTheInstalledVersion) {
  const platform::ShownMessage question{platform::kMbYesNo, std::string(kWindowCaption),
                                        std::string(kOpenInstalledQuestion)};
  put_status(UpdatePhase::failed, "1.0.0", "2.0.0");
  auto ran = run("2.0.0");
  EXPECT_EQ(ran.status, 0) << ran.errors;
  EXPECT_EQ(ran.output, "READY\n");
  EXPECT_TRUE(starts().empty());  // No

  answer(platform::kIdYes);
  ran = run("2.0.0");
  EXPECT_EQ(ran.status, 0) << ran.errors;
  EXPECT_EQ(starts(), std::vector<std::string>{opened()});
  EXPECT_EQ(platform::shown_messages(), (std::vector<platform::ShownMessage>{question, question}));
}

TEST_F(UpdateWindow, CancelEndsItWithoutABoxOrAStart) {
  put_status(UpdatePhase::installing, "1.0.0", "2.0.0");
  std::ofstream(machine_.root() / "desktop" / "progress.cancel");
  const auto ran = run("2.0.0");
  EXPECT_EQ(ran.status, 0) << ran.errors;
  EXPECT_EQ(ran.output, "READY\n");
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(platform::shown_messages().empty());
}

TEST_F(UpdateWindow, ASecondWindowOfTheSessionOnlySaysReady) {
  auto held = platform::SessionMutex::create(kUpdateWindowMutex);
  ASSERT_TRUE(held.ok());
  put_status(UpdatePhase::idle, "2.0.0");
  const auto ran = run("2.0.0");
  EXPECT_EQ(ran.status, 0) << ran.errors;
  EXPECT_EQ(ran.output, "READY\n");
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(platform::progress_dialog_calls().empty());
}

TEST_F(UpdateWindow, ADialogThatCannotBeMadeIsTheWindowsError) {
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "CoCreateInstance", 5).ok());
  put_status(UpdatePhase::idle, "2.0.0");
  const auto ran = run("2.0.0");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output, "");
  EXPECT_EQ(ran.errors.rfind("Error: ", 0), 0u);
  EXPECT_NE(ran.errors.find("(os error 5)"), std::string::npos) << ran.errors;
  EXPECT_TRUE(starts().empty());
}

// The polling itself, with short limits: the line follows the status, each text set once, and
// the service is asked to go ahead only while the waiting version is ready.
TEST_F(UpdateWindow, TheLineFollowsTheStatusAndTheServiceIsNudgedOnlyForTheWaitingVersion) {
  const WindowTimings quick{1ms, 40ms, 1h};
  const struct {
    std::string what;
    std::optional<UpdatePhase> phase;  // none: no status file
    std::optional<std::string> available;
    std::vector<std::string> lines;
    int nudges;
  } cases[] = {
      {"no status", std::nullopt, std::nullopt, {"line Checking update status\u2026"}, 0},
      {"installing", UpdatePhase::installing, "2.0.0", {"line Installing the update\u2026"}, 0},
      {"ready",
       UpdatePhase::ready,
       "2.0.0",
       {"line Waiting for Quorvan to finish before applying the update\u2026"},
       1},
      {"waiting",
       UpdatePhase::waiting_for_idle,
       "2.0.0",
       {"line Waiting for Quorvan to finish before applying the update\u2026"},
       1},
      {"ready with another version",
       UpdatePhase::ready,
       "2.0.1",
       {"line Checking update status\u2026"},
       0},
      {"downloading", UpdatePhase::downloading, "2.0.0", {"line Checking update status\u2026"}, 0},
      {"idle on the old version",
       UpdatePhase::idle,
       std::nullopt,
       {"line Checking update status\u2026"},
       0},
  };
  auto dialog = platform::ProgressDialog::create();
  ASSERT_TRUE(dialog.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(updates() / "status.json");
    fs::remove(machine_.root() / "desktop" / "progress");
    if (c.phase) put_status(*c.phase, "1.0.0", c.available);
    int nudges = 0;
    auto polled = poll_update_status(dialog.value(), "2.0.0", quick, [&nudges] {
      ++nudges;
      return base::Status{};
    });
    ASSERT_FALSE(polled.ok());
    EXPECT_EQ(polled.error().message, "update timed out");
    EXPECT_EQ(platform::progress_dialog_calls(), c.lines);
    EXPECT_EQ(nudges, c.nudges);
  }
  // A nudge the service refuses ends the polling with its reason.
  put_status(UpdatePhase::ready, "1.0.0", "2.0.0");
  auto refused = poll_update_status(dialog.value(), "2.0.0", quick,
                                    [] { return base::Status(base::fail("not running")); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "not running");
}

TEST_F(UpdateWindow, AFailedPollingEndsInTheBoxTheStatusCallsFor) {
  const platform::ShownMessage unknown{platform::kMbOk, std::string(kWindowCaption),
                                       std::string(kOutcomeUnknownMessage)};
  const platform::ShownMessage question{platform::kMbYesNo, std::string(kWindowCaption),
                                        std::string(kOpenInstalledQuestion)};
  // Still installing when the limit passes: the outcome is unknown.
  put_status(UpdatePhase::installing, "1.0.0", "2.0.0");
  std::ostringstream out;
  EXPECT_TRUE(run_update_window("2.0.0", out, {1ms, 5ms, 1h}).ok());
  EXPECT_EQ(out.str(), "READY\n");
  // Ready, but no service to nudge (or, while a launcher of another test runs, the limit
  // passes): the installed version may be opened (the player says No).
  put_status(UpdatePhase::ready, "1.0.0", "2.0.0");
  EXPECT_TRUE(run_update_window("2.0.0", out, {1ms, 300ms, 1h}).ok());
  EXPECT_EQ(platform::shown_messages(), (std::vector<platform::ShownMessage>{unknown, question}));
  EXPECT_TRUE(starts().empty());
  // Each run let the session's window mutex go.
  auto again = platform::SessionMutex::create(kUpdateWindowMutex);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->already_existed);
}

}  // namespace
}  // namespace quorvan::quorvan_update
