// The removal engine's first steps: origins it does not serve, the caller that must be this
// installation's own recovery program, and the user-facing programs that must have closed.

#include "quorvan_migration/removal/removal_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/processes/window_list.hpp"
#include "quorvan_migration/operations/client_close.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "testing/machine/temporary_machine.hpp"

extern char** environ;

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = migration::MigrationError::Variant;

// A copy of `source` (sleep(1) unless told) run from `path` with `arguments`: a process whose
// image is that file. With `output`, its standard output goes to that file.
class ImageProcess {
 public:
  explicit ImageProcess(const fs::path& path, const fs::path& source = "/bin/sleep",
                        std::vector<std::string> arguments = {"30"},
                        const std::optional<fs::path>& output = std::nullopt) {
    fs::create_directories(path.parent_path());
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    const std::string program = path.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (output) {
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~ImageProcess() { end(); }
  ImageProcess(const ImageProcess&) = delete;
  ImageProcess& operator=(const ImageProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The wait status of a process that ended by itself.
  int reap() {
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The image is readable once the child has exec'd.
void await_image(pid_t pid, const fs::path& image) {
  for (int i = 0; i < 400; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == image) return;
    ::usleep(5000);
  }
}

class RemovalEngine : public ::testing::Test {
 protected:
  fs::path boundary() const {
    return machine_.root() / "ProgramData" / "Quorvan" / "Gen2" / "Boundary";
  }
  fs::path install_folder() const { return machine_.root() / "Program Files" / "Quorvan"; }
  test::TemporaryMachine machine_;
};

TEST_F(RemovalEngine, OriginsItDoesNotServeAreRefusedBeforeAnyCheck) {
  const struct {
    std::uint8_t origin;
    bool public_flag;
  } cases[] = {{2, true}, {2, false}, {0xFF, false}, {kInstallerRemovalOrigin, true}};
  for (const auto& c : cases) {
    auto run = run_removal_engine(RemovalOrigin{c.origin, {}}, c.public_flag);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), migration::MigrationError::Binding) << int(c.origin);
  }
}

TEST_F(RemovalEngine, AProgramOtherThanTheBoundarysRecoveryToolIsNotTheCaller) {
  // This test program is not QuorvanRecovery.exe of the Boundary folder (and, run without
  // administrator rights, not elevated either).
  auto run = run_removal_engine(RemovalOrigin{}, true);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), migration::MigrationError::Untrusted);
}

TEST_F(RemovalEngine, TheCallerIsTheRecoveryProgramOfTheBoundaryFolderLetterCaseAside) {
  const struct {
    fs::path image;
    bool accepted;
  } cases[] = {
      {boundary() / "QuorvanRecovery.exe", true},
      {boundary() / "quorvanrecovery.EXE", true},
      {boundary() / "QuorvanRecovery.exe.bak", false},
      {machine_.root() / "elsewhere" / "QuorvanRecovery.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.string());
    ImageProcess process(c.image);
    ASSERT_GT(process.pid(), 0);
    await_image(process.pid(), c.image);
    auto handle = open_checked_process(static_cast<std::uint32_t>(process.pid()));
    ASSERT_TRUE(handle.ok());
    auto public_caller = verify_removal_caller(kPublicRemovalOrigin, handle.value());
    EXPECT_EQ(public_caller.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(public_caller.error(), migration::MigrationError::Untrusted);
    }
    // The installer's caller need only still run.
    EXPECT_TRUE(verify_removal_caller(kInstallerRemovalOrigin, handle.value()).ok());
    process.end();
    auto ended = verify_removal_caller(kInstallerRemovalOrigin, handle.value());
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().variant(), Variant::PendingOperation);
  }
}

TEST(RemovalOriginDigest, OnlyAKnownReleasesInstallerTakesAnotherReleaseOver) {
  // The releases this build may name, as its release data gives them.
  Digest32 known{};
  known.fill(0x4b);
  Digest32 unknown = known;
  unknown[31] ^= 1;
  Digest32 other{};
  other.fill(0x0f);
  register_release_data({{}, {}, {}, {other, known}});
  const struct {
    const char* name;
    RemovalOrigin origin;
    Digest32 recorded;
    std::optional<Digest32> trusted;
    std::optional<migration::MigrationError> refused;
  } cases[] = {
      {"public, any release", {kPublicRemovalOrigin, {}}, unknown, std::nullopt, std::nullopt},
      {"installer of a known release",
       {kInstallerRemovalOrigin, known},
       known,
       other,
       std::nullopt},
      {"installer naming another release",
       {kInstallerRemovalOrigin, other},
       known,
       other,
       migration::MigrationError::Binding},
      {"installer of an unknown release",
       {kInstallerRemovalOrigin, unknown},
       unknown,
       other,
       migration::MigrationError::Binding},
      {"installer without a trusted digest",
       {kInstallerRemovalOrigin, known},
       known,
       std::nullopt,
       migration::MigrationError::Untrusted},
      {"installer trusting the installed release",
       {kInstallerRemovalOrigin, known},
       known,
       known,
       migration::MigrationError::Binding},
      {"another origin", {2, known}, known, other, migration::MigrationError::Binding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trusted_digest_override() = c.trusted;
    auto checked = check_removal_origin_digest(c.origin, c.recorded);
    if (c.refused) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), *c.refused);
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error().debug();
    }
  }
  trusted_digest_override().reset();
  register_release_data({});
}

TEST_F(RemovalEngine, ClientsAreTheInstallFoldersLauncherAndClientOnly) {
  auto none = find_client_processes();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(close_client_windows(std::chrono::steady_clock::now()), ClientCloseResult::NoneRunning);
  EXPECT_EQ(classify_client_close(), ClientCloseVerdict::Pass);

  ImageProcess copy(machine_.root() / "Downloads" / "QuorvanClient.exe");
  ImageProcess longer(install_folder() / "QuorvanClient.exe2");
  ImageProcess client(install_folder() / "QuorvanClient.exe");
  ImageProcess launcher(machine_.root() / "Program Files" / "quorvan" / "QUORVAN.exe");
  await_image(copy.pid(), machine_.root() / "Downloads" / "QuorvanClient.exe");
  await_image(longer.pid(), install_folder() / "QuorvanClient.exe2");
  await_image(client.pid(), install_folder() / "QuorvanClient.exe");
  await_image(launcher.pid(), machine_.root() / "Program Files" / "quorvan" / "QUORVAN.exe");
  auto found = find_client_processes();
  ASSERT_TRUE(found.has_value());
  std::sort(found->begin(), found->end());
  std::vector<std::uint32_t> expected = {static_cast<std::uint32_t>(client.pid()),
                                         static_cast<std::uint32_t>(launcher.pid())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*found, expected);
}

TEST_F(RemovalEngine, ARunningClientHoldsTheRemovalAsGamesRunning) {
  ImageProcess client(install_folder() / "Quorvan.exe");
  await_image(client.pid(), install_folder() / "Quorvan.exe");
  set_current_failure_detail({});
  // Started 19.8 s ago: the 20 s bound is nearly spent.
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(19800);
  auto held = close_client_before_removal(kPublicRemovalOrigin, true, start);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().variant(), Variant::RouteBusy);
  EXPECT_EQ(current_failure_detail(), "games_running");
  set_current_failure_detail({});
  // Only the public removal asks the clients to close.
  EXPECT_TRUE(close_client_before_removal(kInstallerRemovalOrigin, false, start).ok());
  EXPECT_TRUE(close_client_before_removal(kPublicRemovalOrigin, false, start).ok());
}

TEST_F(RemovalEngine, AClientThatEndsWhileWaitedForHasClosed) {
  ImageProcess client(install_folder() / "QuorvanClient.exe");
  await_image(client.pid(), install_folder() / "QuorvanClient.exe");
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.end();
  });
  EXPECT_EQ(close_client_windows(std::chrono::steady_clock::now()), ClientCloseResult::Closed);
  ender.join();
  // The unload gate sees a client that closed (or was gone before it looked) as nothing in its
  // way.
  ImageProcess again(install_folder() / "QuorvanClient.exe");
  await_image(again.pid(), install_folder() / "QuorvanClient.exe");
  std::thread second([&] { again.end(); });
  EXPECT_EQ(classify_client_close(), ClientCloseVerdict::Pass);
  second.join();
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The client's window titled "Quorvan" is asked to close, and the client, ending as its user
// closed it, has closed.
TEST_F(RemovalEngine, AClientAskedToCloseThroughItsWindowHasClosed) {
  const fs::path output = machine_.root() / "client.out";
  ImageProcess client(install_folder() / "QuorvanClient.exe", QUORVAN_TEST_WINDOW, {"Quorvan"},
                      output);
  auto window = platform::find_window(
      "Quorvan", std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->pid, static_cast<std::uint32_t>(client.pid()));
  EXPECT_EQ(close_client_windows(std::chrono::steady_clock::now()), ClientCloseResult::Closed);
  const int status = client.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(file_text(output), "close\n");
}

// Only a window titled exactly "Quorvan" is asked, again about once a second: a client that
// ignores the request, and one whose window is titled otherwise, are still running when the
// bound is spent, and neither was ended.
TEST_F(RemovalEngine, AClientThatIgnoresTheRequestIsAskedAgainAndLeftRunning) {
  const fs::path ignoring_output = machine_.root() / "client.out";
  const fs::path other_output = machine_.root() / "launcher.out";
  ImageProcess ignoring(install_folder() / "QuorvanClient.exe", QUORVAN_TEST_WINDOW,
                        {"Quorvan", "--ignore-close"}, ignoring_output);
  ImageProcess other(install_folder() / "Quorvan.exe", QUORVAN_TEST_WINDOW, {"Quorvan Settings"},
                     other_output);
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(platform::find_window("Quorvan", soon).has_value());
  ASSERT_TRUE(platform::find_window("Quorvan Settings", soon).has_value());
  // Started 16 s ago: about 4 s of the 20 s bound are left.
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(16);
  EXPECT_EQ(close_client_windows(start), ClientCloseResult::StillRunning);
  EXPECT_TRUE(ignoring.running());
  EXPECT_TRUE(other.running());
  const std::string asked = file_text(ignoring_output);
  EXPECT_GE(std::count(asked.begin(), asked.end(), '\n'), 2) << asked;
  EXPECT_EQ(asked.find_first_not_of("close\n"), std::string::npos) << asked;
  EXPECT_EQ(file_text(other_output), "");
}

}  // namespace
}  // namespace quorvan::migration
