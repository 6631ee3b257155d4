// The maintenance modes: the installer's close-apps run finds this installation's launchers and
// clients, places the byte-identical agent copy and has each process closed by its agent; the
// agent closes only the process it was given, through the Restart Manager, and restarts it when
// the completion record asks.

#include "quorvan_update/maintenance_modes.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/security/caller_identity.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "platform/processes/program_start.hpp"
#include "platform/processes/session_mutex.hpp"
#include "quorvan_update/gen2_boundary.hpp"
#include "support/installer_runs.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The updater program's run: its exit code and what it wrote to its standard error.
std::string run_updater(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                    QUORVAN_UPDATER_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  testing::SpawnedProgram program(words);
  std::vector<std::string> lines;
  const int code = program.finish(lines);
  std::string out = std::to_string(code);
  for (const auto& line : lines) out += " " + line;
  return out;
}

// The account of another player on this machine, and its group.
constexpr std::uint32_t kPlayer = 65'534;
gid_t player_group() {
  const passwd* entry = ::getpwuid(kPlayer);
  return entry != nullptr ? entry->pw_gid : static_cast<gid_t>(kPlayer);
}

// The user SID of a running process's token.
platform::Sid process_user(std::uint32_t pid) {
  auto process = platform::ProcessHandle::open(pid);
  if (!process.ok()) return {};
  auto token = platform::query_process_token(process.value());
  return token.ok() ? token.value().user : platform::Sid{};
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

// The installation's client, started from the install folder; every start leaves a file named
// after its process id in "starts".
class MaintenanceMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("ProgramData", (machine_.root() / "ProgramData").string())
        .set("ProgramFiles", (machine_.root() / "Program Files").string())
        .unset("ProgramW6432");
    fs::create_directories(maintenance_);
    fs::create_directories(install_);
    fs::create_directories(starts_);
    ASSERT_TRUE(fs::copy_file(QUORVAN_CLIENT_STANDIN_PROGRAM, install_ / "QuorvanClient.exe"));
  }
  void start_client() {
    client_.emplace(std::vector<std::string>{(install_ / "QuorvanClient.exe").string(),
                                             starts_.string()});
    ASSERT_EQ(client_->line(), "started");
  }
  std::uint64_t client_created() const {
    auto process = platform::ProcessHandle::open(static_cast<std::uint32_t>(client_->pid()));
    EXPECT_TRUE(process.ok());
    return platform::process_creation_time(process.value()).value();
  }
  std::uint32_t client_pid() const { return static_cast<std::uint32_t>(client_->pid()); }
  // Whether the client started first is still running.
  bool client_running() const {
    auto process = platform::ProcessHandle::open(client_pid());
    return process.ok() && process.value().running();
  }

  ::quorvan::test::TemporaryMachine machine_;
  testing::ScopedEnvironment environment_;
  fs::path maintenance_ = machine_.root() / "ProgramData" / "Quorvan" / "Runtime" / "Maintenance";
  fs::path done_ = maintenance_ / "done";
  fs::path install_ = machine_.root() / "Program Files" / "Quorvan";
  fs::path starts_ = machine_.root() / "starts";
  std::optional<testing::SpawnedProgram> client_;
};

// What a start under another account gives a process without the superuser's right: 0 when it is
// refused with ERROR_PRIVILEGE_NOT_HELD and a start under the process's own account still runs.
[[noreturn]] void start_as_another_account_unprivileged() {
  const gid_t group = player_group();
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
      ::setresuid(kPlayer, kPlayer, kPlayer) != 0) {
    ::_exit(10);
  }
  platform::ProgramLaunch other;
  other.program = "/bin/sh";
  other.arguments = {"-c", "exit 0"};
  other.user = platform::account_sid_for_uid(0);
  auto refused = platform::start_program(other);
  if (refused.ok()) ::_exit(11);
  if (refused.error().code != 1314) ::_exit(12);
  platform::ProgramLaunch own = other;
  own.user = platform::account_sid_for_uid(kPlayer);
  auto started = platform::start_program(own);
  if (!started.ok() || started.value().wait_exit_code() != 0u) ::_exit(13);
  ::_exit(0);
}

TEST(AgentAccount, OnlyTheSuperuserStartsAProgramAsAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "a start as another account needs the superuser";
  // Started as the player: its user, its group and no other group of the caller's.
  platform::ProgramLaunch launch;
  launch.program = "/bin/sh";
  launch.arguments = {"-c", "id -u; id -g; id -G"};
  launch.pipe_output = true;
  launch.user = platform::account_sid_for_uid(kPlayer);
  auto started = platform::start_program(launch);
  ASSERT_TRUE(started.ok()) << started.error().display();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string group = std::to_string(player_group());
  EXPECT_EQ(started.value().read_line(deadline).text, std::to_string(kPlayer));
  EXPECT_EQ(started.value().read_line(deadline).text, group);
  EXPECT_EQ(started.value().read_line(deadline).text, group);
  EXPECT_EQ(started.value().wait_exit_code(), 0u);

  // A SID of no local account names nobody to start as.
  launch.user = platform::Sid{1, 1, 0, 0, 0, 0, 0, 5, 9, 0, 0, 0};
  auto nobody = platform::start_program(launch);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().code, 87u);

  EXPECT_EXIT(start_as_another_account_unprivileged(), ::testing::ExitedWithCode(0), "");
}

TEST(MaintenanceRecord, OnlyRestartAsksForARestart) {
  const struct {
    std::optional<std::string> record;
    bool restart;
  } cases[] = {
      {"restart", true},    {"restart\r\n", true}, {" \trestart ", true}, {"Restart", false},
      {"restart now", false}, {"", false},         {"\xffrestart", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completion_requests_restart(c.record), c.restart) << c.record.value_or("(none)");
  }
}

TEST_F(MaintenanceMachine, OnlyThisInstallationsProgramsAreFound) {
  EXPECT_TRUE(is_installed_client_image(install_ / "QUORVANCLIENT.EXE", install_));
  EXPECT_TRUE(is_installed_client_image(install_ / "Quorvan.exe", install_));
  EXPECT_FALSE(is_installed_client_image(install_ / "QuorvanUpdate.exe", install_));
  EXPECT_FALSE(is_installed_client_image(machine_.root() / "QuorvanClient.exe", install_));

  // The same name elsewhere is not the product's: nothing to close, no agent copy placed.
  test::RunningCopy elsewhere(machine_.root() / "elsewhere", "QuorvanClient.exe");
  auto found = find_running_clients();
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_TRUE(found.value().empty());
  EXPECT_EQ(run_updater({"--installer-close-apps", done_.string()}), "0");
  EXPECT_TRUE(entries(maintenance_).empty());

  ASSERT_NO_FATAL_FAILURE(start_client());
  found = find_running_clients();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0].pid, client_pid());
  EXPECT_EQ(found.value()[0].creation_time, client_created());

  // A process given by an identity it no longer has is left alone.
  auto changed = run_restart_agent(client_pid(), client_created() + 1, done_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, "Application process changed before shutdown");
  auto stranger = run_restart_agent(static_cast<std::uint32_t>(elsewhere.program.pid()), 0, done_);
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().message, "Application process changed before shutdown");
  EXPECT_TRUE(client_running());
}

TEST_F(MaintenanceMachine, TheAgentClosesItsProcessAndRestartsItOnlyWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(start_client());
  // The record is there already and asks for nothing: closed, not restarted.
  std::ofstream(done_) << "finished\n";
  auto ran = run_restart_agent(client_pid(), client_created(), done_);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  const std::uint32_t closed = client_pid();
  std::vector<std::string> rest;
  EXPECT_EQ(client_->finish(rest), -1);  // ended by its signal
  EXPECT_EQ(entries(starts_).size(), 1u);
  // A process that has gone needs nothing.
  EXPECT_TRUE(run_restart_agent(closed, 0, done_).ok());
}

TEST_F(MaintenanceMachine, TheInstallersRunHasEachClientClosedByAnAgentAsItsUser) {
  ASSERT_NO_FATAL_FAILURE(start_client());
  ASSERT_EQ(run_updater({"--installer-close-apps", done_.string()}), "0");
  EXPECT_FALSE(client_running());
  const std::string program = read_whole(QUORVAN_UPDATER_PROGRAM);
  const fs::path copy = maintenance_ / (sha256_hex(program) + ".exe");
  ASSERT_EQ(entries(maintenance_), std::vector<fs::path>{copy});
  EXPECT_TRUE(read_whole(copy) == program);

  // The agent waits for the record; "restart" has the client started again, as it was.
  std::optional<std::uint32_t> agent;
  for (const auto& process : platform::snapshot_processes()) {
    if (process.exe_file == copy.filename().string()) agent = process.pid;
  }
  ASSERT_TRUE(agent.has_value());
  auto handle = platform::ProcessHandle::open(*agent);
  ASSERT_TRUE(handle.ok());
  // Written whole and then named, as the installer leaves its record.
  std::ofstream(maintenance_ / "done.new") << "restart\n";
  fs::rename(maintenance_ / "done.new", done_);
  ASSERT_TRUE(platform::wait_for_process_end(handle.value(), 60s));
  auto restarted = find_running_clients();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message;
  ASSERT_EQ(restarted.value().size(), 1u);
  EXPECT_NE(restarted.value()[0].pid, client_pid());
  EXPECT_EQ(entries(starts_).size(), 2u);
  EXPECT_TRUE(platform::terminate_process(restarted.value()[0].process).ok());

  // An agent copy left partly written is refused, and nothing is closed.
  std::ofstream(copy, std::ios::trunc) << "partly written";
  ASSERT_NO_FATAL_FAILURE(start_client());
  EXPECT_EQ(run_updater({"--installer-close-apps", done_.string()}),
            "1 Error: Maintenance agent integrity mismatch");
  EXPECT_TRUE(client_running());
}

TEST_F(MaintenanceMachine, AnotherPlayersClientIsClosedAndRestartedByAnAgentOfThatPlayer) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another account needs the superuser to start";
  // The player may reach the installation and the maintenance folder, and write its own.
  fs::permissions(machine_.root(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  ASSERT_EQ(::chown(starts_.c_str(), kPlayer, player_group()), 0);
  platform::ProgramLaunch launch;
  launch.program = install_ / "QuorvanClient.exe";
  launch.arguments = {starts_.string()};
  launch.pipe_output = true;
  launch.user = platform::account_sid_for_uid(kPlayer);
  auto client = platform::start_program(launch);
  ASSERT_TRUE(client.ok()) << client.error().display();
  // Not left running when the test stops early.
  struct Stop {
    platform::StartedProgram& program;
    ~Stop() { (void)program.terminate(); }
  } stop{client.value()};
  ASSERT_EQ(client.value().read_line(std::chrono::steady_clock::now() + 30s).text, "started");
  const std::uint32_t pid = client.value().pid();
  ASSERT_EQ(process_user(pid), platform::account_sid_for_uid(kPlayer));

  // The installer's run is the superuser's; the agent it starts is the player's.
  ASSERT_EQ(run_updater({"--installer-close-apps", done_.string()}), "0");
  EXPECT_FALSE(client.value().wait_exit_code().has_value());  // ended by its signal
  const fs::path copy =
      maintenance_ / (sha256_hex(read_whole(QUORVAN_UPDATER_PROGRAM)) + ".exe");
  std::optional<std::uint32_t> agent;
  for (const auto& process : platform::snapshot_processes()) {
    if (process.exe_file == copy.filename().string()) agent = process.pid;
  }
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(process_user(*agent), platform::account_sid_for_uid(kPlayer));
  auto handle = platform::ProcessHandle::open(*agent);
  ASSERT_TRUE(handle.ok());
  std::ofstream(maintenance_ / "done.new") << "restart\n";
  fs::rename(maintenance_ / "done.new", done_);
  ASSERT_TRUE(platform::wait_for_process_end(handle.value(), 60s));

  // Started again as the player it belongs to.
  auto restarted = find_running_clients();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message;
  ASSERT_EQ(restarted.value().size(), 1u);
  EXPECT_NE(restarted.value()[0].pid, pid);
  EXPECT_EQ(restarted.value()[0].token.user, platform::account_sid_for_uid(kPlayer));
  EXPECT_EQ(entries(starts_).size(), 2u);
  EXPECT_TRUE(platform::terminate_process(restarted.value()[0].process).ok());
}

TEST_F(MaintenanceMachine, TheRestartGuardIsPresentWhileAnInstanceHoldsIt) {
  auto absent = restart_guard_present();
  ASSERT_TRUE(absent.ok()) << absent.error().message;
  EXPECT_FALSE(absent.value());
  {
    auto guard = platform::SessionMutex::create("Local\\Quorvan-Single-Instance");
    ASSERT_TRUE(guard.ok());
    EXPECT_TRUE(restart_guard_present().value());
    EXPECT_FALSE(platform::SessionMutex::await_free("Local\\Quorvan-Single-Instance",
                                                    std::chrono::steady_clock::now())
                     .value());
  }
  EXPECT_FALSE(restart_guard_present().value());
}

}  // namespace
}  // namespace quorvan::quorvan_update
