// A machine root laid out by the layout program holds a committed store that the route service,
// started under the service manager, proves at its first start step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/model/service_manager.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;

constexpr std::string_view kService = "QuorvanGen2RouteService";
// Service-specific exit codes name the start stage that failed.
constexpr std::uint32_t kStoppedAtInstallation = 0x47320020;
constexpr std::uint32_t kStoppedAtConfiguration = 0x47320021;

class InstalledRoot : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0); }

  int lay_out() {
    return test::run_program(QUORVAN_INSTALL_LAYOUT);
  }

  // Starts the production route service and returns its service-specific exit code.
  std::uint32_t run_service() {
    test::ManagerProcess manager(machine_.root(), QUORVAN_SERVICE_MANAGER);
    EXPECT_TRUE(manager.ready());
    auto scm = platform::ServiceManagerClient::open();
    EXPECT_TRUE(scm.ok());
    if (!scm.ok()) return 0;
    platform::ServiceConfig config;
    config.binary_path = QUORVAN_ROUTE_SERVICE;
    config.arguments = {"--gen2-service"};
    EXPECT_TRUE(scm->create_service(kService, config).ok());
    EXPECT_TRUE(scm->start_service(kService, {}).ok());
    auto stopped = scm->wait_for_state(kService, svc::kStopped, 30s);
    EXPECT_TRUE(stopped.ok());
    return stopped.ok() ? stopped->status.service_specific_exit_code : 0;
  }

  test::TemporaryMachine machine_;
};

TEST_F(InstalledRoot, TheRouteServiceProvesTheLaidOutStore) {
  ASSERT_EQ(lay_out(), 0);
  {
    auto snapshot = open_protected_install_store();
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
    EXPECT_EQ(snapshot->binding().sequence, 8u);
    auto origin = read_public_boot_origin();
    ASSERT_TRUE(origin.ok()) << origin.error().debug();
    EXPECT_EQ(origin->phase, JournalPhase::committed);
    // The service holds its own snapshot; this one shares the files for reading, and no
    // opening for update gets them meanwhile.
    EXPECT_EQ(run_service(), kStoppedAtConfiguration);
    EXPECT_TRUE(verify_store_file_identities(*snapshot).ok());
    EXPECT_NE(lay_out(), 0);
  }
  EXPECT_EQ(lay_out(), 0);  // laying out again keeps the committed store
  auto again = open_protected_install_store();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->binding().sequence, 8u);
}

// A selector cut to nothing beside a good one (a rewrite stopped between its cut and its write,
// or a power loss that kept only the cut) leaves the laid-out store in its one state: every
// reader takes it, the route service proves it, and the next opening for update repairs it.
TEST_F(InstalledRoot, AnEmptySelectorLeavesTheStoreReadableAndOpenable) {
  ASSERT_EQ(lay_out(), 0);
  const auto store = machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2";
  for (const char* name : {"selector0", "selector1"}) {
    SCOPED_TRACE(name);
    const auto selector = store / name;
    const auto whole = std::filesystem::file_size(selector);
    std::filesystem::resize_file(selector, 0);
    {
      auto reading = read_install_store();
      ASSERT_TRUE(reading.ok()) << reading.error().debug();
      EXPECT_EQ(reading->current.sequence, 8u);
      auto snapshot = open_protected_install_store();
      ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
      EXPECT_EQ(snapshot->binding().sequence, 8u);
    }
    if (std::string_view(name) == "selector0") {
      EXPECT_EQ(run_service(), kStoppedAtConfiguration);
    }
    {
      auto opened = open_install_store();
      ASSERT_TRUE(opened.ok()) << opened.error().debug();
    }
    EXPECT_EQ(std::filesystem::file_size(selector), whole);
  }
}

TEST_F(InstalledRoot, WithoutAStoreTheServiceStopsAtItsInstallationStage) {
  EXPECT_EQ(run_service(), kStoppedAtInstallation);
}

}  // namespace
}  // namespace quorvan::migration
