// The give-up of an installation on a machine root: the store's files deleted in their order
// with the abandon intent last, a deployed installation removed with its credentials and
// enrollment moved aside, a torn install given up in place, and a name nobody knows left alone.
#include "quorvan_enrollment/installer/installation_abandon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>

#include "platform/files/file_disposition.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/store/leftover_entries.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_teardown.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/machine_identity.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace m = migration;
using Kind = PublicRetirementOutcome::Kind;
using m::Digest32;

// Lists one level only: a subfolder counts as a single name and its contents are not seen. A
// missing folder gives the same empty set as an empty one, so a test that cares about the
// difference must also check that the folder exists.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// Lays down a one-byte file and any missing parent folders; an existing file is cut back to that
// byte. The stream is a temporary, so the file is written and closed before its descriptor is set
// below.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  // The store's files, and those the deployment writes under ProgramData, carry the descriptors
  // their writers give them; the enrollment and renewal folders' as their own writer leaves them.
  const std::string parent = file.parent_path().filename().string();
  // The choice rests on the name of the direct parent alone. Gen2/Boundary/extra.dll is described
  // as the product's although no deployment writes it, while Gen2/Credentials/credential.bin is
  // not.
  if (parent == m::kStoreFolder || parent == "Updates" || parent == "Gen2" ||
      parent == "InstallPayload" || parent == "Boundary" || parent == "Configuration") {
    ASSERT_TRUE(quorvan::testing::describe_as_product(file)) << file;
  }
}

// Only the first is a lease name: 31 zeros and a 7 make 32 lower-case hex digits. The second is
// one digit short and the third ends in an upper-case A, so the teardown must leave both where
// they are.
const std::string kLease = "public-precommit-" + std::string(31, '0') + "7.lease";
const std::string kShortLease = "public-precommit-" + std::string(31, '0') + ".lease";
const std::string kUpperLease = "public-precommit-" + std::string(31, '0') + "A.lease";

// Each test gets its own machine root with a running service manager, a machine identity and an
// empty store folder. Tests then add a whole deployment, or just the few files their case needs,
// and compare folder listings before and after the give-up.
class InstallationAbandon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so without root these tests report as skipped, not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    ASSERT_TRUE(daemon_.ready());
    ASSERT_TRUE(testing::lay_down_machine_identity(machine_.root()));
    (void)testing::lay_down_driver_store(machine_.root());
    ASSERT_TRUE(m::open_or_create_store_directory().ok());
    // The failure detail is read without naming a call, so one left by an earlier test could be
    // taken for this test's own.
    m::set_current_failure_detail({});
  }

  fs::path product() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  fs::path store() const { return product() / "Installer-Gen2"; }
  fs::path gen2() const { return product() / "Gen2"; }

  // Every file the deployment writes, with the store of a removed installation.
  void lay_down_deployment() const {
    auto programs = program_files_install_dir();
    ASSERT_TRUE(programs.ok());
    // Comes before the first touch, whose create_directories could otherwise make this folder with
    // plain default access.
    ASSERT_TRUE(open_protected_program_files_dir(true).ok());
    for (const char* name :
         {"Quorvan.exe", "QuorvanClient.exe", "QuorvanUpdate.exe", "QuorvanUninstall.exe"}) {
      touch(*programs / name);
      // Users may run what the install folder holds.
      fs::permissions(*programs / name, fs::perms(0755), fs::perm_options::replace);
    }
    for (const char* name :
         {"gen2-boundary.json", "gen2-client-version", "public-deployment.ready",
          "public-deployment.anchor", "state.json", "gen2-client-transaction.json"}) {
      touch(product() / "Updates" / name);
    }
    for (const char* name :
         {"QuorvanGen2RouteService.exe", "QuorvanRecovery.exe", "QuorvanWfpV1Gen2.sys",
          "QuorvanWfpV1Gen2.inf", "QuorvanWfpV1Gen2.cat", "gen2-service-ca.pem", "gen2-permit.pub",
          "approved-configuration.json", "gen2-boundary.json", "Quorvan.exe", "QuorvanClient.exe",
          "QuorvanUpdate.exe", "QuorvanUninstall.exe", "public-install.json"}) {
      touch(gen2() / "InstallPayload" / name);
    }
    for (const char* name : {"QuorvanGen2RouteService.exe", "QuorvanRecovery.exe",
                             "QuorvanWfpV1Gen2.sys", "QuorvanWfpV1Gen2.inf", "QuorvanWfpV1Gen2.cat",
                             "gen2-service-ca.pem", "gen2-permit.pub"}) {
      touch(gen2() / "Boundary" / name);
    }
    for (const char* name : {"configuration-data-0", "configuration-data-1",
                             "configuration-selector-0", "configuration-selector-1"}) {
      touch(gen2() / "Configuration" / name);
    }
    // Neither touch nor describe_product_folders gives the credentials, enrollment and renewal
    // folders the product's descriptor.
    touch(gen2() / "Credentials" / "credential.bin");
    for (const char* name :
         {"public-components.ready", "public-components.anchor", "public-install.json"}) {
      touch(gen2() / name);
    }
    touch(product() / "Enrollment" / "key");
    touch(product() / ("Renewal-" + std::string(64, 'a')) / "request");
    // The names come from the teardown's own list, so a name added there is laid down here too.
    // The lease and the abandon intent are added separately.
    for (std::string_view name : m::kStoreTeardownOrder) touch(store() / std::string(name));
    touch(store() / kLease);
    touch(store() / "public-abandon.intent");
    // Must come last: it describes only folders that exist, and the touches above are what create
    // them.
    describe_product_folders();
  }

  // The folders the deployment makes, those laid down, carry the descriptors it gives them.
  void describe_product_folders() const {
    for (const fs::path& folder : {product() / "Updates", gen2(), gen2() / "InstallPayload",
                                   gen2() / "Boundary", gen2() / "Configuration"}) {
      // A torn install has no Updates, Boundary or Configuration folder, so missing ones are
      // passed over.
      if (fs::exists(folder)) {
        ASSERT_TRUE(quorvan::testing::describe_as_product(folder)) << folder;
      }
    }
  }

  // The Install Resume service as the install registers it.
  static platform::ServiceConfig install_resume_registration() {
    // One test registers this as it stands and another changes just the arguments, so that single
    // field decides whether the service counts as the product's. The path is checked with EXPECT
    // because a fatal ASSERT cannot be used in a function that returns a value.
    platform::ServiceConfig resume;
    auto boundary = m::gen2_boundary_dir();
    EXPECT_TRUE(boundary.ok());
    if (boundary.ok()) resume.binary_path = (boundary.value() / "QuorvanRecovery.exe").string();
    resume.arguments = {"--install-resume-service"};
    resume.start_type = platform::service::kAutoStart;
    // Owned by SYSTEM, with inherited entries shut out: SYSTEM and Administrators get full access,
    // and Users may only query the configuration and the status.
    resume.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    return resume;
  }

  test::TemporaryMachine machine_;
  // Declared after machine_, whose root it is started with, so it is also destroyed first, while
  // that root still exists.
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
};

// Two runs of the teardown: the first is stopped half way to show the order, the second finishes
// from what the first left.
TEST_F(InstallationAbandon, TheStoreTeardownKeepsItsOrderAndLeavesTheIntentLast) {
  for (std::string_view name : m::kStoreTeardownOrder) touch(store() / std::string(name));
  for (const std::string& lease : {kLease, kShortLease, kUpperLease}) touch(store() / lease);
  touch(store() / "public-abandon.intent");
  // A link in place of the boot origin stops the teardown there.
  fs::remove(store() / "public-boot.origin");
  fs::create_symlink(store() / "slot0.log", store() / "public-boot.origin");
  auto stopped = m::remove_install_store_files();
  ASSERT_FALSE(stopped.ok());
  // What the order puts before the boot origin is gone. The link itself, the three fixed names
  // after it, the leases and the intent remain, so leases are reached later than the boot origin.
  EXPECT_EQ(names(store()),
            (std::set<std::string>{"public-boot.origin", "public-resume.binding",
                                   "public-resume.intent", "public-install.reservation", kLease,
                                   kShortLease, kUpperLease, "public-abandon.intent"}));

  fs::remove(store() / "public-boot.origin");
  // By now the boot origin and all the names before it are missing, and the run still succeeds: an
  // absent file does not stop the teardown, which is what lets a broken-off run be repeated.
  auto finished = m::remove_install_store_files();
  ASSERT_TRUE(finished.ok()) << finished.error().debug();
  // Only names that are not lease names stay.
  EXPECT_EQ(names(store()), (std::set<std::string>{kShortLease, kUpperLease}));
}

TEST_F(InstallationAbandon, ARemovedInstallationEndsInACleanMachine) {
  lay_down_deployment();
  // Near misses of the renewal folder name, one with a lower-case first letter and one with 63
  // characters instead of 64 after the dash. Neither may be moved aside with the real one.
  const std::string lower_renewal = "renewal-" + std::string(64, 'a');
  const std::string short_renewal = "Renewal-" + std::string(63, 'a');
  fs::create_directories(product() / lower_renewal);
  fs::create_directories(product() / short_renewal);

  const PublicRetirementOutcome outcome = remove_deployed_installation();
  ASSERT_EQ(outcome.kind, Kind::done)
      << (outcome.error ? outcome.error->debug() : "") << " " << m::current_failure_detail();
  EXPECT_EQ(outcome.result, m::RetirementResult::replaced);
  auto programs = program_files_install_dir();
  ASSERT_TRUE(programs.ok());
  EXPECT_FALSE(fs::exists(*programs));
  EXPECT_FALSE(fs::exists(gen2()));
  // The Updates folder is emptied but kept, as the listing of the product folder below shows.
  EXPECT_EQ(names(product() / "Updates"), std::set<std::string>{});
  EXPECT_EQ(names(product()),
            (std::set<std::string>{"Installer-Gen2", "Updates", lower_renewal, short_renewal}));
  // No teardown name, lease or intent is left: the store holds the evidence folder and what was
  // moved aside. The renewal folder laid down with 64 characters is here, while the two near
  // misses stayed in the product folder.
  EXPECT_EQ(names(store()),
            (std::set<std::string>{"PublicInstallEvidence", "superseded-client-receipt-0",
                                   "superseded-client-state-0", "superseded-credentials-0",
                                   "superseded-enrollment-0", "superseded-renewal-0"}));
  // The credentials folder was moved with its contents, not emptied.
  EXPECT_TRUE(fs::exists(store() / "superseded-credentials-0" / "credential.bin"));
  // Passes although the two near-miss renewal folders are still there.
  EXPECT_TRUE(m::verify_no_leftover_entries(false).ok());

  // Nothing is left to do for a second run.
  const PublicRetirementOutcome again = remove_deployed_installation();
  EXPECT_EQ(again.kind, Kind::done) << (again.error ? again.error->debug() : "");
}

// Both cases must be refused before anything in Gen2 changes, whether the folder's access or the
// kind of one entry is wrong.
TEST_F(InstallationAbandon, AFolderOutsideItsPolicyOrALinkedCredentialsFolderStopsTheRemoval) {
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"Gen2 others may write",
       [this] {
         // Full access for SYSTEM and Administrators as usual, plus 0x120116 for Users, which is
         // the generic write mask for files. This one extra entry is what must make the folder
         // unacceptable.
         auto users = platform::object_security_from_sddl(
             "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120116;;;BU)", 1);
         ASSERT_TRUE(users.ok());
         auto handle = platform::open_object_no_follow(gen2(), 0x20000 | 0x40000 | 0x80000, 7);
         ASSERT_TRUE(handle.ok());
         ASSERT_EQ(platform::set_file_security(*handle, *users), 0u);
       }},
      {"Credentials a link to a folder elsewhere",
       [this] {
         // The real folder is moved out and linked back, so credential.bin can still be reached
         // under its old path. A removal that followed the link would act on files outside Gen2.
         fs::rename(gen2() / "Credentials", product() / "Elsewhere");
         fs::create_directory_symlink(product() / "Elsewhere", gen2() / "Credentials");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case before. remove_all deletes a link without following it, so the Elsewhere
    // folder has to be removed by its own path.
    fs::remove_all(gen2());
    fs::remove_all(product() / "Elsewhere");
    lay_down_deployment();
    // Spoiling comes after the laying down, which would otherwise put the product's descriptor
    // back on Gen2.
    c.spoil();
    const PublicRetirementOutcome outcome = remove_deployed_installation();
    ASSERT_EQ(outcome.kind, Kind::incomplete);
    EXPECT_EQ(outcome.error, MigrationError::Untrusted);
    // Nothing of Gen2 was moved or followed: the credentials are where they were.
    EXPECT_TRUE(fs::exists(gen2() / "Credentials" / "credential.bin"));
    EXPECT_TRUE(fs::exists(gen2() / "public-components.anchor"));
    // For the linked case the checks above resolve through the link, so they show that the target
    // folder kept its file; this one shows that nothing was moved into the store.
    EXPECT_FALSE(fs::exists(store() / "superseded-credentials-0"));
  }
}

// The store teardown by itself passes over names it does not know, as the two false leases showed.
// The whole removal is stricter and must end incomplete because of one.
TEST_F(InstallationAbandon, ANameNobodyKnowsIsLeftInPlaceAndRefused) {
  lay_down_deployment();
  touch(store() / "stray");
  const PublicRetirementOutcome outcome = remove_deployed_installation();
  ASSERT_EQ(outcome.kind, Kind::incomplete);
  EXPECT_EQ(outcome.error, MigrationError::Untrusted);
  // Untrusted has other causes too, such as a folder outside its policy; the detail ties this
  // refusal to the unknown name.
  EXPECT_EQ(m::current_failure_detail(), m::kLeftoverNameUnrecognised);
  EXPECT_TRUE(fs::exists(store() / "stray"));
}

TEST_F(InstallationAbandon, AProgramStillInUseLeavesTheInstallationRunning) {
  lay_down_deployment();
  auto programs = program_files_install_dir();
  ASSERT_TRUE(programs.ok());
  {
    // A running program holds a range of its own file.
    platform::FileHandle held(
        ::open((*programs / "QuorvanClient.exe").c_str(), O_RDWR | O_CLOEXEC));
    // touch wrote a single byte, so this range covers the whole file.
    ASSERT_TRUE(platform::lock_file_range(held, 0, 1).ok());
    // A program in use gives its own kind, not incomplete. One file each from the program folder,
    // the Boundary folder and the store is then checked, since the refusal must come before any
    // deletion.
    EXPECT_EQ(remove_deployed_installation().kind, Kind::running);
    EXPECT_TRUE(fs::exists(*programs / "QuorvanClient.exe"));
    EXPECT_TRUE(fs::exists(gen2() / "Boundary" / "QuorvanRecovery.exe"));
    EXPECT_TRUE(fs::exists(store() / "storage.ready"));
  }
}

TEST_F(InstallationAbandon, AnUnknownFileKeepsItsFolderAndTheIntent) {
  lay_down_deployment();
  // With one known file taken out and an unknown one put in, the folder still holds seven files,
  // so a count alone would not notice the change.
  fs::remove(gen2() / "Boundary" / "gen2-permit.pub");
  // An extra file keeps the Boundary folder from going.
  touch(gen2() / "Boundary" / "extra.dll");
  const PublicRetirementOutcome outcome = remove_deployed_installation();
  ASSERT_EQ(outcome.kind, Kind::incomplete);
  EXPECT_EQ(outcome.error, MigrationError::plain(MigrationError::Variant::PendingOperation));
  EXPECT_TRUE(fs::exists(gen2() / "Boundary" / "extra.dll"));
  // The intent is the last store file to go, so its presence shows that the give-up is still open.
  EXPECT_TRUE(fs::exists(store() / "public-abandon.intent"));
}

// The store is marked ready and holds no abandon intent, reservation or lease, so nothing in it
// backs the intent passed in.
TEST_F(InstallationAbandon, AGiveUpNeverAttemptedRefusesAReadyStore) {
  touch(store() / "installation.anchor");
  touch(store() / "storage.ready");
  m::Intent intent;
  intent.transaction = m::Id16{1};
  intent.candidate = Digest32{2};
  const PublicRetirementOutcome outcome = finish_installation_abandon(intent);
  ASSERT_EQ(outcome.kind, Kind::incomplete);
  EXPECT_EQ(outcome.error, MigrationError::Binding);
  // The refusal also writes nothing: no intent file has appeared beside the two markers.
  EXPECT_EQ(names(store()), (std::set<std::string>{"installation.anchor", "storage.ready"}));
}

TEST_F(InstallationAbandon, ATornInstallIsGivenUpInPlace) {
  auto reserved = m::reserve_public_install(Digest32{3}, m::Id16{1});
  ASSERT_TRUE(reserved.ok()) << reserved.error().debug();
  touch(gen2() / "InstallPayload" / "QuorvanRecovery.exe");
  touch(gen2() / "public-install.json");
  describe_product_folders();
  // The Install Resume service the install registered, at rest.
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  platform::ServiceConfig resume = install_resume_registration();
  // Created but not started, so the give-up meets a stopped service that it has to delete itself.
  ASSERT_TRUE(client->create_service(m::kInstallResumeServiceName, resume).ok());
  // The give-up works from this observation, so it is taken after the files and the service are in
  // place.
  const m::ExistingInstallation observed = m::observe_existing_installation();
  ASSERT_TRUE(std::holds_alternative<m::existing::Reserved>(observed));
  const PublicRetirementOutcome outcome = abandon_torn_installation(observed);
  ASSERT_EQ(outcome.kind, Kind::done)
      << (outcome.error ? outcome.error->debug() : "") << " " << m::current_failure_detail();
  EXPECT_FALSE(fs::exists(gen2()));
  EXPECT_FALSE(client->query_service_config(m::kInstallResumeServiceName).ok());
  // The evidence folder may stay: the next check still observes the machine as having no
  // installation.
  EXPECT_EQ(names(store()), std::set<std::string>{"PublicInstallEvidence"});
  EXPECT_TRUE(std::holds_alternative<m::existing::Absent>(m::observe_existing_installation()));

  // Step markers make it an install this give-up does not touch.
  const m::ExistingInstallation with_markers =
      m::existing::Reserved{Digest32{3}, m::Id16{1}, true, false, true};
  // Same digest and transaction as before, but with flags set. The store is already clean by now,
  // so the refusal follows from the observation passed in. It is refused, not incomplete: this
  // install was not taken on at all.
  EXPECT_EQ(abandon_torn_installation(with_markers).kind, Kind::refused);
}

TEST_F(InstallationAbandon, AnInstallResumeServiceNotTheProductsIsNeverDeleted) {
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  platform::ServiceConfig foreign = install_resume_registration();
  // Name, program, start type and security all match the product's; the arguments alone mark the
  // service as foreign, so a match on name or path is not enough to delete it.
  foreign.arguments = {"--something-else"};
  ASSERT_TRUE(client->create_service(m::kInstallResumeServiceName, foreign).ok());
  m::Intent intent;
  intent.transaction = m::Id16{1};
  intent.candidate = Digest32{2};
  const PublicRetirementOutcome outcome = finish_installation_abandon(intent);
  EXPECT_EQ(outcome.kind, Kind::incomplete);
  EXPECT_TRUE(client->query_service_config(m::kInstallResumeServiceName).ok());
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
