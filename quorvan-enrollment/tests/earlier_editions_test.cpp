// Earlier editions end to end on a model machine holding the signed payload: one read-only
// snapshot of what they left, the preflight's replace class with its exit code, and the
// retirement that removes exactly what the plan approved.
//
// The fixture edition is the earlier test edition as its setup left it: its program folder with
// its program and its setup's uninstaller (program, data and message files, signed by the
// product) and its Uninstall entry. (Its route service is left out: the model's service records
// hold this machine's program paths, not the Windows path the edition registered.) The release's
// route service is the precommit fixture, which answers an install's pair observations as its
// script says, and its driver image the test service program, which the driver service runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/hex.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/security/tls_identity.hpp"
#include "platform/utf16.hpp"
#include "quorvan_enrollment/installer/earlier_entries.hpp"
#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_enrollment/installer/earlier_observation.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "quorvan_enrollment/enrollment/installer_enrollment.hpp"
#include "quorvan_enrollment/installer/public_cli.hpp"
#include "quorvan_enrollment/installer/public_operations.hpp"
#include "quorvan_migration/plan/earlier_scan_lists.hpp"
#include "support/registry_text.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/slot_pair.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/fixtures/fixture_enrollment.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/machine_identity.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

// The editions are laid with the demo build's anchor; a build without one has no such machine.
#ifdef QUORVAN_DEMO_ANCHOR_DIR

namespace fs = std::filesystem;
namespace reg = platform::registry;
namespace svc = platform::service;
using namespace std::chrono_literals;

constexpr std::string_view kKestrinId = "5B3A8E0D-2F7C-4D19-8E64-C0B7A2D5F318";
constexpr std::string_view kKestrinDir = "C:\\Program Files\\Quorvan Kestrin Test";
using test_support::registry_text;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

struct Ran {
  int exit_code = 0;
  std::string report;
};
std::optional<migration::JournalPhase> journal_phase() {
  auto reading = migration::read_install_store();
  return reading.ok() ? std::optional(reading->current.phase) : std::nullopt;
}

Ran dispatch(std::vector<std::string> arguments) {
  const PublicCommandOutcome outcome = dispatch_public_command(arguments);
  return {outcome.exit_code, write_public_install_report(outcome.report)};
}

class EarlierEditions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                                {"--route-service", QUORVAN_PRECOMMIT_ROUTE_SERVICE, "--demo-anchor",
                                 QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                                 QUORVAN_INSTALL_LAYOUT, "--payload", payload().string(),
                                 "--driver-program", QUORVAN_TEST_SERVICE, "--updater-program",
                                 QUORVAN_TEST_SERVICE}),
              0);
    for (const fs::path& folder :
         {quorvan() / "Gen2", quorvan() / "Installer-Gen2", quorvan() / "Updates"}) {
      fs::remove_all(folder);
    }
    ASSERT_TRUE(daemon_.ready());
    ASSERT_TRUE(quorvan::testing::lay_down_machine_identity(machine_.root()));
    (void)quorvan::testing::lay_down_driver_store(machine_.root());
    fs::create_directories(machine_.root() / "Windows" / "INF");
    fs::create_directories(machine_.root() / "Windows" / "System32");
    fs::create_directories(machine_.root() / "Program Files");
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine_.root()));
    migration::trusted_digest_override() =
        platform::sha256(read_all(payload() / "public-install.json"));
    migration::register_product_signer(
        platform::sha256(platform::read_pem_certificates(product_.leaf_pem())->front()));
  }
  void TearDown() override {
    migration::trusted_digest_override().reset();
    migration::register_product_signer({});
  }

  void value(std::string_view key, std::string_view name, std::string_view text) {
    ASSERT_TRUE(
        platform::set_registry_value(machine_.root(), key, name, reg::kRegSz, registry_text(text)).ok());
  }

  // The earlier test edition, installed in `location` by its setup.
  void lay_kestrin(std::string_view location = kKestrinDir) {
    const fs::path dir = folder();
    write(dir / "quorvan-kestrin-test.exe", "earlier program");
    const std::string uninstaller =
        "#!/bin/sh\necho \"$*\" > " + (machine_.root() / "uninstaller-ran").string() + "\n";
    write(dir / "unins000.exe", uninstaller, fs::perms(0755));
    write(dir / "unins000.exe.p7s", product_.sign_detached_timestamped(uninstaller));
    write(dir / "unins000.dat", "d");
    write(dir / "unins000.msg", "m");
    // The product's signer is among the configured publisher roots.
    std::ofstream(quorvan() / "publisher-roots.pem", std::ios::app) << product_.root_pem();
    const std::string key = earlier_uninstall_key(kKestrinId);
    value(key, "DisplayName", "Quorvan Kestrin Test");
    value(key, "Publisher", "Quorvan");
    value(key, "DisplayVersion", "0.3.0");
    value(key, "InstallLocation", location);
    value(key, "UninstallString", "\"" + std::string(location) + "\\unins000.exe\"");
  }

  fs::path payload() const { return machine_.root() / "payload"; }
  fs::path quorvan() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  // What the release's route service answers in its precommit runs.
  void script(std::string_view text) const {
    write(machine_.root() / "precommit-route-service.script", text);
  }
  // The request frames the precommit runs read: "lease" for the lease, else each length.
  std::vector<std::string> precommit_requests() const {
    std::ifstream in(machine_.root() / "precommit-route-service.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(lines.empty() ? std::string("lease") : line);
    }
    return lines;
  }
  void expect_refused(std::string_view text, std::string_view error,
                      migration::JournalPhase phase) const {
    script(text);
    const Ran install = dispatch({"--install", payload().string(), "--existing-credentials"});
    EXPECT_EQ(install.exit_code, 20) << install.report;
    EXPECT_NE(install.report.find("\"error\":\"" + std::string(error) + "\""), std::string::npos)
        << install.report;
    EXPECT_EQ(journal_phase(), phase) << install.report;
    // The report names the continuation's step that refused, not the plan's last stage.
    EXPECT_NE(install.report.find("\"stage\":\"" +
                                  std::string(migration::journal_phase_name(phase)) + "\""),
              std::string::npos)
        << install.report;
  }
  fs::path folder() const { return machine_.root() / "Program Files" / "Quorvan Kestrin Test"; }

  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  quorvan::testing::TestPublisher product_{"Quorvan"};
};

// The report of one operation run in this process.

TEST_F(EarlierEditions, ACleanMachineIsValidatedAndAnUnknownModeIsInvalid) {
  auto snapshot = observe_earlier_installation();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  EXPECT_TRUE(snapshot->install_folders.empty());
  EXPECT_TRUE(snapshot->uninstall_entries.empty());
  EXPECT_TRUE(snapshot->services.empty());
  EXPECT_TRUE(snapshot->recovery_tasks.empty());
  EXPECT_FALSE(snapshot->gen2_present);
  EXPECT_FALSE(snapshot->uninstall_key_present);
  EXPECT_EQ(snapshot->updates_folder, migration::UpdatesFolder::Absent);
  EXPECT_EQ(snapshot->program_files_root, "C:\\Program Files");

  const Ran validated = dispatch({"--preflight", payload().string(), "--package-only"});
  EXPECT_EQ(validated.exit_code, 0) << validated.report;
  EXPECT_EQ(validated.report,
            R"({"schema":1,"operation":"preflight","status":"validated","routing_ready":false,)"
            R"("native_mutation_performed":false,"failure":null,"phase":null,)"
            R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"]})"
            "\n");
  const Ran invalid = dispatch({"--preflight", payload().string(), "--foo"});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.report,
            R"({"schema":1,"operation":"preflight","status":"invalid","routing_ready":false,)"
            R"("native_mutation_performed":false,"failure":null,"phase":null,)"
            R"("dependencies":["approved_final_production_trust_roles_and_exact_signed_package"],)"
            R"("error":"Authorization","stage":"preflight"})"
            "\n");
  // Nothing there to retire, and no installation of the current edition either.
  const Ran nothing = dispatch({"--retire-earlier", payload().string(), "--package-only"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.report;
  EXPECT_NE(nothing.report.find(R"("status":"nothing_to_replace")"), std::string::npos);
}

TEST_F(EarlierEditions, AnEarlierEditionInItsDefaultFolderIsReplaceableElsewhereItIsPresent) {
  lay_kestrin();
  auto snapshot = observe_earlier_installation();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  ASSERT_EQ(snapshot->install_folders.size(), 1u);
  EXPECT_TRUE(snapshot->install_folders[0].trusted);
  ASSERT_EQ(snapshot->uninstall_entries.size(), 1u);
  const auto verdict = migration::classify_earlier_installation(snapshot.value());
  ASSERT_TRUE(std::holds_alternative<migration::RetirementPlan>(verdict))
      << (std::holds_alternative<migration::Refusal>(verdict)
              ? std::get<migration::Refusal>(verdict).reason
              : "nothing earlier");
  const Ran replaceable = dispatch({"--preflight", payload().string(), "--package-only"});
  EXPECT_EQ(replaceable.exit_code, 22) << replaceable.report;
  EXPECT_NE(replaceable.report.find(R"("status":"earlier_installation_replaceable",)"
                                    R"("routing_ready":false,"native_mutation_performed":false,)"
                                    R"("failure":"earlier_quorvan_installation_replaceable")"),
            std::string::npos)
      << replaceable.report;

  value(earlier_uninstall_key(kKestrinId), "InstallLocation", "D:\\Games\\Quorvan Kestrin Test");
  const Ran present = dispatch({"--preflight", payload().string(), "--package-only"});
  EXPECT_EQ(present.exit_code, 21) << present.report;
  EXPECT_NE(present.report.find(R"("failure":"earlier_quorvan_installation_present")"),
            std::string::npos);
  const Ran kept = dispatch({"--retire-earlier", payload().string(), "--package-only"});
  EXPECT_EQ(kept.exit_code, 21) << kept.report;
  EXPECT_TRUE(fs::exists(folder()));
}

TEST_F(EarlierEditions, RetirementRemovesWhatThePlanApprovedAndRunsTheUninstaller) {
  lay_kestrin();
  const Ran retired = dispatch({"--retire-earlier", payload().string(), "--package-only"});
  EXPECT_EQ(retired.exit_code, 0) << retired.report;
  EXPECT_NE(retired.report.find(R"("status":"earlier_installation_replaced",)"
                                R"("routing_ready":false,"native_mutation_performed":true,)"),
            std::string::npos)
      << retired.report;
  EXPECT_EQ(read_all(machine_.root() / "uninstaller-ran"),
            "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n");
  EXPECT_FALSE(fs::exists(folder()));
  auto entry = read_uninstall_entry(kKestrinId, true);
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(entry.value());
  const Ran again = dispatch({"--preflight", payload().string(), "--package-only"});
  EXPECT_EQ(again.exit_code, 0) << again.report;
}

// The plan is proved twice before anything changes: the earlier edition's route service, told
// to stop, registers one more earlier service as it goes, so the plan of the second snapshot is
// not the first one's. The retirement is refused there: nothing disabled, run or removed.
TEST_F(EarlierEditions, APlanThatChangesBetweenItsTwoProofsIsRefusedBeforeAnyChange) {
  lay_kestrin();
  const fs::path program = folder() / "quorvan-kestrin-test.exe";
  fs::copy_file(QUORVAN_TEST_SERVICE, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms(0755));
  auto scm = platform::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  platform::ServiceConfig route;
  route.binary_path = std::string(kKestrinDir) + "\\quorvan-kestrin-test.exe";
  ASSERT_TRUE(scm->create_service("QuorvanKestrinTestRoute", route).ok());
  ASSERT_TRUE(scm->start_service("QuorvanKestrinTestRoute", {}).ok());
  ASSERT_TRUE(scm->wait_for_state("QuorvanKestrinTestRoute", svc::kRunning, 30s).ok());
  write(machine_.root() / "test-service.QuorvanKestrinTestRoute.on-stop",
        "QuorvanCorwenPreviewRoute");

  const Ran refused = dispatch({"--retire-earlier", payload().string(), "--package-only"});
  EXPECT_EQ(refused.exit_code, 1) << refused.report;
  EXPECT_NE(refused.report.find(R"("failure":"earlier_replacement_refused_after_service_stop")"),
            std::string::npos)
      << refused.report;
  EXPECT_NE(refused.report.find(R"("error":"Binding")"), std::string::npos) << refused.report;
  // The machine changed only by the stop and what came with it.
  auto stopped = scm->query_service_config("QuorvanKestrinTestRoute");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->start_type, route.start_type);
  EXPECT_TRUE(scm->query_service_config("QuorvanCorwenPreviewRoute").ok());
  EXPECT_FALSE(fs::exists(machine_.root() / "uninstaller-ran"));
  EXPECT_TRUE(fs::exists(folder() / "unins000.exe"));
  auto entry = read_uninstall_entry(kKestrinId, true);
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE(entry.value());
}

TEST_F(EarlierEditions, ARunningEarlierProgramStopsTheRetirementBeforeAnyChange) {
  lay_kestrin();
  const fs::path program = folder() / "quorvan.exe";
  fs::copy_file("/bin/sleep", program);
  std::optional<Ran> busy;
  {
    // Started by the time its spawn returns; killed when the object goes.
    quorvan::testing::SpawnedProgram running({program.string(), "30"});
    ASSERT_GT(running.pid(), 0);
    busy = dispatch({"--retire-earlier", payload().string(), "--package-only"});
  }
  EXPECT_EQ(busy->exit_code, 23) << busy->report;
  EXPECT_NE(busy->report.find(R"("status":"earlier_installation_running",)"
                             R"("routing_ready":false,"native_mutation_performed":null,)"
                             R"("failure":"earlier_quorvan_open")"),
            std::string::npos)
      << busy->report;
  EXPECT_TRUE(fs::exists(folder() / "unins000.exe"));
  EXPECT_FALSE(fs::exists(machine_.root() / "uninstaller-ran"));
}

// The installer's own continuation runs in this process: the plan binds the store, the quiesce
// step moves the journal on, the driver step publishes the release and installs the driver
// package, and the pair observations take the route service's precommit run, whose driver record
// carries this boot and a complete handoff, through the driver's verification, the components,
// the pair's verification, the preferences and the policy to committed; the committed finish
// starts the installed route service, whose runtime completion answers this boot's record.
TEST_F(EarlierEditions, AnInstallWithCredentialsRunsTheContinuationToCommitted) {
  script("sample complete\noutstanding 0\n");
  ::testing::internal::CaptureStderr();
  const Ran install = dispatch({"--install", payload().string(), "--existing-credentials"});
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(install.exit_code, 0) << install.report;
  // The committed finish starts the installed updater.
  EXPECT_EQ(diagnostics.find("updater_start_failed"), std::string::npos) << diagnostics;
  EXPECT_NE(install.report.find(R"("status":"verified")"), std::string::npos) << install.report;
  EXPECT_NE(install.report.find(R"("phase":"committed")"), std::string::npos) << install.report;
  EXPECT_EQ(journal_phase(), migration::JournalPhase::committed) << install.report;
  auto reading = migration::read_install_store();
  ASSERT_TRUE(reading.ok()) << reading.error().debug();
  EXPECT_EQ(reading->current.candidate,
            platform::sha256(read_all(payload() / "public-install.json")));
  EXPECT_TRUE(fs::exists(quorvan() / "Gen2" / "public-components.ready"));
  EXPECT_TRUE(fs::exists(quorvan() / "Installer-Gen2" / "public-driver.outcome"));
  EXPECT_TRUE(fs::exists(quorvan() / "Installer-Gen2" / "public-verifier.intent"));
  // The Gen2 tree lets the route and recovery services read it, and the route service write the
  // approved configuration.
  for (const fs::path& folder : {quorvan() / "Gen2", quorvan() / "Gen2" / "Boundary",
                                 quorvan() / "Gen2" / "Configuration",
                                 quorvan() / "Gen2" / "InstallPayload"}) {
    auto handle = platform::open_object_no_follow(folder, 0x20080, 7);
    ASSERT_TRUE(handle.ok()) << folder;
    EXPECT_TRUE(platform::verify_configuration_directory_acl(handle.value(), false).ok()) << folder;
  }
  EXPECT_TRUE(platform::open_gen2_configuration_directory().ok());
  // One precommit run for the whole continuation: the lease, its first sample, one sample for
  // each of the two pair observations and two for the policy's, then the end request at the
  // close.
  EXPECT_EQ(precommit_requests(),
            (std::vector<std::string>{"lease", "4", "4", "4", "4", "4", "4"}))
      << install.report;
  // Committed, the machine is no longer fresh: a second install changes nothing.
  const Ran again = dispatch({"--install", payload().string(), "--existing-credentials"});
  EXPECT_EQ(again.exit_code, 20) << again.report;
  EXPECT_EQ(journal_phase(), migration::JournalPhase::committed) << again.report;
}

// The driver's verification refuses a precommit run whose driver record carries another boot
// than the boot witness's (Binding); the journal stays in the driver's verification.
TEST_F(EarlierEditions, ADriverRecordOfAnotherBootStopsTheDriversVerification) {
  expect_refused("sample complete\nboot 0102030405060708090a0b0c0d0e0f10\n", "Binding",
                 migration::JournalPhase::verify_driver);
}

// A signed-in account's credential record, as the installer reads it.
InstallAuthorization account_credential() {
  platform::X25519Key key{};
  key.fill(0x21);
  auto public_key = platform::x25519_public_key(key);
  EXPECT_TRUE(public_key.ok());
  std::string text = R"({"schema":1,"account":"acct_0123456789abcdef0123456789abcdef",)"
                     R"("installation_public_key":")" +
                     base::base64_encode(public_key.value()) +
                     R"(","installation_private_key":")" + base::base64_encode(key) +
                     R"(","bearer":"fixture-bearer","connect_assertion":"v1e1.e30.x"})";
  auto checked = check_wire_credentials(std::move(text));
  EXPECT_TRUE(checked.ok()) << checked.error().debug();
  return std::move(checked).value();
}

// The first journal record of a fresh install of `candidate` in this boot.
base::Result<migration::Journal, MigrationError> fresh_genesis(
    const migration::Digest32& candidate) {
  auto witness = migration::ensure_boot_witness(true);
  if (!witness.ok()) return base::fail(witness.error());
  migration::Journal genesis;
  genesis.schema = 1;
  genesis.transaction[0] = 1;
  genesis.sequence = 1;
  genesis.boot = migration::boot_identity_bytes(witness.value().identity());
  genesis.phase = migration::JournalPhase::quiesce;
  genesis.origin = migration::JournalOrigin::fresh;
  genesis.candidate = candidate;
  return genesis;
}

// The enrollment backend on 127.0.0.1, issuing from the payload's service CA, for the account
// the credential record names.
struct PayloadBackend {
  quorvan::testing::FixtureBackend backend;
  quorvan::testing::TestCertificateAuthority service_ca =
      quorvan::testing::TestCertificateAuthority::from_pem(
          read_all(fs::path(QUORVAN_DEMO_ANCHOR_DIR) / "gen2-service-ca.pem"),
          read_all(fs::path(QUORVAN_DEMO_ANCHOR_DIR) / "gen2-service-ca.key"));
  quorvan::testing::FixtureEnrollment enrollment;
  explicit PayloadBackend(const InstallAuthorization& credential, std::uint64_t generation)
      : enrollment(backend, service_ca, settings_for(credential, generation)) {}
  EnrollmentApi api() const { return {{"127.0.0.1", backend.port(), backend.ca_pem()}}; }
  static quorvan::testing::FixtureEnrollmentSettings settings_for(
      const InstallAuthorization& credential, std::uint64_t generation) {
    quorvan::testing::FixtureEnrollmentSettings settings;
    settings.installation_public_key = *platform::x25519_public_key(credential.private_key());
    settings.generation = generation;
    return settings;
  }
};

// Only an install in its driver or components step takes a credential: one stopped in the
// driver's verification is refused and left where it stands. Its store and payload pass the
// step's own checks; the enrollment then refuses a credential write in that phase before any
// request reaches the backend.
TEST_F(EarlierEditions, AnEnrollmentOfAnInstallPastItsDriverStepIsRefused) {
  expect_refused("sample complete\nboot 0102030405060708090a0b0c0d0e0f10\n", "Binding",
                 migration::JournalPhase::verify_driver);
  auto before = migration::read_install_store();
  ASSERT_TRUE(before.ok()) << before.error().debug();
  auto refused = enroll_installation(payload(), account_credential());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  auto after = migration::read_install_store();
  ASSERT_TRUE(after.ok()) << after.error().debug();
  EXPECT_EQ(after->current, before->current);

  auto store = migration::open_install_store();
  ASSERT_TRUE(store.ok()) << store.error().debug();
  const InstallAuthorization credential = account_credential();
  auto record = migration::parse_credential_wire_reply(credential.text());
  ASSERT_TRUE(record.ok());
  PayloadBackend server(credential, 3);
  auto reached = enroll_installation_from_payload(store.value(), payload(), record.value(),
                                                  credential.private_key(), server.api());
  ASSERT_FALSE(reached.ok());
  EXPECT_EQ(reached.error(), MigrationError::Binding);
  EXPECT_TRUE(server.enrollment.operations().empty());
  {
    // A store in use is refused though its candidate is the payload's: the busy check comes
    // first.
    auto use = store.value().cell().take_guard();
    ASSERT_TRUE(use.ok()) << use.error().debug();
    auto busy = enroll_installation_from_payload(store.value(), payload(), record.value(),
                                                 credential.private_key(), server.api());
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().variant(), MigrationError::Variant::Persistence);
  }
  // A payload other than the build's is the payload's own refusal.
  migration::trusted_digest_override() = migration::Digest32{1};
  auto untrusted = enroll_installation_from_payload(store.value(), payload(), record.value(),
                                                    credential.private_key(), server.api());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), MigrationError::Untrusted);
}

// An install in its driver step enrolls the credential record's installation with the
// payload's trust: the identity chains to the payload's service CA and is bound to this store's
// installation and to the account's generation as the backend gives it.
TEST_F(EarlierEditions, TheEnrollmentFromThePayloadEnrollsAnInstallInItsDriverStep) {
  auto made = fresh_genesis(platform::sha256(read_all(payload() / "public-install.json")));
  ASSERT_TRUE(made.ok()) << made.error().debug();
  const migration::Journal genesis = made.value();
  migration::Id16 installation{};
  installation[0] = 7;
  {
    auto store = migration::bootstrap_install_store(installation, genesis);
    ASSERT_TRUE(store.ok()) << store.error().debug();
    auto driver = migration::next_journal_record(genesis, migration::JournalPhase::install_driver);
    ASSERT_TRUE(driver.ok());
    auto body = migration::encode_journal_entry(driver.value());
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(migration::append_store_journal(store.value().slots(), 1, body.value()).ok());
  }
  auto store = migration::open_install_store();
  ASSERT_TRUE(store.ok()) << store.error().debug();
  ASSERT_EQ(migration::current_journal(store.value()).phase,
            migration::JournalPhase::install_driver);
  // What the machine root's own enrollment left is not this installation's.
  fs::remove_all(quorvan() / "Enrollment");
  auto credentials = credentials_path();
  ASSERT_TRUE(credentials.ok());
  fs::create_directories(credentials.value().parent_path());

  const InstallAuthorization credential = account_credential();
  auto record = migration::parse_credential_wire_reply(credential.text());
  ASSERT_TRUE(record.ok());
  PayloadBackend server(credential, 3);
  auto plan = enroll_installation_from_payload(store.value(), payload(), record.value(),
                                               credential.private_key(), server.api());
  ASSERT_TRUE(plan.ok()) << plan.error().debug();
  EXPECT_EQ(server.enrollment.identities_issued(), 1u);
  EXPECT_EQ(server.enrollment.operations(),
            (std::vector<std::string>{"registered-device", "authority-status", "installation",
                                      "begin", "finish", "status"}));
  auto identity = load_verified_identity_credential(
      installation, read_all(fs::path(QUORVAN_DEMO_ANCHOR_DIR) / "gen2-service-ca.pem"));
  ASSERT_TRUE(identity.ok()) << identity.error().debug();
  EXPECT_EQ(identity->issued.binding.generation, 3u);
  EXPECT_EQ(identity->issued.binding.installation, installation);
  EXPECT_EQ(identity->issued.binding.account, "acct_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(plan->leaf_sha256, identity->issued.leaf_sha256);
}

// A payload that is not the candidate the store is working on is refused before anything would
// reach the backend.
TEST_F(EarlierEditions, TheEnrollmentFromThePayloadTakesOnlyTheStoresCandidate) {
  migration::Digest32 another_build{};
  another_build[0] = 0x5A;
  auto made = fresh_genesis(another_build);
  ASSERT_TRUE(made.ok()) << made.error().debug();
  const migration::Journal genesis = made.value();
  migration::Id16 installation{};
  installation[0] = 7;
  auto store = migration::bootstrap_install_store(installation, genesis);
  ASSERT_TRUE(store.ok()) << store.error().debug();
  const InstallAuthorization credential = account_credential();
  auto record = migration::parse_credential_wire_reply(credential.text());
  ASSERT_TRUE(record.ok());
  auto other = enroll_installation_from_payload(store.value(), payload(), record.value(),
                                                credential.private_key());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), MigrationError::Binding);
}

// With an earlier edition present either install stops in its preflight and changes nothing.
TEST_F(EarlierEditions, AnInstallBesideAnEarlierEditionChangesNothing) {
  lay_kestrin();
  for (const char* mode : {"--existing-credentials", "--authorization-pipe"}) {
    SCOPED_TRACE(mode);
    const Ran install = dispatch({"--install", payload().string(), mode});
    EXPECT_EQ(install.exit_code, 20) << install.report;
    EXPECT_NE(install.report.find(R"("native_mutation_performed":false,)"
                                  R"("failure":"installation_evidence_refused")"),
              std::string::npos)
        << install.report;
    EXPECT_NE(install.report.find(R"("error":"UnsupportedOrigin","stage":"preflight")"),
              std::string::npos)
        << install.report;
    EXPECT_FALSE(fs::exists(quorvan() / "Installer-Gen2"));
    EXPECT_FALSE(fs::exists(quorvan() / "Gen2"));
  }
}

#endif  // QUORVAN_DEMO_ANCHOR_DIR

}  // namespace
}  // namespace quorvan::quorvan_enrollment
