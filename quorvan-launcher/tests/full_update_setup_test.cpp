// The verified setup kept in the protected full-update folder and started from there: a stand-in
// setup, signed by a test publisher whose root is the configured one, notes how it was started.

#include "quorvan_launcher/full_update_setup.hpp"
#include "quorvan_launcher/full_update.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/processes/program_start.hpp"
#include "quorvan_update/installer_signer.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_launcher {
namespace {

namespace fs = std::filesystem;

class FullUpdateSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the protected folders belong to the administrator";
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    auto roots = platform::publisher_roots_path();
    ASSERT_TRUE(roots.ok());
    fs::create_directories(roots->parent_path());
    std::ofstream(roots.value()) << publisher_.root_pem();
    approved_.length = setup_.size();
    approved_.sha256 = base::hex_encode(platform::sha256(setup_));
    // The publisher's thumbprint as the signer check reads it from a signed file.
    const fs::path probe = machine_.root() / "probe.exe";
    std::ofstream(probe) << setup_;
    std::ofstream(platform::signature_path_of(probe)) << signature_;
    auto thumbprint = quorvan_update::inspect_installer_signer(probe);
    ASSERT_TRUE(thumbprint.ok()) << thumbprint.error().message;
    thumbprints_ = {thumbprint.value()};
    fs::create_directories(folder().parent_path());
  }
  fs::path folder() const { return machine_.root() / "ProgramData" / "Quorvan-FullUpdates"; }
  fs::path kept() const { return folder() / kept_setup_name(approved_); }
  // What the setup noted of its runs: its arguments and its folder, one line a run.
  std::vector<std::string> runs() const {
    // The setup is not waited for by the code under test; it is this process's only child
    // left, so its end is awaited here (at once when none was started).
    int status = 0;
    ::waitpid(-1, &status, 0);
    std::vector<std::string> lines;
    std::ifstream in(machine_.root() / "setup-runs");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void put_kept(const std::string& bytes, const std::string& signature) const {
    fs::create_directories(folder());
    std::ofstream(kept()) << bytes;
    fs::permissions(kept(), fs::perms(0755));
    std::ofstream(platform::signature_path_of(kept())) << signature;
  }

  test::TemporaryMachine machine_;
  testing::TestPublisher publisher_{"Full Update Test Publisher"};
  const std::string setup_ =
      "#!/bin/sh\necho \"$* in $(pwd)\" >> '" + (machine_.root() / "setup-runs").string() + "'\n";
  const std::string signature_ = publisher_.sign_detached_timestamped(setup_);
  ApprovedSetup approved_;
  std::vector<std::string> thumbprints_;
};

TEST_F(FullUpdateSetup, TheVerifiedSetupIsKeptAndStartedSilently) {
  // The signature a release carries beside the setup, placed before the setup is kept.
  fs::create_directories(folder());
  std::ofstream(platform::signature_path_of(kept())) << signature_;
  const auto kept_ok = keep_and_start_setup(setup_, approved_, thumbprints_);
  ASSERT_TRUE(kept_ok.ok()) << kept_ok.error().message;
  EXPECT_EQ(runs(), (std::vector<std::string>{"/SILENT /NORESTART /REPLACEEARLIER=1 in " +
                                              folder().string()}));
  EXPECT_FALSE(fs::exists(folder() / kPendingSetup));
}

TEST_F(FullUpdateSetup, AKeptSetupIsUsedAsItStandsAfterTheSameChecks) {
  put_kept(setup_, signature_);
  struct stat before {};
  ASSERT_EQ(::stat(kept().c_str(), &before), 0);
  ASSERT_TRUE(keep_and_start_setup(setup_, approved_, thumbprints_).ok());
  EXPECT_EQ(runs().size(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(kept().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(FullUpdateSetup, AKeptFileThatIsNotTheApprovedSetupIsNeitherReplacedNorStarted) {
  // A publisher the machine trusts, but not the approved setup's signer.
  testing::TestPublisher stranger("Someone Else");
  std::ofstream(platform::publisher_roots_path().value(), std::ios::app) << stranger.root_pem();
  std::string other = setup_;
  other.back() = ' ';
  const struct {
    std::string what;
    std::string bytes;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another length", setup_ + "\n", signature_, "protected update state refused: Binding"},
      {"other content", other, signature_, "full update does not match the approved release"},
      {"another signer", setup_, stranger.sign_detached_timestamped(setup_),
       "installer signed by an unexpected certificate ("},
  };
  for (const auto& c : cases) {
    put_kept(c.bytes, c.signature);
    auto refused = keep_and_start_setup(setup_, approved_, thumbprints_);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error().message.rfind(c.error, 0), 0u)
        << c.what << ": " << refused.error().message;
    std::ifstream in(kept(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.what;
  }
  EXPECT_FALSE(fs::exists(machine_.root() / "setup-runs"));
}

// A download of the approved bytes that its signer check then refuses is not kept: the next run
// would find it by its name and refuse it again.
TEST_F(FullUpdateSetup, ASetupThisRunKeptAndThenRefusedIsRemoved) {
  testing::TestPublisher stranger("Someone Else");
  std::ofstream(platform::publisher_roots_path().value(), std::ios::app) << stranger.root_pem();
  const struct {
    std::string what;
    std::optional<std::string> signature;
    std::string error;
  } cases[] = {
      {"unsigned", std::nullopt, ""},
      {"another signer", stranger.sign_detached_timestamped(setup_),
       "installer signed by an unexpected certificate ("},
  };
  for (const auto& c : cases) {
    fs::create_directories(folder());
    if (c.signature) std::ofstream(platform::signature_path_of(kept())) << *c.signature;
    auto refused = keep_and_start_setup(setup_, approved_, thumbprints_);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error().message.rfind(c.error, 0), 0u)
        << c.what << ": " << refused.error().message;
    EXPECT_FALSE(fs::exists(kept())) << c.what;
    EXPECT_FALSE(fs::exists(folder() / kPendingSetup)) << c.what;
  }
  EXPECT_FALSE(fs::exists(machine_.root() / "setup-runs"));
}

TEST_F(FullUpdateSetup, ARunningGameDefersTheUpdateWithTheSetupKept) {
  put_kept(setup_, signature_);
  // A game under its name in capital letters.
  const fs::path game = machine_.root() / "RUST.EXE";
  fs::copy_file("/bin/sleep", game);
  auto running = platform::start_program({game, {"30"}, {}, false});
  ASSERT_TRUE(running.ok());
  auto deferred = keep_and_start_setup(setup_, approved_, thumbprints_);
  running->terminate();
  running->wait_exit_code();
  ASSERT_FALSE(deferred.ok());
  EXPECT_EQ(deferred.error().message, "a game is open, update deferred");
  EXPECT_TRUE(fs::exists(kept()));
  EXPECT_FALSE(fs::exists(machine_.root() / "setup-runs"));
}

TEST_F(FullUpdateSetup, OnlyAnApprovedRoutingBaselineMayBeReplaced) {
  auto updates = updates_directory();
  ASSERT_TRUE(updates.ok());
  fs::create_directories(updates.value());
  const std::string boundary = "{\"schema\":1}";
  const std::string digest = base::hex_encode(platform::sha256(boundary));
  const std::vector<std::string> approved = {std::string(64, '0'), digest};
  auto missing = check_routing_baseline(updates.value(), approved);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("protected update state refused: ", 0), 0u);
  std::ofstream(updates.value() / "gen2-boundary.json") << boundary;
  EXPECT_TRUE(check_routing_baseline(updates.value(), approved).ok());
  auto other = check_routing_baseline(updates.value(), std::vector<std::string>{approved[0]});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "unexpected installed routing baseline");
}

// The whole mode as a player's ticket runs it: the launcher program, with the release data its
// environment gives it, checks the installation, fetches the setup from the fixture API host on
// 127.0.0.1 and starts it; with a routing baseline it does not approve it contacts nothing.
TEST_F(FullUpdateSetup, TheLauncherStartsTheApprovedSetupItFetchedWithTheTicket) {
  constexpr std::string_view kTicket = "0123456789abcdef0123456789abcdef";
  testing::FixtureBackend api;
  int requests = 0;
  std::string ticket_sent;
  api.route("POST", std::string(kFullUpdatePath), [&](const testing::FixtureRequest& request) {
    ++requests;
    const auto header = request.headers.find(std::string(kTicketHeader));
    if (header != request.headers.end()) ticket_sent = header->second;
    testing::FixtureResponse response;
    response.body = setup_;
    return response;
  });
  const fs::path roots = machine_.root() / "api-roots.pem";
  std::ofstream(roots) << api.ca_pem();
  auto updates = updates_directory();
  ASSERT_TRUE(updates.ok());
  fs::create_directories(updates.value());
  const std::string boundary = "{\"schema\":1}";
  std::ofstream(updates.value() / "gen2-boundary.json") << boundary;
  std::ofstream(updates.value() / "gen2-client-version") << "1.0.4";
  fs::create_directories(folder());
  std::ofstream(platform::signature_path_of(kept())) << signature_;

  // The launcher ends once the setup has started; the setup, left behind, is awaited here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto run = [&](const std::string& baseline) {
    return test::run_program_output(
        {QUORVAN_FIXTURE_LAUNCHER_PROGRAM, "--apply-full-update", std::string(kTicket)},
        {"ProgramData=" + (machine_.root() / "ProgramData").string(),
         "QUORVAN_LAUNCHER_FIXTURE_LENGTH=" + std::to_string(approved_.length),
         "QUORVAN_LAUNCHER_FIXTURE_SHA256=" + approved_.sha256,
         "QUORVAN_LAUNCHER_FIXTURE_SIGNER=" + thumbprints_.front(),
         "QUORVAN_LAUNCHER_FIXTURE_BASELINES=" + baseline,
         "QUORVAN_LAUNCHER_FIXTURE_HOST=" + api.host(),
         "QUORVAN_LAUNCHER_FIXTURE_PORT=" + std::to_string(api.port()),
         "QUORVAN_LAUNCHER_FIXTURE_ROOTS=" + roots.string()});
  };
  const auto other = run(std::string(64, '0'));
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.errors, "Error: unexpected installed routing baseline\n");
  EXPECT_EQ(requests, 0);
  EXPECT_FALSE(fs::exists(kept()));

  const auto applied = run(base::hex_encode(platform::sha256(boundary)));
  EXPECT_EQ(applied.status, 0) << applied.errors;
  EXPECT_EQ(runs(), (std::vector<std::string>{"/SILENT /NORESTART /REPLACEEARLIER=1 in " +
                                              folder().string()}));
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(ticket_sent, kTicket);
  std::ifstream kept_file(kept(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_file), {}), setup_);
}

TEST(FullUpdateRelease, ABuildWithoutAnApprovedSetupAcceptsNone) {
  const FullUpdateRelease release = compiled_full_update_release();
  EXPECT_EQ(release.bridge_client_version, "1.0.4");
  EXPECT_EQ(release.setup.length, 0u);
  auto refused = download_full_update("0123456789abcdef0123456789abcdef", release.setup);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "unexpected full update length");
}

}  // namespace
}  // namespace quorvan::quorvan_launcher
