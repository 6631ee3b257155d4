// The install plan on a machine without the product: its nine stages take a signed payload to a
// reserved, published, registered and bound store, a second run finds everything in place and
// creates nothing, and a payload that is not the expected one changes nothing.
#include "quorvan_enrollment/installer/install_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_enrollment/installer/public_cli.hpp"
#include "quorvan_enrollment/installer/public_operations.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/processes/crash_loop.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/machine_identity.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace m = migration;

#ifdef QUORVAN_DEMO_ANCHOR_DIR

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file under `folder` by its path below it, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), folder).string()] = read_all(entry.path());
    }
  }
  return out;
}

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// A machine with only the signed payload and the publisher roots: what the layout program
// installed beside them is taken away again.
class InstallPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                                {"--route-service", QUORVAN_RUNTIME_PIPE_SERVICE, "--demo-anchor",
                                 QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                                 QUORVAN_INSTALL_LAYOUT, "--payload", payload().string()}),
              0);
    for (const fs::path& folder :
         {quorvan() / "Gen2", quorvan() / "Installer-Gen2", quorvan() / "Updates"}) {
      fs::remove_all(folder);
    }
    ASSERT_TRUE(daemon_.ready());
    ASSERT_TRUE(quorvan::testing::lay_down_machine_identity(machine_.root()));
    (void)quorvan::testing::lay_down_driver_store(machine_.root());
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine_.root()));
    trusted_digest_override() = platform::sha256(read_all(payload() / "public-install.json"));
  }
  void TearDown() override { trusted_digest_override().reset(); }

  fs::path payload() const { return machine_.root() / "payload"; }
  fs::path quorvan() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  fs::path store() const { return quorvan() / "Installer-Gen2"; }
  fs::path gen2() const { return quorvan() / "Gen2"; }

  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
};

TEST_F(InstallPlan, FreshRunBindsTheStoreAndASecondRunCreatesNothing) {
  auto bound = run_install_plan_from_payload(payload());
  ASSERT_TRUE(bound.ok()) << bound.error().debug() << " at "
                          << m::current_install_stage().value_or("-");
  EXPECT_EQ(m::current_install_stage(), "bind_store");

  const std::set<std::string> store_names = names(store());
  for (const char* name : {"installation.anchor", "public-boot.origin", "public-resume.intent",
                           "public-resume.binding", "public-install.reservation"}) {
    EXPECT_TRUE(store_names.contains(name)) << name;
  }
  // The origin names the store's own anchor: the boot the install began in.
  EXPECT_EQ(read_all(store() / "public-boot.origin"),
            m::derive_store_anchor(bound.value().store).value());

  auto manager = platform::ServiceApi::open_sc_manager(0x1);
  ASSERT_TRUE(manager.ok());
  auto service = platform::ServiceApi::open_service(*manager, m::kInstallResumeServiceName, 0x1);
  ASSERT_TRUE(service.ok());
  auto config = platform::ServiceApi::query_config(*service);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->service_type, 0x10u);
  EXPECT_EQ(config->start_type, 2u);
  EXPECT_EQ(config->service_start_name, "LocalSystem");
  EXPECT_EQ(config->binary_path_name, m::install_resume_service_command().value());

  // The Boundary folder holds the members up to the permit key, each signed one with its
  // signature; InstallPayload holds them all and the record.
  std::set<std::string> boundary;
  for (const auto& [name, bytes] : tree(gen2() / "Boundary")) boundary.insert(name);
  EXPECT_EQ(boundary, (std::set<std::string>{
                          "QuorvanGen2RouteService.exe", "QuorvanGen2RouteService.exe.p7s",
                          "QuorvanRecovery.exe", "QuorvanRecovery.exe.p7s", "QuorvanWfpV1Gen2.sys",
                          "QuorvanWfpV1Gen2.inf", "QuorvanWfpV1Gen2.cat",
                          "QuorvanWfpV1Gen2.cat.p7s", "gen2-service-ca.pem", "gen2-permit.pub"}));
  const auto published = tree(gen2() / "InstallPayload");
  for (const auto& [name, bytes] : tree(payload())) {
    EXPECT_EQ(published.at(name), bytes) << name;
  }
  EXPECT_EQ(read_all(gen2() / "public-install.json"), read_all(payload() / "public-install.json"));

  // Every inventory leaves its own evidence log; nothing else may appear.
  const auto installed = [this] {
    auto files = tree(quorvan());
    std::erase_if(files, [](const auto& f) {
      return f.first.starts_with("Installer-Gen2/PublicInstallEvidence/");
    });
    return files;
  };
  const auto before = installed();
  bound = base::fail(MigrationError::Evidence);  // closes the first run's store and reservation
  auto again = run_install_plan_from_payload(payload());
  ASSERT_TRUE(again.ok()) << again.error().debug() << " at "
                          << m::current_install_stage().value_or("-");
  const auto after = installed();
  for (const auto& [name, bytes] : after) EXPECT_TRUE(before.contains(name)) << name;
  for (const auto& [name, bytes] : before) {
    // The store's log and its witness move on with the journal; every marker stays as it was.
    if (name.find("slot") != std::string::npos || name.find("selector") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(after.at(name), bytes) << name;
  }
}

// The names the plan leaves in the Gen2 and store folders, without the inventories' evidence logs.
std::set<std::string> installed_names(const fs::path& quorvan) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : tree(quorvan)) {
    const bool planned = name.starts_with("Gen2/") || name.starts_with("Installer-Gen2/");
    if (planned && !name.starts_with("Installer-Gen2/PublicInstallEvidence/")) out.insert(name);
  }
  return out;
}

TEST_F(InstallPlan, ARunCutShortAtAnyWriteIsFinishedByTheNextRun) {
  // The whole plan once on a machine of its own, to know its writes and what it leaves.
  std::set<std::string> uninterrupted;
  std::uint64_t writes = 0;
  {
    test::TemporaryMachine reference;
    ASSERT_EQ(::chmod(reference.root().c_str(), 0755), 0);
    test::ManagerProcess manager(reference.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());
    ASSERT_TRUE(quorvan::testing::lay_down_machine_identity(reference.root()));
    (void)quorvan::testing::lay_down_driver_store(reference.root());
    fs::copy(payload(), reference.root() / "payload", fs::copy_options::recursive);
    fs::create_directories(reference.root() / "ProgramData" / "Quorvan");
    fs::copy_file(quorvan() / "publisher-roots.pem",
                  reference.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem");
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(reference.root()));
    platform::arm_file_fault(std::nullopt);
    auto bound = run_install_plan_from_payload(reference.root() / "payload");
    writes = platform::file_steps_taken();
    ASSERT_TRUE(bound.ok()) << bound.error().debug();
    uninterrupted = installed_names(reference.root() / "ProgramData" / "Quorvan");
  }
  // The reference machine's end leaves no machine named; this test's own is named again.
  ::setenv(platform::kMachineRootVariable, machine_.root().c_str(), 1);
  ASSERT_GT(writes, 20u);
  // Each run fails at a later write; the next run, unhindered, must finish the plan.
  for (std::uint64_t step = 1; step <= writes; step += writes / 16 + 1) {
    SCOPED_TRACE("failed at write " + std::to_string(step));
    {
      quorvan::testing::ArmedFileFault fault({step, platform::FileFaultEffect::fail});
      (void)run_install_plan_from_payload(payload());
    }
    auto bound = run_install_plan_from_payload(payload());
    EXPECT_TRUE(bound.ok()) << bound.error().debug() << " at "
                            << m::current_install_stage().value_or("-");
  }
  EXPECT_EQ(installed_names(quorvan()), uninterrupted);
  auto bound = run_install_plan_from_payload(payload());
  ASSERT_TRUE(bound.ok());
  EXPECT_TRUE(m::verify_public_boot_origin(bound->store, m::derive_store_anchor(bound->store).value())
                  .ok());
  EXPECT_TRUE(m::verify_public_resume_binding(
                  bound->store, m::derive_install_resume_binding(bound->store).value())
                  .ok());
}

TEST_F(InstallPlan, ThePackageCheckNamesTheUpgradeSourcesOfAValidPackageOnly) {
  const Digest32 earlier{0xea, 0x51};
  m::register_release_data({{earlier}, {}, {}});
  const std::vector<std::string> check = {"--check-public-package", payload().string()};
  const PublicCommandOutcome valid = dispatch_public_command(check);
  EXPECT_EQ(valid.exit_code, 0);
  EXPECT_EQ(valid.report.status, "validated");
  EXPECT_EQ(valid.report.upgrade_from,
            (std::vector<std::string>{"ea51" + std::string(60, '0')}));
  {
    std::fstream record(payload() / "public-install.json",
                        std::ios::in | std::ios::out | std::ios::binary);
    record.seekp(10);
    record.put('~');
  }
  const PublicCommandOutcome invalid = dispatch_public_command(check);
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.report.status, "invalid");
  EXPECT_FALSE(invalid.report.error || invalid.report.upgrade_from);
  m::register_release_data({});
}

TEST_F(InstallPlan, APayloadThatIsNotTheExpectedOneChangesNothing) {
  {
    std::fstream record(payload() / "public-install.json",
                        std::ios::in | std::ios::out | std::ios::binary);
    record.seekp(10);
    record.put('~');
  }
  auto bound = run_install_plan_from_payload(payload());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), MigrationError::Untrusted);
  EXPECT_EQ(m::current_install_stage(), "prepare_preflight");
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_FALSE(fs::exists(gen2()));
}

TEST_F(InstallPlan, AMemberAlreadyPresentWithOtherBytesStopsThePublication) {
  ASSERT_TRUE(run_install_plan_from_payload(payload()).ok());
  // A rerun finds the recovery tool changed and the members after it not written yet.
  const fs::path published = gen2() / "InstallPayload";
  {
    std::ofstream other(published / "QuorvanRecovery.exe", std::ios::binary | std::ios::trunc);
    other << "another program\n";
  }
  fs::remove(published / "QuorvanWfpV1Gen2.sys");
  fs::remove_all(gen2() / "Boundary");
  auto bound = run_install_plan_from_payload(payload());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), MigrationError::Binding);
  EXPECT_EQ(m::current_install_stage(), "publish_payload");
  EXPECT_FALSE(fs::exists(published / "QuorvanWfpV1Gen2.sys"));
  EXPECT_FALSE(fs::exists(gen2() / "Boundary"));
}

TEST_F(InstallPlan, AMemberSignedByAnotherPublisherIsUntrusted) {
  // The recovery tool's signature replaced by the route service's: a valid signature over other
  // bytes is no signature of this member.
  fs::copy_file(payload() / "QuorvanGen2RouteService.exe.p7s",
                payload() / "QuorvanRecovery.exe.p7s", fs::copy_options::overwrite_existing);
  auto bound = run_install_plan_from_payload(payload());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), MigrationError::Untrusted);
  EXPECT_EQ(m::current_install_stage(), "prepare_preflight");
  EXPECT_FALSE(fs::exists(gen2() / "Boundary"));
  EXPECT_FALSE(fs::exists(gen2() / "InstallPayload"));
}

// One byte of a member's signature changed: the preflight refuses the payload as the install
// would, the install refuses it before writing anything, and the good payload then installs.
TEST_F(InstallPlan, ADamagedSignatureIsRefusedBeforeAnythingIsWrittenAndTheGoodPayloadInstalls) {
  const fs::path signature = payload() / "QuorvanRecovery.exe.p7s";
  const std::string good = read_all(signature);
  ASSERT_GT(good.size(), 100u);
  std::string damaged = good;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
  std::ofstream(signature, std::ios::binary | std::ios::trunc) << damaged;

  std::uint8_t replace_class = 0;
  auto preflight = run_preflight(payload(), "--package-only", replace_class);
  ASSERT_FALSE(preflight.ok());
  EXPECT_EQ(preflight.error(), MigrationError::Untrusted);
  auto bound = run_install_plan_from_payload(payload());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), MigrationError::Untrusted);
  EXPECT_FALSE(fs::exists(gen2() / "InstallPayload"));
  EXPECT_FALSE(fs::exists(store()));

  std::ofstream(signature, std::ios::binary | std::ios::trunc) << good;
  EXPECT_TRUE(run_preflight(payload(), "--package-only", replace_class).ok());
  auto installed = run_install_plan_from_payload(payload());
  ASSERT_TRUE(installed.ok()) << installed.error().debug() << " at "
                              << m::current_install_stage().value_or("-");
}

#endif

}  // namespace
}  // namespace quorvan::quorvan_enrollment
