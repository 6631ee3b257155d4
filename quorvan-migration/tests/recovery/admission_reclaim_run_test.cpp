// The whole admission reclaim on a machine with the service manager: the requesting side stages
// the payload's recovery program, which then runs as the Admission Reclaim service, removes the
// driver's admission objects and reports; every run leaves neither the service nor its folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/model/service_manager.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "support/admission_layout.hpp"
#include "support/install_payload_fixture.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

constexpr Id16 kInstallation = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A machine whose Boundary folder holds a release with the real recovery program, a retired
// driver service, this boot's witness and the driver's admission objects of one installation.
class AdmissionReclaimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    daemon_.emplace(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    // The service checks the candidate against the releases its build names.
    auto nameable = decode_digest_list(QUORVAN_NAMEABLE_RELEASE_DIGESTS);
    ASSERT_TRUE(nameable.ok() && !nameable->empty());
    request_.schema = std::string(kReclaimRequestSchema);
    request_.installation = kInstallation;
    request_.candidate = nameable->front();

    payload_.emplace("driver image bytes", read_all(QUORVAN_RECOVERY_PROGRAM));
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    boundary_ = boundary.value();
    ASSERT_TRUE(payload_->write(boundary_));
    trusted_digest_override() = payload_->record_digest();

    // The reclaim works in the store's folder, as a removal finds it.
    ASSERT_TRUE(open_or_create_store_directory().ok());
    auto witness = ensure_boot_witness(true);
    ASSERT_TRUE(witness.ok()) << witness.error().debug();
    request_.boot = boot_identity_bytes(witness->identity());
    retire_driver(platform::service::kDisabled);
    testing::lay_down(layout_);
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    manager_.emplace(std::move(manager.value()));
    set_current_failure_detail({});
  }
  void TearDown() override { trusted_digest_override().reset(); }

  void retire_driver(std::uint32_t start_type) {
    (void)client_->delete_service(kDriverServiceName);
    platform::ServiceConfig driver;
    driver.binary_path = QUORVAN_TEST_SERVICE;
    driver.service_type = platform::service::kKernelDriver;
    driver.start_type = start_type;
    ASSERT_TRUE(client_->create_service(kDriverServiceName, driver).ok());
  }

  // Neither the service nor its working folder is left.
  void expect_nothing_left() {
    EXPECT_TRUE(probe_admission_reclaim_residue(*manager_).ok());
    auto folder = admission_reclaim_directory();
    ASSERT_TRUE(folder.ok());
    EXPECT_FALSE(fs::exists(folder.value()));
  }

  test::TemporaryMachine machine_;
  std::optional<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
  std::optional<ScManagerHandle> manager_;
  std::optional<testing::InstallPayloadFixture> payload_;
  fs::path boundary_;
  ReclaimRequest request_;
  testing::Layout layout_ = testing::driver_layout(kInstallation);
};

TEST_F(AdmissionReclaimRun, TheServiceReclaimsTheObjectsOnceAndThenFindsThemAbsent) {
  ::testing::internal::CaptureStderr();
  auto reclaimed = run_admission_reclaim(*manager_, true, request_, boundary_);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reclaimed.ok()) << reclaimed.error().debug() << " " << current_failure_detail()
                              << " " << shown;
  EXPECT_EQ(reclaimed.value(), 2);
  EXPECT_EQ(current_failure_detail(), "");
  // The service's own record, shown as it came.
  EXPECT_NE(shown.find(R"({"admission_reclaim":"{\"schema\":\"quorvan-admission-reclaim-result/1\",)"
                       R"(\"status\":\"reclaimed\")"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"(\"filters\":6,\"contexts\":2)"), std::string::npos) << shown;
  const testing::Left left = testing::left_in_engine(layout_);
  EXPECT_EQ(left.admission, 0u);
  EXPECT_TRUE(left.unrelated);
  expect_nothing_left();

  auto again = run_admission_reclaim(*manager_, true, request_, boundary_);
  ASSERT_TRUE(again.ok()) << again.error().debug() << " " << current_failure_detail();
  EXPECT_EQ(again.value(), 1);
  expect_nothing_left();
  // Asked for nothing but the clean-up, nothing is registered.
  auto cleared = run_admission_reclaim(*manager_, false, request_, boundary_);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared.value(), 0);
  expect_nothing_left();
}

TEST_F(AdmissionReclaimRun, ARefusalOfTheServiceIsItsStepAndLeavesTheObjectsAndNothingElse) {
  // A driver that may still be started is not retired.
  retire_driver(platform::service::kDemandStart);
  auto refused = run_admission_reclaim(*manager_, true, request_, boundary_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::PendingOperation) << refused.error().debug();
  EXPECT_EQ(current_failure_detail(), "successor_admission_reclaim_driver");
  EXPECT_EQ(testing::left_in_engine(layout_).admission, layout_.size());
  expect_nothing_left();

  // A request for a candidate no removal may name is refused before the machine is looked at.
  retire_driver(platform::service::kDisabled);
  ReclaimRequest unnamed = request_;
  unnamed.candidate[0] ^= 0xFF;
  set_current_failure_detail({});
  auto candidate = run_admission_reclaim(*manager_, true, unnamed, boundary_);
  ASSERT_FALSE(candidate.ok());
  EXPECT_EQ(candidate.error(), MigrationError::Binding);
  EXPECT_EQ(current_failure_detail(), "successor_admission_reclaim_candidate");
  expect_nothing_left();
}

TEST_F(AdmissionReclaimRun, AProgramThatIsNotTheReleasesIsNeverStagedOrRun) {
  // Without a trusted digest nothing is staged.
  trusted_digest_override().reset();
  auto untrusted = run_admission_reclaim(*manager_, true, request_, boundary_);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(current_failure_detail(), "successor_admission_reclaim_stage");
  expect_nothing_left();
  // The recovery program changed behind the release's back.
  trusted_digest_override() = payload_->record_digest();
  payload_->overwrite(1, "another program");
  set_current_failure_detail({});
  auto changed = run_admission_reclaim(*manager_, true, request_, boundary_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(current_failure_detail(), "successor_admission_reclaim_stage");
  expect_nothing_left();
  EXPECT_EQ(testing::left_in_engine(layout_).admission, layout_.size());
}

}  // namespace
}  // namespace quorvan::migration
