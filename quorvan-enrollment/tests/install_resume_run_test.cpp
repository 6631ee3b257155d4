// The Install Resume service's run on an install the install plan bound: "--continue-install"
// starts the service, whose native continuation quiesces the machine, publishes the release and
// installs the driver package at the driver step, and the pair observations take the release's
// route service (the precommit fixture, answering a complete handoff of this boot) through the
// driver's verification, the components, the pair's verification, the preferences and the policy
// to committed, whose finish the route service's runtime completion answers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "api_types/pipe/pipe_frame.hpp"
#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/files/path_wait.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/security/system_random.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "quorvan_enrollment/installer/install_advance.hpp"
#include "quorvan_enrollment/enrollment/install_authorization.hpp"
#include "quorvan_enrollment/installed_backend.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "quorvan_enrollment/installer/install_plan.hpp"
#include "quorvan_enrollment/recovery/install_resume_service.hpp"
#include "quorvan_enrollment/recovery/native_continuation.hpp"
#include "quorvan_enrollment/installer/public_cli.hpp"
#include "quorvan_enrollment/installer/public_install_report.hpp"
#include "quorvan_migration/plan/guarded_steps.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/recovery/install_resume_codes.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/processes/crash_loop.hpp"
#include "testing/fixtures/fixture_enrollment.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/machine_identity.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_ca.hpp"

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
    // The laid-out install's enrollment request goes with its identity: it is sealed to that
    // installation, and a request of another installation stops every later staging.
    for (const fs::path& folder : {quorvan() / "Gen2", quorvan() / "Installer-Gen2",
                                   quorvan() / "Updates", quorvan() / "Enrollment"}) {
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

std::string read_generated(const char* name) {
  std::ifstream in(fs::path(QUORVAN_DEMO_ANCHOR_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The setup user at the install-authorization pipe: once the service serves it (the service
// makes it only after the route service has stopped), takes the challenge and answers it, echoed,
// with `credential`.
std::thread answer_install_authorization(std::string credential) {
  return std::thread([credential = std::move(credential)] {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    constexpr std::string_view prefix = "\\\\.\\pipe\\";
    auto socket = platform::object_socket_path(
        "pipe", kInstallAuthorizationPipe.substr(prefix.size()), false);
    if (!socket.ok()) return;
    auto pipe = platform::NamedPipeClient::open(kInstallAuthorizationPipe, 0xC0000000, deadline);
    // Not served yet: opened again once the name appears (a name there but not yet listened on
    // is tried again at once).
    while (!pipe.ok() && pipe.error() == platform::pipe_error::kFileNotFound &&
           platform::await_path_present(socket.value(), deadline)) {
      pipe = platform::NamedPipeClient::open(kInstallAuthorizationPipe, 0xC0000000, deadline);
    }
    if (!pipe.ok()) return;
    auto challenge = m::receive_pipe_frame_within_timeout(pipe.value(), 4096);
    if (!challenge.ok()) return;
    const std::string text =
        R"({"challenge":)" +
        std::string(challenge.value().begin(), challenge.value().end()) +
        R"(,"authorization":)" + credential + "}";
    const auto header = api_types::pipe_frame_header(static_cast<std::uint32_t>(text.size()));
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), text.begin(), text.end());
    (void)pipe.value().write_all(frame, std::chrono::steady_clock::now() + 10s);
  });
}

// The "--credentials" start of the committed install: the route service stopped, the setup
// user's credential taken over the pipe and enrolled with the installer's loopback backend under
// the generation that backend gives the account; a credential the backend refuses stops the
// service with the refusal's code and enrolls nothing.
TEST_F(InstallResumeRun, TheCredentialsStartEnrollsTheSetupUsersCredentialWithTheBackend) {
  const auto run = test::run_program_output({recovery_program(), "--continue-install"});
  ASSERT_EQ(run.status, 0) << run.output;
  expect_committed();

  platform::X25519Key key{};
  ASSERT_TRUE(platform::fill_system_random(key).ok());
  quorvan::testing::FixtureEnrollmentSettings settings;
  settings.installation_public_key = *platform::x25519_public_key(key);
  settings.generation = 7;
  quorvan::testing::FixtureBackend backend;
  auto service_ca = quorvan::testing::TestCertificateAuthority::from_pem(
      read_generated("gen2-service-ca.pem"), read_generated("gen2-service-ca.key"));
  quorvan::testing::FixtureEnrollment enrollment(backend, service_ca, settings);
  const fs::path setting = quorvan() / "Gen2" / std::string(kDemoBackendFolder);
  fs::create_directories(setting);
  std::ofstream(setting / std::string(kDemoBackendPortFile)) << backend.port();
  std::ofstream(setting / std::string(kDemoBackendRootsFile), std::ios::binary)
      << backend.ca_pem();
  for (std::string_view file : {kDemoBackendPortFile, kDemoBackendRootsFile}) {
    fs::permissions(setting / std::string(file), fs::perms::owner_read, fs::perm_options::replace);
  }
  fs::permissions(setting, fs::perms::owner_all, fs::perm_options::replace);

  const auto credential = [&](const std::string& bearer) {
    return R"({"schema":1,"account":")" + settings.account +
           R"(","installation_public_key":")" +
           base::base64_encode(settings.installation_public_key) +
           R"(","installation_private_key":")" + base::base64_encode(key) +
           R"(","bearer":")" + bearer + R"(","connect_assertion":"v1e1.e30.x"})";
  };
  auto scm = platform::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  const auto start = [&](const std::string& bearer) {
    auto answering = answer_install_authorization(credential(bearer));
    auto started = scm->start_service(m::kInstallResumeServiceName, {"--credentials"});
    EXPECT_TRUE(started.ok());
    auto stopped = scm->wait_for_state(m::kInstallResumeServiceName, platform::service::kStopped,
                                       std::chrono::seconds(300));
    answering.join();
    EXPECT_TRUE(stopped.ok());
    // The next start waits for this one's process to be gone: the manager answers the wait for
    // running with 1062 once it is, no restart coming.
    auto gone = scm->wait_for_state(m::kInstallResumeServiceName, platform::service::kRunning,
                                    std::chrono::seconds(30));
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(gone.ok() ? 0u : gone.error().code, platform::win32::kServiceNotActive);
    return stopped.ok() ? std::pair{stopped->status.win32_exit_code,
                                    stopped->status.service_specific_exit_code}
                        : std::pair{~0u, ~0u};
  };

  const auto refused = start("another-bearer");
  EXPECT_EQ(refused.first, 1066u);
  EXPECT_EQ(refused.second, m::kResumeAuthorizationRefused);
  EXPECT_EQ(enrollment.operations(), std::vector<std::string>{"registered-device"});
  EXPECT_FALSE(load_verified_identity_credential(installation_, service_ca.certificate_pem()).ok());

  const auto enrolled = start(settings.bearer);
  EXPECT_EQ(enrolled.first, 0u);
  EXPECT_EQ(enrolled.second, 0u);
  EXPECT_EQ(enrollment.operations(),
            (std::vector<std::string>{"registered-device", "registered-device",
                                      "authority-status", "installation", "begin", "finish",
                                      "status"}));
  auto identity = load_verified_identity_credential(installation_, service_ca.certificate_pem());
  ASSERT_TRUE(identity.ok()) << identity.error().debug();
  EXPECT_EQ(identity->issued.binding.generation, 7u);
  EXPECT_EQ(identity->issued.binding.account, settings.account);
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


// An install whose continuation is cut short by a failed write in one of its phases, each phase
// in turn, is carried on to committed by the recovery program's continuation.
struct CutShort {
  std::uint64_t write;  // the continuation's write that fails, one within the phase
  m::JournalPhase phase;
  const char* name;
};
void PrintTo(const CutShort& cut, std::ostream* out) { *out << cut.name << " at write " << cut.write; }

class InstallResumeCutShort : public InstallResumeRun,
                              public ::testing::WithParamInterface<CutShort> {};

TEST_P(InstallResumeCutShort, IsFinishedByTheContinuation) {
  m::trusted_digest_override() = candidate_;
  {
    quorvan::testing::ArmedFileFault fault({GetParam().write, platform::FileFaultEffect::fail});
    const PublicCommandOutcome cut = dispatch_public_command(std::vector<std::string>{
        "--resume-install", payload().string(), "--existing-credentials"});
    EXPECT_EQ(cut.exit_code, 20) << write_public_install_report(cut.report);
  }
  m::trusted_digest_override().reset();
  auto reading = m::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  // When the continuation's writes change, the write is picked again for its phase.
  ASSERT_EQ(reading.value().current.phase, GetParam().phase) << "write " << GetParam().write;
  const auto run = test::run_program_output({recovery_program(), "--continue-install"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"status\":\"verified\""), std::string::npos) << run.output;
  expect_committed();
}

INSTANTIATE_TEST_SUITE_P(
    EachPhase, InstallResumeCutShort,
    ::testing::Values(CutShort{40, m::JournalPhase::quiesce, "Quiesce"},
                      CutShort{60, m::JournalPhase::install_driver, "InstallDriver"},
                      CutShort{120, m::JournalPhase::verify_driver, "VerifyDriver"},
                      CutShort{200, m::JournalPhase::install_components, "InstallComponents"},
                      CutShort{280, m::JournalPhase::verify_pair, "VerifyPair"},
                      CutShort{300, m::JournalPhase::migrate_preferences, "MigratePreferences"},
                      CutShort{340, m::JournalPhase::reconcile_policy, "ReconcilePolicy"}),
    [](const ::testing::TestParamInfo<CutShort>& cut) { return std::string(cut.param.name); });

#endif  // QUORVAN_DEMO_ANCHOR_DIR

}  // namespace
}  // namespace quorvan::quorvan_enrollment
