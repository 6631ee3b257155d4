// The user-facing programs placed under Program Files with their markers in Updates, and the
// confirmation of that client side before the runtime starts.
#include "quorvan_enrollment/client/client_deployment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "platform/security/signature_inspection.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/client/client_boundary.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

platform::Sha256Digest leaf_of(const testing::TestPublisher& publisher) {
  return platform::sha256(platform::read_pem_certificates(publisher.leaf_pem()).value().front());
}

// A machine with its service manager, the publisher roots and the Updates folder, a payload
// folder with three signed programs, and a store whose checkpoint each test bends.
class ClientDeployment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_TRUE(daemon_.ready());
    const fs::path quorvan = machine_.root() / "ProgramData" / "Quorvan";
    fs::create_directories(quorvan / "Updates");
    write_all(quorvan / "publisher-roots.pem", publisher_.root_pem());
    fs::create_directories(payload_folder());
    payload_.release.schema = 2;
    payload_.release.client_version = "2.4.1";
    payload_.release.members.resize(kFirstClientMember);
    payload_.release.members[8].name = "gen2-boundary.json";
    for (const char* name : {"Quorvan.exe", "QuorvanClient.exe", "QuorvanUpdate.exe"}) {
      put_program(name, std::string("the program ") + name, publisher_, true);
    }
    payload_.record_digest.fill(0x21);
    checkpoint_.installation.fill(0x31);
    checkpoint_.phase = 4;
    checkpoint_.fresh_origin = true;
    checkpoint_.install_record = payload_.record_digest;
    checkpoint_.binding.sequence = 7;
    checkpoint_.binding.candidate = payload_.record_digest;
  }

  fs::path payload_folder() const { return machine_.root() / "payload"; }
  fs::path install_dir() const { return machine_.root() / "Program Files" / "Quorvan"; }
  fs::path updates() const { return machine_.root() / "ProgramData" / "Quorvan" / "Updates"; }

  // The member and its payload file, signed by `signer` (with a timestamp or not).
  void put_program(const std::string& name, const std::string& bytes,
                   const testing::TestPublisher& signer, bool timestamped) {
    write_all(payload_folder() / name, bytes);
    write_all(platform::signature_path_of(payload_folder() / name),
              timestamped ? signer.sign_detached_timestamped(bytes) : signer.sign_detached(bytes));
    migration::Member member;
    member.name = name;
    member.bytes = bytes.size();
    member.sha256 = platform::sha256(bytes);
    member.signer = leaf_of(publisher_);
    auto& members = payload_.release.members;
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const migration::Member& m) { return m.name == name; });
    if (it == members.end()) {
      members.push_back(member);
    } else {
      *it = member;
    }
  }

  InstallStoreView store() {
    return {[this]() -> base::Result<StoreCheckpoint, MigrationError> {
      if (load_) load_(checkpoint_);
      return checkpoint_;
    }};
  }
  base::Result<void, MigrationError> deploy() {
    return deploy_client_programs(store(), payload_, payload_folder());
  }
  std::optional<DeploymentRecords> expected_records() const {
    auto folder = platform::ProtectedDirectory::open(install_dir());
    EXPECT_TRUE(folder.ok());
    if (!folder.ok()) return std::nullopt;
    auto records = build_deployment_records(checkpoint_, payload_, folder->identity());
    EXPECT_TRUE(records.ok());
    if (!records.ok()) return std::nullopt;
    return *records;
  }
  std::string expected_anchor() const {
    auto records = expected_records();
    return records ? records->anchor : "";
  }
  std::string expected_ready() const {
    auto records = expected_records();
    return records ? records->ready : "";
  }
  // A text value of the Uninstall entry, its UTF-16 read back as ASCII.
  static std::string uninstall_value(std::string_view name) {
    auto key = platform::reg_open_local_machine_key(
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvan");
    if (!key.ok()) return "no entry";
    auto value = platform::reg_query_value(key.value(), name);
    if (!value.ok()) return "no value";
    std::string text;
    for (std::size_t i = 0; i + 1 < value.value().data.size(); i += 2) {
      text.push_back(static_cast<char>(value.value().data[i]));
    }
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  testing::TestPublisher publisher_{"Client Test Publisher"};
  migration::InstallPayload payload_;
  StoreCheckpoint checkpoint_;
  std::function<void(StoreCheckpoint&)> load_;
};

// Everything is placed and checked, the Uninstall entry written, and the markers last.
TEST_F(ClientDeployment, PlacesTheProgramsTheUpdaterServiceTheUninstallEntryAndTheMarkers) {
  auto deployed = deploy();
  ASSERT_TRUE(deployed.ok()) << deployed.error().debug();
  EXPECT_EQ(read_all(updates() / "public-deployment.anchor"), expected_anchor());
  for (std::size_t i = kFirstClientMember; i < payload_.release.members.size(); ++i) {
    const auto& member = payload_.release.members[i];
    SCOPED_TRACE(member.name);
    EXPECT_EQ(read_all(install_dir() / member.name), read_all(payload_folder() / member.name));
    EXPECT_EQ(fs::status(install_dir() / member.name).permissions() & fs::perms::others_all,
              fs::perms::others_read | fs::perms::others_exec);
  }
  EXPECT_TRUE(migration::probe_updater_service().ok());
  EXPECT_EQ(uninstall_value("DisplayVersion"), "2.4.1");
  // A release without the uninstaller is removed by the installed recovery tool.
  EXPECT_EQ(uninstall_value("UninstallString"),
            R"("C:\ProgramData\Quorvan\Gen2\Boundary\QuorvanRecovery.exe" --uninstall)");
  EXPECT_EQ(read_all(updates() / "public-deployment.ready"), expected_ready());
  EXPECT_EQ(read_all(updates() / "gen2-client-version"), "2.4.1");

  auto folder = platform::ProtectedDirectory::open(install_dir());
  ASSERT_TRUE(folder.ok());
  const std::vector<migration::Member> programs(
      payload_.release.members.begin() + kFirstClientMember, payload_.release.members.end());
  EXPECT_TRUE(verify_deployed_programs(*folder, programs).ok());

  // A repeat finds every file complete and writes the same markers.
  ASSERT_TRUE(deploy().ok());
  EXPECT_EQ(read_all(updates() / "public-deployment.ready"), expected_ready());

  // A finished deployment is only one with its markers.
  fs::remove(updates() / "public-deployment.ready");
  auto unfinished = verify_client_deployment(store(), payload_);
  ASSERT_FALSE(unfinished.ok());
  EXPECT_EQ(unfinished.error(), MigrationError::Persistence);
}

TEST_F(ClientDeployment, AReleaseWithTheUninstallerIsRemovedByIt) {
  payload_.release.schema = 3;
  put_program("QuorvanUninstall.exe", "the program QuorvanUninstall.exe", publisher_, true);
  auto deployed = deploy();
  ASSERT_TRUE(deployed.ok()) << deployed.error().debug();
  EXPECT_EQ(read_all(install_dir() / "QuorvanUninstall.exe"), "the program QuorvanUninstall.exe");
  EXPECT_EQ(uninstall_value("UninstallString"),
            R"("C:\Program Files\Quorvan\QuorvanUninstall.exe")");
}

TEST_F(ClientDeployment, AnUninstallEntryThatCannotBeWrittenLeavesTheDeploymentUnready) {
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "RegSetValueExW", 5).ok());
  auto refused = deploy();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Persistence);
  EXPECT_TRUE(fs::exists(install_dir() / "QuorvanClient.exe"));
  EXPECT_FALSE(fs::exists(updates() / "public-deployment.ready"));
  EXPECT_FALSE(fs::exists(updates() / "gen2-client-version"));
}

TEST_F(ClientDeployment, AnInterruptedProgramIsCompletedAndAnotherOneRefused) {
  ASSERT_TRUE(deploy().ok());
  const auto& client = payload_.release.members[kFirstClientMember + 1];
  const std::string whole = read_all(install_dir() / client.name);
  write_all(install_dir() / client.name, whole.substr(0, 5));
  auto completed = deploy();
  ASSERT_TRUE(completed.ok()) << completed.error().debug();
  EXPECT_EQ(read_all(install_dir() / client.name), whole);

  write_all(install_dir() / client.name, std::string(whole.size(), 'x'));
  auto refused = deploy();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
}

TEST_F(ClientDeployment, TheJournalMustBeAFreshInstallOfThisPayloadInItsComponentsPhase) {
  const struct {
    const char* what;
    std::function<void(StoreCheckpoint&)> change;
    MigrationError expected;
  } cases[] = {
      {"verify_driver", [](StoreCheckpoint& c) { c.phase = 3; }, MigrationError::Binding},
      {"an earlier product", [](StoreCheckpoint& c) { c.fresh_origin = false; },
       MigrationError::Binding},
      {"a removal", [](StoreCheckpoint& c) { c.removal_recorded = true; }, MigrationError::Binding},
      {"another release", [](StoreCheckpoint& c) { c.install_record[0] ^= 1; },
       MigrationError::Binding},
      {"a blocked store", [](StoreCheckpoint& c) { c.write_blocked = true; },
       MigrationError::Persistence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreCheckpoint saved = checkpoint_;
    c.change(checkpoint_);
    auto refused = deploy();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_FALSE(fs::exists(install_dir()));
    EXPECT_FALSE(fs::exists(updates() / "public-deployment.anchor"));
    checkpoint_ = saved;
  }
}

TEST_F(ClientDeployment, AProgramMustCarryTheRecordsSignerWithATimestamp) {
  testing::TestPublisher stranger("Another Publisher");
  const struct {
    const char* what;
    const testing::TestPublisher* signer;
    bool timestamped;
  } cases[] = {
      {"another signer", &stranger, true},
      {"no timestamp", &publisher_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TemporaryMachine fresh;
    ASSERT_EQ(::chmod(fresh.root().c_str(), 0755), 0);
    fs::create_directories(fresh.root() / "ProgramData" / "Quorvan" / "Updates");
    write_all(fresh.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem",
              publisher_.root_pem() + stranger.root_pem());
    fs::create_directories(fresh.root() / "payload");
    const fs::path saved = payload_folder();
    fs::copy(saved, fresh.root() / "payload",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    write_all(fresh.root() / "payload" / "QuorvanClient.exe", "the program QuorvanClient.exe");
    const std::string bytes = "the program QuorvanClient.exe";
    write_all(platform::signature_path_of(fresh.root() / "payload" / "QuorvanClient.exe"),
              c.timestamped ? c.signer->sign_detached_timestamped(bytes)
                            : c.signer->sign_detached(bytes));
    auto refused = deploy_client_programs(store(), payload_, fresh.root() / "payload");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Untrusted) << refused.error().debug();
    EXPECT_FALSE(fs::exists(fresh.root() / "ProgramData" / "Quorvan" / "Updates" /
                            "public-deployment.ready"));
  }
}

TEST_F(ClientDeployment, APayloadProgramOtherThanTheRecordsIsEvidence) {
  write_all(payload_folder() / "QuorvanUpdate.exe", "the program QuorvanUpdate.exX");
  auto refused = deploy();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Evidence);
  EXPECT_FALSE(fs::exists(install_dir() / "QuorvanUpdate.exe"));
}

TEST_F(ClientDeployment, AFinishedDeploymentIsVerifiedByItsExactMarkers) {
  // The deployment's markers, and the manifest the publication places.
  const std::string manifest = "{\"manifest\":1}";
  payload_.release.members[8].bytes = manifest.size();
  payload_.release.members[8].sha256 = platform::sha256(manifest);
  ASSERT_TRUE(deploy().ok());
  write_all(updates() / "gen2-boundary.json", manifest);
  auto verified = verify_client_deployment(store(), payload_);
  ASSERT_TRUE(verified.ok()) << verified.error().debug();

  const struct {
    const char* what;
    std::function<void()> change;
    MigrationError expected;
  } cases[] = {
      {"a version with a line end",
       [&] { write_all(updates() / "gen2-client-version", "2.4.1\n"); }, MigrationError::Binding},
      {"another manifest", [&] { write_all(updates() / "gen2-boundary.json", "{\"manifest\":2}"); },
       MigrationError::Binding},
      {"a manifest above 65,536 bytes",
       [&] { write_all(updates() / "gen2-boundary.json", std::string(65'537, ' ')); },
       MigrationError::Evidence},
      {"the install folder made again",
       [&] {
         const fs::path moved = machine_.root() / "moved";
         fs::rename(install_dir(), moved);
         fs::create_directory(install_dir());
         fs::permissions(install_dir(), fs::perms(0755), fs::perm_options::replace);
         for (const auto& entry : fs::directory_iterator(moved)) {
           fs::copy_file(entry.path(), install_dir() / entry.path().filename());
         }
       },
       MigrationError::Binding},
      {"the journal moved on during the check",
       [&] { load_ = [](StoreCheckpoint& c) { ++c.binding.sequence; }; }, MigrationError::Binding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto refused = verify_client_deployment(store(), payload_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.expected) << refused.error().debug();
    write_all(updates() / "gen2-client-version", "2.4.1");
    write_all(updates() / "gen2-boundary.json", manifest);
  }
}

// A deployed client side as the runtime start finds it: the programs and the updater service
// placed by the deployment, the release's manifest and version in Updates.
class ClientBoundary : public ClientDeployment {
 protected:
  void SetUp() override {
    ClientDeployment::SetUp();
    payload_.release.members[8].bytes = kManifest.size();
    payload_.release.members[8].sha256 = platform::sha256(kManifest);
    ASSERT_TRUE(deploy().ok());
    write_all(updates() / "gen2-boundary.json", kManifest);
    write_all(updates() / "gen2-client-version", "2.4.1");
  }
  base::Result<void, MigrationError> confirm() {
    return confirm_client_boundary(payload_.release,
                                   [this]() -> base::Result<void, MigrationError> {
                                     ++starts_;
                                     return start_result_;
                                   });
  }
  // Replaces an installed program and its signature.
  void install(const std::string& name, const std::string& bytes,
               const testing::TestPublisher& signer) {
    write_all(install_dir() / name, bytes);
    write_all(platform::signature_path_of(install_dir() / name),
              signer.sign_detached_timestamped(bytes));
  }
  static constexpr std::string_view kManifest = "{\"manifest\":1}";
  int starts_ = 0;
  base::Result<void, MigrationError> start_result_ = {};
};

TEST_F(ClientBoundary, TheReleasesOwnProgramsAreConfirmedAndTheRuntimeStarted) {
  auto confirmed = confirm();
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().debug();
  EXPECT_EQ(starts_, 1);
  start_result_ = base::fail(MigrationError::plain(Variant::RouteBusy));
  auto refused = confirm();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::RouteBusy);
}

TEST_F(ClientBoundary, RefusesBeforeTheStartWhatIsNotTheReleasesClientSide) {
  const std::string launcher = read_all(install_dir() / "Quorvan.exe");
  const struct {
    const char* what;
    std::function<void()> change;
    MigrationError expected;
  } cases[] = {
      {"another manifest", [&] { write_all(updates() / "gen2-boundary.json", "{\"manifest\":2}"); },
       MigrationError::Binding},
      {"a launcher of the same size",
       [&] { install("Quorvan.exe", std::string(launcher.size(), 'x'), publisher_); },
       MigrationError::Binding},
      {"an empty launcher", [&] { write_all(install_dir() / "Quorvan.exe", ""); },
       MigrationError::Binding},
      {"no launcher", [&] { fs::remove(install_dir() / "Quorvan.exe"); }, MigrationError::Binding},
      {"a transaction file of 16,385 bytes",
       [&] { write_all(updates() / "gen2-client-transaction.json", std::string(16'385, ' ')); },
       MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto refused = confirm();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.expected) << refused.error().debug();
    EXPECT_EQ(starts_, 0);
    install("Quorvan.exe", launcher, publisher_);
    write_all(updates() / "gen2-boundary.json", kManifest);
    fs::remove(updates() / "gen2-client-transaction.json");
  }
}

// A client-only update may bring a launcher and a client of another publisher; the updater must
// stay the release's own.
TEST_F(ClientBoundary, AClientOnlyUpdatesProgramsNeedOnlyAValidTimestampedSignature) {
  testing::TestPublisher other("Update Publisher");
  write_all(machine_.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem",
            publisher_.root_pem() + other.root_pem());
  const std::string launcher = "the updated launcher";
  const std::string client = "the updated client";
  install("Quorvan.exe", launcher, other);
  install("QuorvanClient.exe", client, other);
  const auto& members = payload_.release.members;
  const std::string record =
      "{\"schema\":1,\"backup_id\":\"" + std::string(31, 'a') + "9\",\"phase\":\"committed\"," +
      "\"baseline_sha256\":\"" + base::hex_encode(platform::sha256(kManifest)) +
      "\",\"old_version\":\"2.4.1\",\"version\":\"2.5.0\",\"old\":{\"Quorvan.exe\":\"" +
      base::hex_encode(members[9].sha256) + "\",\"QuorvanClient.exe\":\"" +
      base::hex_encode(members[10].sha256) + "\"},\"next\":{\"Quorvan.exe\":\"" +
      base::hex_encode(platform::sha256(launcher)) + "\",\"QuorvanClient.exe\":\"" +
      base::hex_encode(platform::sha256(client)) + "\"}}";
  write_all(updates() / "gen2-client-transaction.json", record);
  write_all(updates() / "gen2-client-version", "2.5.0");
  auto confirmed = confirm();
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().debug();

  const std::string updater = read_all(install_dir() / "QuorvanUpdate.exe");
  install("QuorvanUpdate.exe", updater, other);
  auto refused = confirm();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
  EXPECT_EQ(starts_, 1);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
