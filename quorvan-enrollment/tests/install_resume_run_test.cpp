// The Install Resume service's run on an install the install plan bound: "--continue-install"
// starts the service, whose native continuation quiesces the machine, publishes the release and
// installs the driver package at the driver step, and the pair observations take the release's
// route service (the precommit fixture, answering a complete handoff of this boot) through the
// driver's verification, the components, the pair's verification, the preferences and the policy
// to committed, whose finish the route service's runtime completion answers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto.hpp"
#include "platform/directory_acl_policy.hpp"
#include "platform/file_disposition.hpp"
#include "platform/file_security.hpp"
#include "quorvan_enrollment/install_advance.hpp"
#include "quorvan_enrollment/install_plan.hpp"
#include "quorvan_enrollment/install_resume_service.hpp"
#include "quorvan_enrollment/native_continuation.hpp"
#include "quorvan_enrollment/public_cli.hpp"
#include "quorvan_enrollment/public_install_report.hpp"
#include "quorvan_migration/guarded_steps.hpp"
#include "quorvan_migration/install_context.hpp"
#include "quorvan_migration/install_resume_codes.hpp"
#include "quorvan_migration/removal_journal.hpp"
#include "quorvan_migration/service_install.hpp"
#include "quorvan_migration/store_markers.hpp"
#include "quorvan_migration/store_snapshot.hpp"
#include "testing/fresh_machine.hpp"
#include "testing/machine_identity.hpp"
#include "testing/run_program.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace m = migration;

#ifdef QUORVAN_DEMO_ANCHOR_DIR

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A machine with only the signed payload, whose recovery program is the real one, and the
// publisher roots; the plan has bound the store when the test starts.
class InstallResumeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                                {"--route-service", QUORVAN_PRECOMMIT_ROUTE_SERVICE,
                                 "--demo-anchor", QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                                 QUORVAN_INSTALL_LAYOUT, "--payload", payload().string(),
                                 "--recovery-program", QUORVAN_RECOVERY_PROGRAM,
                                 "--driver-program", QUORVAN_TEST_SERVICE}),
              0);
    std::ofstream(machine_.root() / "precommit-route-service.script")
        << "sample complete\noutstanding 0\n";
    for (const fs::path& folder :
         {quorvan() / "Gen2", quorvan() / "Installer-Gen2", quorvan() / "Updates"}) {
      fs::remove_all(folder);
    }
    ASSERT_TRUE(daemon_.ready());
    ASSERT_TRUE(quorvan::testing::lay_down_machine_identity(machine_.root()));
    (void)quorvan::testing::lay_down_driver_store(machine_.root());
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine_.root()));
    candidate_ = platform::sha256(read_all(payload() / "public-install.json"));
    m::trusted_digest_override() = candidate_;
    auto bound = run_install_plan_from_payload(payload());
    m::trusted_digest_override().reset();
    ASSERT_TRUE(bound.ok()) << bound.error().debug();
    installation_ = bound.value().store.installation();
    // Windows runs any image it may read; here the published recovery program needs its
    // owner's execute bit, as the layout program gives the programs it installs.
    ASSERT_EQ(::chmod(recovery_program().c_str(), 0700), 0);
  }
  void TearDown() override { m::trusted_digest_override().reset(); }

  fs::path payload() const { return machine_.root() / "payload"; }
  fs::path quorvan() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  // The journal of this install committed: the release published with its client programs, the
  // driver package installed under its three markers, the pair verified.
  void expect_committed() const {
    auto reading = m::read_install_store();
    ASSERT_TRUE(reading.ok()) << reading.error().debug();
    EXPECT_EQ(reading.value().installation, installation_);
    EXPECT_EQ(reading.value().current.phase, m::JournalPhase::committed);
    EXPECT_EQ(reading.value().current.candidate, candidate_);
    EXPECT_TRUE(fs::exists(quorvan() / "Gen2" / "public-components.ready"));
    for (std::string_view marker : {m::kDriverIntentMarker, m::kDriverNativeMarker,
                                    m::kDriverOutcomeMarker}) {
      EXPECT_TRUE(fs::exists(quorvan() / "Installer-Gen2" / std::string(marker))) << marker;
    }
    EXPECT_TRUE(fs::exists(quorvan() / "Installer-Gen2" / "public-verifier.intent"));
  }
  static std::string recovery_program() {
    auto boundary = m::gen2_boundary_dir();
    return boundary.ok() ? (boundary.value() / "QuorvanRecovery.exe").string() : std::string();
  }

  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  m::Digest32 candidate_{};
  m::Id16 installation_{};
};

TEST_F(InstallResumeRun, TheServiceCarriesTheInstallToCommitted) {
  const auto run = test::run_program_output({recovery_program(), "--continue-install"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"status\":\"verified\""), std::string::npos) << run.output;
  expect_committed();
  // A second run finds the installation committed and verifies it in place.
  const auto again = test::run_program_output({recovery_program(), "--continue-install"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("\"status\":\"verified\""), std::string::npos) << again.output;
  expect_committed();
}

// The installer's two resumes of the bound install: with credentials the continuation runs in
// this process to committed; with the authorization pipe the resume then finds it committed and
// verifies it in place.
TEST_F(InstallResumeRun, TheInstallersResumesCarryTheBoundInstallToCommitted) {
  m::trusted_digest_override() = candidate_;
  const PublicCommandOutcome local = dispatch_public_command(
      std::vector<std::string>{"--resume-install", payload().string(), "--existing-credentials"});
  EXPECT_EQ(local.exit_code, 0) << write_public_install_report(local.report);
  EXPECT_EQ(local.report.status, "verified") << write_public_install_report(local.report);
  EXPECT_EQ(local.report.phase.value_or(""), "committed");
  expect_committed();

  const PublicCommandOutcome piped = dispatch_public_command(
      std::vector<std::string>{"--resume-install", payload().string(), "--authorization-pipe"});
  EXPECT_EQ(piped.exit_code, 0) << write_public_install_report(piped.report);
  EXPECT_EQ(piped.report.status, "verified") << write_public_install_report(piped.report);
  expect_committed();
}

// A resume binding that differs from the store is refused before the service is started.
TEST_F(InstallResumeRun, ABindingThatDiffersInOneByteIsRefusedBeforeTheServiceRuns) {
  const fs::path binding = quorvan() / "Installer-Gen2" / "public-resume.binding";
  std::string bytes = read_all(binding);
  ASSERT_FALSE(bytes.empty());
  bytes.back() = bytes.back() == ']' ? '}' : ']';
  {
    std::ofstream out(binding, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const auto run = test::run_program_output({recovery_program(), "--continue-install"});
  EXPECT_EQ(run.status, 20);
  EXPECT_NE(run.output.find("\"error\":\"Binding\""), std::string::npos) << run.output;
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok());
  EXPECT_EQ(reading.value().current.phase, m::JournalPhase::quiesce);
}

// The context of a continuation takes the trusted digest first: without one nothing is opened.
TEST_F(InstallResumeRun, AContinuationWithoutATrustedDigestOpensNothing) {
  auto context = open_continuation_context(quorvan() / "Gen2" / "InstallPayload", std::nullopt);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error(), m::MigrationError::Untrusted);
  m::trusted_digest_override() = candidate_;
  auto opened = open_continuation_context(quorvan() / "Gen2" / "InstallPayload", std::nullopt);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  EXPECT_TRUE(opened.value()->close().ok());
}

// The advance step completes only the release the running program trusts.
TEST(CommittedAdvance, CompletesOnlyTheTrustedRelease) {
  test::TemporaryMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                              {"--route-service", QUORVAN_RUNTIME_PIPE_SERVICE, "--demo-anchor",
                               QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                               QUORVAN_INSTALL_LAYOUT}),
            0);
  test::ManagerProcess daemon(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(daemon.ready());
  m::Digest32 candidate{};
  {
    auto store = m::open_protected_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    candidate = store.value().binding().candidate;
  }
  auto untrusted = advance_install_step(std::nullopt, false);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), m::MigrationError::Untrusted);
  m::Digest32 other = candidate;
  other[0] ^= 1;
  m::trusted_digest_override() = other;
  auto another = advance_install_step(std::nullopt, false);
  ASSERT_FALSE(another.ok());
  EXPECT_EQ(another.error(), m::MigrationError::Binding);
  // With its own release trusted the step goes on to the completion, whose client side this
  // machine root does not have deployed.
  m::trusted_digest_override() = candidate;
  auto own = advance_install_step(std::nullopt, false);
  m::trusted_digest_override().reset();
  ASSERT_FALSE(own.ok());
  EXPECT_NE(own.error(), m::MigrationError::Binding);
  EXPECT_NE(own.error(), m::MigrationError::Untrusted);
}

// The pipe install finds this release committed, and no earlier edition beside it, and verifies
// it in place.
TEST(CommittedAdvance, ThePipeInstallOfTheCommittedReleaseVerifiesItInPlace) {
  test::TemporaryMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  const fs::path payload = machine.root() / "payload";
  ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                              {"--route-service", QUORVAN_RUNTIME_PIPE_SERVICE, "--demo-anchor",
                               QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                               QUORVAN_INSTALL_LAYOUT, "--payload", payload.string()}),
            0);
  test::ManagerProcess daemon(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(daemon.ready());
  ASSERT_TRUE(quorvan::testing::lay_down_machine_identity(machine.root()));
  (void)quorvan::testing::lay_down_driver_store(machine.root());
  {
    // The data folder as an install leaves it, guarded as the product guards it.
    auto data = platform::open_object_no_follow(machine.root() / "ProgramData" / "Quorvan",
                                                0x20080, 7);
    ASSERT_TRUE(data.ok());
    auto policy = platform::new_configuration_directory_policy(false);
    ASSERT_TRUE(policy.ok());
    ASSERT_EQ(platform::set_file_security(data.value(), policy->descriptor), 0u);
  }
  m::trusted_digest_override() = platform::sha256(read_all(payload / "public-install.json"));
  const PublicCommandOutcome outcome = dispatch_public_command(
      std::vector<std::string>{"--install", payload.string(), "--authorization-pipe"});
  m::trusted_digest_override().reset();
  EXPECT_EQ(outcome.report.stage, "verify_existing") << write_public_install_report(outcome.report);
}

#endif  // QUORVAN_DEMO_ANCHOR_DIR

}  // namespace
}  // namespace quorvan::quorvan_enrollment
