// The route service started under the service manager on a machine root installed the way the
// product installs itself: a committed install store, an enrolled identity, the trust inputs and
// the service program in the Boundary folder and a signed configuration in the protected store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver/native_codes.hpp"
#include "host_services.hpp"
#include "platform/model/event_log.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_data_plane/configuration_frame.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;
namespace enrollment = quorvan_enrollment;
using namespace std::chrono_literals;

const std::string kName(kRouteServiceName);
constexpr std::uint32_t kStoppedAtConfiguration = 0x47320021;
constexpr std::uint32_t kStoppedAtApplications = 0x47320023;

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(path, mode, fs::perm_options::replace);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstalledRouteService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(lay_out(), 0);
    now_ = *enrollment::unix_now_seconds();
    boundary_ = machine_.root() / "ProgramData" / "Quorvan" / "Gen2" / "Boundary";
    fs::create_directories(boundary_);
    fs::permissions(boundary_, fs::perms::owner_all, fs::perm_options::replace);

    // The trust inputs beside the program, pinned in the test's anchor.
    const std::string permit(32, '\x5a');
    write_file(boundary_ / "gen2-service-ca.pem", ca_.certificate_pem(), fs::perms::owner_read);
    write_file(boundary_ / "gen2-permit.pub", permit, fs::perms::owner_read);
    signer_.authority().service_ca_sha256 = platform::sha256(ca_.certificate_pem());
    signer_.authority().permit_sha256 = platform::sha256(permit);
    authority_ = signer_.authority_json();
    write_file(machine_.root() / "test-authority.json", authority_,
               fs::perms::owner_read | fs::perms::owner_write);

    // The approved configuration in force, signed for that anchor.
    testing::PayloadShape shape;
    shape.issued_at = now_ - 100;
    shape.expires_at = now_ + 86'400;
    auto frame = v1_data_plane::encode_configuration_frame(signer_.envelope(shape),
                                                           signer_.authority(), now_);
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    const fs::path store = machine_.root() / "ProgramData" / "Quorvan" / "Gen2" / "Configuration";
    fs::create_directories(store);
    testing::install_first_store_state(store, *frame);
  }

  static int lay_out() {
    return test::run_program(QUORVAN_INSTALL_LAYOUT);
  }

  // Enrolls the installation's identity as the enrollment flow does, issued by the service CA.
  void enroll() {
    auto checkpoint = enrollment::installed_store_view().load_store_checkpoint();
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().debug();
    enrollment::Binding binding;
    binding.account = "acct_" + std::string(31, 'a') + "9";
    binding.device = std::string(63, 'f') + "0";
    binding.registered_device = "01234567-89ab-cdef-0123-456789abcdef";
    binding.installation = checkpoint->installation;
    binding.generation = 1;
    const auto deadline = std::chrono::steady_clock::now() + 5min;
    auto pending = enrollment::stage_enrollment_request(
        enrollment::installed_store_view(),
        enrollment::EnrollmentContext{deadline, binding.installation, binding, std::nullopt});
    ASSERT_TRUE(pending.ok()) << pending.error().debug();
    enrollment::Issued issued;
    issued.schema = 1;
    issued.binding = pending->sealed.binding;
    issued.request = pending->sealed.request.request;
    issued.not_before = now_ - 60;
    issued.expires_at = now_ + 3'600;
    auto urn = enrollment::binding_identity_urn(issued.binding);
    ASSERT_TRUE(urn.ok());
    issued.certificate_pem =
        ca_.issue_for_request(pending->sealed.request.csr_pem, *urn,
                              static_cast<long long>(issued.not_before),
                              static_cast<long long>(issued.expires_at));
    auto der = platform::read_pem_certificates(issued.certificate_pem);
    ASSERT_TRUE(der.ok() && !der->empty());
    auto leaf = platform::sha256(der->front());
    std::copy(leaf.begin(), leaf.end(), issued.leaf_sha256.begin());
    auto ca_digest = platform::sha256(ca_.certificate_pem());
    std::copy(ca_digest.begin(), ca_digest.end(), issued.ca_sha256.begin());
    auto installed = enrollment::install_issued_identity(
        enrollment::installed_store_view(), *pending,
        enrollment::IssuedEnrollment{std::move(issued), deadline}, ca_.certificate_pem());
    ASSERT_TRUE(installed.ok()) << installed.error().debug();
  }

  // Installs `program` as the Boundary folder's service program, runs it once under the
  // service manager and returns its service-specific exit code.
  std::uint32_t run_installed(const char* program) {
    const fs::path installed = boundary_ / "QuorvanGen2RouteService";
    fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
    fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
    // A driver that refuses the service: the run ends at the start step after the inputs.
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName),
                                             {testing::OpenStep{5}});
    EXPECT_TRUE(device.ok()) << device.error().message;
    test::ManagerProcess manager(machine_.root(), QUORVAN_SERVICE_MANAGER);
    EXPECT_TRUE(manager.ready()) << read_text(machine_.root() / "manager.out");
    auto scm = platform::ServiceManagerClient::open();
    EXPECT_TRUE(scm.ok()) << scm.error().display();
    if (!scm.ok()) return 0;
    platform::ServiceConfig config;
    config.binary_path = installed.string();
    config.arguments = {"--gen2-service"};
    EXPECT_TRUE(scm->create_service(kName, config).ok());
    EXPECT_TRUE(scm->start_service(kName, {}).ok());
    auto stopped = scm->wait_for_state(kName, platform::service::kStopped, 30s);
    EXPECT_TRUE(stopped.ok());
    return stopped.ok() ? stopped->status.service_specific_exit_code : 0;
  }

  // The text of the service's one failure event.
  std::string failure_event() {
    auto read = platform::read_event_records(machine_.root(), kRouteServiceName);
    EXPECT_TRUE(read.ok());
    if (!read.ok() || read->size() != 1 || read->front().strings.empty()) return {};
    return read->front().strings[0];
  }

  test::TemporaryMachine machine_;
  quorvan::testing::TestCertificateAuthority ca_;
  testing::Signer signer_;
  std::string authority_;
  std::uint64_t now_ = 0;
  fs::path boundary_;
};

TEST_F(InstalledRouteService, WithAnEnrolledIdentityTheInputsLoadAndTheRunGoesOnToTheDriver) {
  enroll();
  EXPECT_EQ(run_installed(QUORVAN_ROUTE_SERVICE_INSTALLED), kStoppedAtApplications);
  EXPECT_EQ(failure_event().rfind("Gen2 service failure stage=HostApplications", 0), 0u)
      << failure_event();
}

// The installation's services give the host a snapshot of the inputs they loaded; a refused
// input ends the load with the loader's own reason.
TEST_F(InstalledRouteService, TheServicesGiveTheHostASnapshotOfTheLoadedInputs) {
  enroll();
  auto context = [this]() -> base::Result<ProtectedInputsContext> {
    auto made = ProtectedInputsContext::production();
    if (!made.ok()) return made;
    made.value().clocks.authority_text = authority_;
    made.value().program_path = [this] {
      return base::Result<fs::path>(boundary_ / "QuorvanGen2RouteService");
    };
    return made;
  };
  auto services = installed_host_services(context);
  ASSERT_TRUE(services->open_protected_install_store().ok());
  auto snapshot = services->load_protected_service_inputs();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().display();
  const auto& view = snapshot.value()->view;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(snapshot.value()->generation, 5u);
  EXPECT_EQ(view->sequence, 5u);
  EXPECT_EQ(view->targets.size(), 1u);
  ASSERT_TRUE(view->identity.has_value());
  EXPECT_EQ(view->identity->account, "acct_" + std::string(31, 'a') + "9");
  EXPECT_EQ(view->identity->generation, 1u);
  EXPECT_NE(view->transport, nullptr);

  fs::permissions(boundary_ / "gen2-permit.pub", fs::perms::owner_write, fs::perm_options::add);
  write_file(boundary_ / "gen2-permit.pub", std::string(32, '\x44'), fs::perms::owner_read);
  auto refused = installed_host_services(context)->load_protected_service_inputs();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "production trust digest mismatch");
}

// A fetched configuration is committed through the loaded inputs: a newer edition gives the host
// a new snapshot, while the edition in force and a body that does not verify change nothing.
TEST_F(InstalledRouteService, TheServicesCommitANewerApprovedConfigurationOnly) {
  enroll();
  auto services = installed_host_services([this]() -> base::Result<ProtectedInputsContext> {
    auto made = ProtectedInputsContext::production();
    if (!made.ok()) return made;
    made.value().clocks.authority_text = authority_;
    made.value().program_path = [this] {
      return base::Result<fs::path>(boundary_ / "QuorvanGen2RouteService");
    };
    return made;
  });
  ASSERT_TRUE(services->open_protected_install_store().ok());
  ASSERT_TRUE(services->load_protected_service_inputs().ok());
  auto body = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };

  testing::PayloadShape shape;
  shape.issued_at = now_ - 100;
  shape.expires_at = now_ + 86'400;
  auto same = services->commit_approved_configuration(body(signer_.envelope(shape)));
  ASSERT_TRUE(same.ok()) << same.error().display();
  EXPECT_EQ(same.value(), nullptr);

  shape.sequence = 6;
  shape.issued_at = now_ - 50;
  auto newer = services->commit_approved_configuration(body(signer_.envelope(shape)));
  ASSERT_TRUE(newer.ok()) << newer.error().display();
  ASSERT_NE(newer.value(), nullptr);
  EXPECT_EQ(newer.value()->generation, 6u);
  ASSERT_NE(newer.value()->view, nullptr);
  EXPECT_EQ(newer.value()->view->sequence, 6u);

  auto unverified = services->commit_approved_configuration(body("not an envelope"));
  ASSERT_TRUE(unverified.ok()) << unverified.error().display();
  EXPECT_EQ(unverified.value(), nullptr);
  auto again = services->commit_approved_configuration(body(signer_.envelope(shape)));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again.value(), nullptr);
}

// The release build pins the release's own trust inputs: a configuration and trust files made
// for another anchor are refused at the configuration stage, never used.
TEST_F(InstalledRouteService, TheReleaseAnchorRefusesInputsMadeForAnotherAnchor) {
  enroll();
  EXPECT_EQ(run_installed(QUORVAN_ROUTE_SERVICE), kStoppedAtConfiguration);
  const std::string event = failure_event();
  EXPECT_EQ(event.rfind("Gen2 service failure stage=HostConfiguration", 0), 0u) << event;
}

}  // namespace
}  // namespace quorvan::v1_client_service
