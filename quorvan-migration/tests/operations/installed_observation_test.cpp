// The installed-state observation on a machine laid out as an installation leaves it: the release
// record in the Gen2 folder with the store committed for it, the Boundary members, the runtime,
// Install Resume and driver services registered and the driver loaded from its package.

#include "quorvan_migration/operations/installed_observation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/hex.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "support/install_payload_fixture.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
namespace svc = platform::service;
using namespace std::chrono_literals;

// The built test service is read whole in binary mode. A program that can't be opened gives an
// empty string, so a wrong path shows up as an empty payload, not as an error here.
std::string program_bytes() {
  std::ifstream in(QUORVAN_TEST_SERVICE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a complete installation afresh for each test. store_ holds the snapshot under
// observation, and checks() supplies the two callbacks whose answers a test can bend through
// retire_for_ and payload_error_.
class InstalledObservation : public ::testing::Test {
 public:
  // The order matters: the record has to be in the Gen2 folder before the layout program is given
  // its path, the store must exist before its snapshot is opened, and the driver has to be
  // installed before its configured path can be queried. Each ASSERT ends the setup at the first
  // step that fails.
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_TRUE(daemon_.ready());
    auto data = program_data_directory();
    ASSERT_TRUE(data.ok());
    const auto gen2 = data.value() / "Quorvan" / "Gen2";
    ASSERT_TRUE(payload_.write(gen2));
    const std::string record = (gen2 / kInstallRecordName).string();
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_LAYOUT, {"--install-record", record}), 0);
    auto store = open_protected_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    store_.emplace(std::move(store.value()));
    // The override is state shared by the whole process, so TearDown resets it. With neither it
    // nor a registered digest the observation answers Untrusted, as the first test shows.
    trusted_digest_override() = payload_.record_digest();

    auto installed = install_driver_package();
    ASSERT_TRUE(installed.ok() && installed->success);
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    auto driver = client_->query_service_config(kDriverServiceName);
    ASSERT_TRUE(driver.ok());
    // The driver's folder is taken from the registered binary path, not assumed. The last check of
    // the second test replaces the INF in this folder.
    package_ = std::filesystem::path(driver->binary_path).parent_path();
    ASSERT_EQ(::chmod(driver->binary_path.c_str(), 0755), 0);
    // Starting from the queried configuration leaves every field but the security descriptor as
    // the installation registered it.
    platform::ServiceConfig hardened = driver.value();
    // In this protected descriptor SYSTEM and Administrators have full access. Users get only CC
    // and LC, which on a service mean querying its configuration and its status.
    hardened.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    ASSERT_TRUE(client_->change_service_config(kDriverServiceName, hardened).ok());
    ASSERT_TRUE(client_->start_service(kDriverServiceName, {}).ok());
    // A successful start call doesn't mean that the driver is running yet, so the setup waits up
    // to 30 seconds for that state.
    ASSERT_TRUE(client_->wait_for_state(kDriverServiceName, svc::kRunning, 30s).ok());
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(ensure_runtime_service(manager.value(), kRouteServiceKind).ok());
    ASSERT_TRUE(ensure_runtime_service(manager.value(), kRecoveryServiceKind).ok());
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    platform::ServiceConfig resume;
    resume.binary_path = (boundary.value() / "QuorvanRecovery.exe").string();
    resume.arguments = {"--install-resume-service"};
    resume.start_type = svc::kAutoStart;
    resume.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    ASSERT_TRUE(client_->create_service(kInstallResumeServiceName, resume).ok());
  }
  void TearDown() override {
    trusted_digest_override().reset();
    // TearDown also runs after a SetUp that stopped early, when client_ may still be empty. The
    // results of stopping are ignored because the driver may never have been started.
    if (client_) {
      (void)client_->stop_service(kDriverServiceName);
      (void)client_->wait_for_state(kDriverServiceName, svc::kStopped, 30s);
    }
  }

  // The callbacks capture the fixture and read its fields when they are called, so a test may
  // change retire_for_ or payload_error_ before each observation. The returned checks must not
  // outlive the fixture.
  InstalledPairChecks checks() {
    InstalledPairChecks c;
    c.credential_retirement =
        [this](const Id16& installation,
               std::string_view ca) -> base::Result<std::optional<Id16>, MigrationError> {
      // The CA bytes are kept before any answer is chosen, so a seen_ca_ that is still empty
      // proves that this callback was not called.
      seen_ca_ = std::string(ca);
      if (retire_for_) return std::optional<Id16>(*retire_for_);
      return std::optional<Id16>(installation);
    };
    c.client_payload = [this](const InstallRelease& release) -> base::Result<void, MigrationError> {
      // The comparison is only noted for the test to check. The answer itself depends on
      // payload_error_ alone.
      payload_checked_ = release == payload_.release();
      return payload_error_ ? base::Result<void, MigrationError>(base::fail(*payload_error_))
                            : base::Result<void, MigrationError>{};
    };
    return c;
  }

  test::TemporaryMachine machine_;
  // Declared after machine_ because its initializer uses the machine's root. Members are destroyed
  // in reverse order, so the manager goes before the root it runs on.
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  testing::InstallPayloadFixture payload_{program_bytes()};
  std::optional<ProtectedStoreSnapshot> store_;
  std::optional<platform::ServiceManagerClient> client_;
  std::filesystem::path package_;
  std::string seen_ca_;
  bool payload_checked_ = false;
  // While this is empty, the retirement check answers with the installation it was asked about,
  // which is the matching case.
  std::optional<Id16> retire_for_;
  std::optional<MigrationError> payload_error_;
};

TEST_F(InstalledObservation, ProvesTheWholeInstallationAgainstTheStore) {
  auto observed = observe_installed_pair(*store_, checks());
  ASSERT_TRUE(observed.ok()) << observed.error().debug();
  EXPECT_EQ(seen_ca_, payload_.content(5));
  EXPECT_TRUE(payload_checked_);

  // An id of sixteen sevens stands for a credential retired for another installation. The callback
  // succeeds here, so Binding comes from the observation comparing the ids.
  retire_for_ = Id16{};
  retire_for_->fill(7);
  auto foreign = observe_installed_pair(*store_, checks());
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Binding);
  retire_for_.reset();
  payload_error_ = MigrationError::contract_absent("client payload");
  auto payload = observe_installed_pair(*store_, checks());
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error(), *payload_error_);
  payload_error_.reset();

  trusted_digest_override().reset();
  auto untrusted = observe_installed_pair(*store_, checks());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), MigrationError::Untrusted);
  // The installer engine sets no cell: its built-in digest stands for it.
  register_built_payload_manifest_digest(base::hex_encode(payload_.record_digest()));
  auto built_in = observe_installed_pair(*store_, checks());
  // The registration is replaced before the assertion, since a failing ASSERT leaves the test at
  // once and would keep this digest registered for later tests.
  register_built_payload_manifest_digest("");
  ASSERT_TRUE(built_in.ok()) << built_in.error().debug();
  Digest32 other{};
  other.fill(9);
  trusted_digest_override() = other;
  // A digest is set but belongs to another record, so the result is Binding and not Untrusted.
  auto elsewhere = observe_installed_pair(*store_, checks());
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), MigrationError::Binding);
}

TEST_F(InstalledObservation, AChangedFileIsFoundBeforeItIsRead) {
  // The service CA changed in place: Binding, and its bytes never reach the retirement check.
  std::string ca = payload_.content(5);
  // Only the last byte changes and the length stays the same, so a comparison of sizes alone would
  // miss it.
  ca.back() = '!';
  payload_.overwrite(5, ca);
  auto changed = observe_installed_pair(*store_, checks());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);
  EXPECT_TRUE(seen_ca_.empty());
  // Putting the bytes back and observing success shows that the changed CA was the only cause, and
  // that the next refusal comes from the INF alone.
  payload_.overwrite(5, payload_.content(5));
  ASSERT_TRUE(observe_installed_pair(*store_, checks()).ok());

  // The driver store's INF replaced while the Boundary copies are intact.
  std::ofstream(package_ / "QuorvanWfpV1Gen2.inf", std::ios::binary | std::ios::trunc)
      << std::string(payload_.content(3).size(), 'x');
  // The stream above is a temporary, closed at the end of its statement, so the replaced INF is on
  // disk before this observation starts.
  auto package = observe_installed_pair(*store_, checks());
  ASSERT_FALSE(package.ok());
  EXPECT_EQ(package.error(), MigrationError::Binding);
}

}  // namespace
}  // namespace quorvan::migration
