// The launcher as the player starts it, installed beside stand-ins of the client and the updater
// that note each start: what the status file and the command line make it open, and what the
// player sees when the update window does not come up.

#include "quorvan_launcher/launcher_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/user_interaction.hpp"
#include "quorvan_launcher/full_update.hpp"
#include "quorvan_update/update_status.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_launcher {
namespace {

namespace fs = std::filesystem;
using quorvan_update::UpdatePhase;

constexpr std::uint32_t kStartFailureFlags = 0x10;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::create_directories(updates());
    fs::copy_file(QUORVAN_LAUNCHER_PROGRAM, install_ / "Quorvan.exe");
    put_script("QuorvanClient.exe", "echo \"client $*\" >> '" + starts_.string() + "'\n");
    put_window("printf 'READY\\r\\n'\n");
  }

  fs::path updates() const { return machine_.root() / "ProgramData" / "Quorvan" / "Updates"; }

  void put_script(const std::string& name, const std::string& body) const {
    const fs::path path = install_ / name;
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
  }
  // The update window notes its start (with its folder) and then runs `body`.
  void put_window(const std::string& body) const {
    put_script("QuorvanUpdate.exe",
               "echo \"update $* in $(pwd)\" >> '" + starts_.string() + "'\n" + body);
  }
  void put_status(UpdatePhase phase, std::optional<std::string> available = "2.0.0") const {
    quorvan_update::Status status;
    status.phase = phase;
    status.installed = "1.0.11";
    status.available = std::move(available);
    std::ofstream(updates() / "status.json", std::ios::trunc)
        << quorvan_update::format_status(status);
  }

  test::ProgramOutput run(std::vector<std::string> arguments = {},
                          bool with_program_data = true) const {
    arguments.insert(arguments.begin(), (install_ / "Quorvan.exe").string());
    std::vector<std::string> environment;
    if (with_program_data) {
      environment.push_back("ProgramData=" + (machine_.root() / "ProgramData").string());
    }
    return test::run_program_output(std::move(arguments), environment);
  }
  std::vector<std::string> starts() const {
    std::ifstream in(starts_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string window_start(std::string_view version) const {
    return "update --update-window " + std::string(version) + " in " + install_.string();
  }

  test::TemporaryMachine machine_;
  fs::path install_ = machine_.root() / "Program Files" / "Quorvan";
  fs::path starts_ = machine_.root() / "starts";
};

TEST_F(Launcher, TheStatusAndTheCommandLineChooseWhatOpens) {
  const std::string client = "client ";
  const struct {
    std::string what;
    std::optional<UpdatePhase> phase;  // none: no status file
    std::vector<std::string> arguments;
    std::string opened;
  } cases[] = {
      {"no status", std::nullopt, {}, client},
      {"idle", UpdatePhase::idle, {}, client},
      {"checking", UpdatePhase::checking, {}, client},
      {"downloading", UpdatePhase::downloading, {}, client},
      {"failed", UpdatePhase::failed, {}, client},
      {"ready", UpdatePhase::ready, {}, window_start("2.0.0")},
      {"waiting for idle", UpdatePhase::waiting_for_idle, {}, window_start("2.0.0")},
      {"installing", UpdatePhase::installing, {}, window_start("2.0.0")},
      {"ready, opening the installed client", UpdatePhase::ready, {"--open-installed"}, client},
      {"waiting, opening the installed client", UpdatePhase::waiting_for_idle,
       {"--open-installed"}, client},
      {"installing, opening the installed client", UpdatePhase::installing,
       {"--open-installed"}, window_start("2.0.0")},
      {"the full update option second", UpdatePhase::ready, {"x", "--apply-full-update"},
       window_start("2.0.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(starts_);
    fs::remove(updates() / "status.json");
    if (c.phase) put_status(*c.phase);
    const auto ran = run(c.arguments);
    EXPECT_EQ(ran.status, 0) << ran.errors;
    EXPECT_EQ(starts(), std::vector<std::string>{c.opened});
  }
  EXPECT_TRUE(platform::shown_messages().empty());
}

TEST_F(Launcher, ADamagedStatusNeverKeepsThePlayerFromTheClient) {
  for (const std::string& text :
       std::vector<std::string>{"{", "{\"phase\":\"ready\"}", std::string(20'000, ' ')}) {
    fs::remove(starts_);
    std::ofstream(updates() / "status.json", std::ios::trunc) << text;
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(starts(), std::vector<std::string>{"client "});
  }
}

TEST_F(Launcher, AWindowThatDoesNotSayReadyIsEndedAndTheStatusDecidesAgain) {
  put_status(UpdatePhase::ready);
  const auto waited = platform::ShownMessage{0, "Quorvan update", std::string(kWaitForUpdateMessage)};
  std::size_t boxes = 0;
  // Still waiting: the player is asked to let the update finish, and nothing else opens.
  for (const std::string body :
       {"echo ready\n", "echo 'READY '\n", "echo\n", "printf READY\n", "exit 0\n"}) {
    SCOPED_TRACE(body);
    fs::remove(starts_);
    put_window(body);
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(starts(), std::vector<std::string>{window_start("2.0.0")});
    const auto shown = platform::shown_messages();
    ASSERT_EQ(shown.size(), ++boxes);
    EXPECT_EQ(shown.back(), waited);
  }
  // The update finished meanwhile: the client opens.
  fs::remove(starts_);
  quorvan_update::Status idle;
  idle.installed = "2.0.0";
  put_window("cat > '" + (updates() / "status.json").string() + "' <<'END'\n" +
             quorvan_update::format_status(idle) + "\nEND\n");
  EXPECT_EQ(run().status, 0);
  EXPECT_EQ(starts(), (std::vector<std::string>{window_start("2.0.0"), "client "}));
  EXPECT_EQ(platform::shown_messages().size(), boxes);
}

TEST_F(Launcher, AFailedStartShowsOneGeneralMessageAndStartsNothing) {
  const auto failure =
      platform::ShownMessage{kStartFailureFlags, "Quorvan", std::string(kStartFailureMessage)};
  put_status(UpdatePhase::ready, std::nullopt);
  auto ran = run();
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.errors, "Error: pending update version missing\n");

  put_status(UpdatePhase::ready);
  ran = run({}, false);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.errors, "Error: ProgramData missing\n");

  fs::remove(install_ / "QuorvanClient.exe");
  put_status(UpdatePhase::idle);
  ran = run();
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.errors.rfind("Error: cannot start the client: ", 0), 0u) << ran.errors;

  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(platform::shown_messages(),
            (std::vector<platform::ShownMessage>{failure, failure, failure}));
}

TEST_F(Launcher, TheFullUpdateModeTakesExactlyOneTicketAndShowsNoBox) {
  put_status(UpdatePhase::ready);
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--apply-full-update"}, "invalid update request"},
      {{"--apply-full-update", "0123456789abcdef0123456789abcdef", "x"}, "invalid update request"},
      {{"--apply-full-update", "0123456789abcdef0123456789abcde"}, "invalid full update ticket"},
      {{"--apply-full-update", "0123456789abcdef0123456789abcdef0"}, "invalid full update ticket"},
      {{"--apply-full-update", "0123456789ABCDEF0123456789abcdef"}, "invalid full update ticket"},
      {{"--apply-full-update", "0123456789abcdef0123456789abcd\xc3\xa9"},
       "invalid full update ticket"},
      {{"--apply-full-update", "0123456789abcdef0123456789abcd\xff\xfe"},
       "invalid full update ticket"},
  };
  for (const auto& c : cases) {
    const auto ran = run(c.arguments);
    EXPECT_EQ(ran.status, 1) << c.arguments.back();
    EXPECT_EQ(ran.errors, "Error: " + c.error + "\n") << c.arguments.back();
  }
  // A well-formed ticket goes on to the committed client and then to the installed boundary.
  const struct {
    std::optional<std::string> marker;  // none: no "gen2-client-version"
    bool boundary;
    std::string error;
  } installed[] = {
      {std::nullopt, true, "protected client receipt refused: Persistence"},
      {"1.0.5", true, "expected the committed bridge client"},
      {"1.0.4-rc.1", true, "expected the committed bridge client"},
      {"1.0.4\n", false, "protected update state refused: Persistence"},
      {"1.0.4", true, "unexpected installed routing baseline"},
  };
  for (const auto& c : installed) {
    SCOPED_TRACE(c.marker.value_or("no marker"));
    fs::remove(updates() / "gen2-client-version");
    fs::remove(updates() / "gen2-boundary.json");
    if (c.marker) std::ofstream(updates() / "gen2-client-version") << *c.marker;
    if (c.boundary) std::ofstream(updates() / "gen2-boundary.json") << "{}";
    const auto ran = run({"--apply-full-update", "0123456789abcdef0123456789abcdef"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.errors, "Error: " + c.error + "\n");
  }
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(platform::shown_messages().empty());
}

TEST(FullUpdateTicket, IsThirtyTwoLowerCaseHexadecimalCharacters) {
  EXPECT_TRUE(is_full_update_ticket("0123456789abcdef0123456789abcdef"));
  for (const std::string_view text :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdefa",
        "0123456789abcdeg0123456789abcdef", "0123456789abcdeF0123456789abcdef",
        "0123456789abcdef 123456789abcdef"}) {
    EXPECT_FALSE(is_full_update_ticket(text)) << text;
  }
}

}  // namespace
}  // namespace quorvan::quorvan_launcher
