// The Gen2 route recovery on a root installed the way the product installs itself: a stopped
// route service registered as installed is started; one whose restart policy was changed, whose
// program differs from the record, or whose transition lock another program holds is left alone.

#include "quorvan_update/route_recovery.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/caller_identity.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
namespace m = quorvan::migration;
namespace svc = platform::service;
using namespace std::chrono_literals;
using Variant = m::MigrationError::Variant;

// Only a demo build's anchor has its private halves at hand to install a root for.
#ifdef QUORVAN_DEMO_ANCHOR_DIR

class Gen2RouteRecovery : public ::testing::Test {
 protected:
  // The order matters: the root is installed before the service manager starts on it, and the
  // manager must be ready before a client opens. The services are registered last and not started,
  // so tests begin with the route service stopped. A failed assertion here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(::quorvan::test::run_program(
                  QUORVAN_INSTALL_MACHINE_ROOT,
                  {"--route-service", QUORVAN_TEST_SERVICE, "--demo-anchor",
                   QUORVAN_DEMO_ANCHOR_DIR, "--install-layout", QUORVAN_INSTALL_LAYOUT}),
              0);
    daemon_.emplace(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    // The driver the route service depends on, loaded.
    {
      auto scm = platform::ServiceManagerClient::open();
      ASSERT_TRUE(scm.ok());
      ASSERT_TRUE(::quorvan::test::run_standin_driver(scm.value(), QUORVAN_TEST_SERVICE));
    }
    auto manager = m::open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(m::ensure_runtime_service(manager.value(), m::kRouteServiceKind).ok());
    ASSERT_TRUE(m::ensure_runtime_service(manager.value(), m::kRecoveryServiceKind).ok());
    // The route service must already be registered, because its restart policy is attached to the
    // existing service.
    ASSERT_TRUE(m::configure_route_service_failure_actions(manager.value()).ok());
    // The Install Resume service, registered as the installation leaves it and at rest.
    auto boundary = m::gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    platform::ServiceConfig resume;
    resume.binary_path = (boundary.value() / "QuorvanRecovery.exe").string();
    resume.arguments = {"--install-resume-service"};
    resume.start_type = svc::kAutoStart;
    // SYSTEM owns the service and, like the administrators, has full access. Ordinary users get
    // 0x5, which is 0x1 to query the configuration plus 0x4 to query the status, so they can
    // neither start nor change it.
    resume.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x5;;;BU)";
    ASSERT_TRUE(client_->create_service(m::kInstallResumeServiceName, resume).ok());
  }

  // A failed query gives 0, which is no Windows service state, so it cannot pass for stopped or
  // running in a comparison.
  std::uint32_t route_state() {
    auto status = client_->query_service_status(m::kRouteServiceName);
    return status.ok() ? status->status.current_state : 0;
  }

  // The value is taken unchecked because SetUp has already asserted that the boundary folder can
  // be found.
  static fs::path route_program() { return m::gen2_boundary_dir().value() / "QuorvanGen2RouteService.exe"; }

  ::quorvan::test::TemporaryMachine machine_;
  // Optional because it can start only after the installation in SetUp. Members are destroyed in
  // reverse order, so the client goes first, then the manager, and the machine root outlives both.
  std::optional<::quorvan::test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
};

TEST_F(Gen2RouteRecovery, AStoppedRouteServiceIsStartedAndARunningOneLeftAsItIs) {
  ASSERT_EQ(route_state(), svc::kStopped);
  auto recovered = recover_gen2_route();
  ASSERT_TRUE(recovered.ok()) << recovered.error().debug();
  // Waiting for the running state makes sure that the second recovery meets a running service and
  // not one still starting.
  ASSERT_TRUE(client_->wait_for_state(m::kRouteServiceName, svc::kRunning, 30s).ok());
  auto again = recover_gen2_route();
  ASSERT_TRUE(again.ok()) << again.error().debug();
  EXPECT_EQ(route_state(), svc::kRunning);
}

TEST_F(Gen2RouteRecovery, AChangedRestartPolicyLeavesTheServiceStopped) {
  auto manager = m::open_service_manager();
  ASSERT_TRUE(manager.ok());
  auto route = platform::ServiceApi::open_service(manager.value(), m::kRouteServiceName,
                                                  platform::service_rights::kAllAccess);
  ASSERT_TRUE(route.ok());
  auto actions = platform::ServiceApi::query_failure_actions(route.value());
  ASSERT_TRUE(actions.ok());
  ASSERT_EQ(actions->actions.size(), 3u);
  // Only the type of the third action changes and the count stays at three, so a comparison of the
  // number of actions alone would miss it.
  actions->actions[2].type = svc::kActionNone;
  ASSERT_TRUE(platform::ServiceApi::set_failure_actions(route.value(), actions.value()).ok());
  auto recovered = recover_gen2_route();
  ASSERT_FALSE(recovered.ok());
  // The changed policy is reported as a pending operation, and recovery neither repairs the policy
  // nor starts the service.
  EXPECT_EQ(recovered.error().debug(), "PendingOperation");
  EXPECT_EQ(route_state(), svc::kStopped);
}

TEST_F(Gen2RouteRecovery, ARouteProgramThatDiffersFromTheRecordIsBinding) {
  std::string bytes;
  {
    std::ifstream in(route_program(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // An empty file would make the index below invalid, and there would be no byte to change.
  ASSERT_FALSE(bytes.empty());
  // Flipping the lowest bit of the middle byte, for example 0x40 to 0x41, keeps the size the same,
  // so only a check of the content can notice it.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  {
    // Opening for both input and output does not truncate, so the bytes are replaced within the
    // existing file.
    std::fstream out(route_program(), std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto recovered = recover_gen2_route();
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().debug(), "Binding");
  EXPECT_EQ(route_state(), svc::kStopped);
}

TEST_F(Gen2RouteRecovery, ABoundaryFolderOthersMayWriteIsUntrustedAndNothingStarts) {
  // Users get 0x120116, the generic write rights for files, and the inheritance flags pass them on
  // to what is created in the folder. The programs in it are not altered, so the folder's
  // permissions alone must stop recovery.
  auto users_write = platform::object_security_from_sddl(
      "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120116;;;BU)", 1);
  ASSERT_TRUE(users_write.ok());
  // The rights to read the descriptor, to change its access list and to change its owner. The last
  // is needed because the new descriptor names an owner too.
  constexpr std::uint32_t kDescriptorAccess = 0x20000 | 0x40000 | 0x80000;
  auto folder =
      platform::open_object_no_follow(route_program().parent_path(), kDescriptorAccess, 7);
  ASSERT_TRUE(folder.ok());
  ASSERT_EQ(platform::set_file_security(folder.value(), users_write.value()), 0u);
  auto recovered = recover_gen2_route();
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().debug(), "Untrusted");
  EXPECT_EQ(route_state(), svc::kStopped);
}

TEST_F(Gen2RouteRecovery, AHeldTransitionLockIsNativeAndNothingStarts) {
  auto store = m::open_protected_install_store();
  ASSERT_TRUE(store.ok()) << store.error().debug();
  auto record = m::read_installed_install_record(store->binding().candidate);
  ASSERT_TRUE(record.ok()) << record.error().debug();
  // The lock is taken on the handle of the installed record's file. The record stays in scope to
  // the end of the test, which keeps that handle open while recovery tries for the same lock.
  ASSERT_TRUE(m::acquire_route_transition_lock(record->file.handle()).ok());
  auto recovered = recover_gen2_route();
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().variant(), Variant::Native);
  // The variant alone does not say which system call failed; the name in the text ties the error
  // to the transition lock.
  EXPECT_NE(recovered.error().debug().find("\"LockFile.route_transition\""), std::string::npos)
      << recovered.error().debug();
  EXPECT_EQ(route_state(), svc::kStopped);
}

#endif

}  // namespace
}  // namespace quorvan::quorvan_update
