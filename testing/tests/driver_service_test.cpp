// The test releases' driver image under the service manager: started as the driver's service it
// serves the driver's device, a stop takes the device away, and without the installed images it
// trusts its start fails.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/processes/process_identity.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/win32_dependency_error.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::testing {
namespace {

#if defined(QUORVAN_DRIVER_SERVICE) && defined(QUORVAN_SERVICE_MANAGER)

namespace fs = std::filesystem;
namespace svc = platform::service;
using namespace std::chrono_literals;

class DriverService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_TRUE(manager_.ready());
    // The driver starts only with this boot's witness, which the installing program leaves.
    ASSERT_TRUE(driver_rig::lay_boot_witness(driver::Id16{4, 4, 4}));
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
    platform::ServiceConfig config;
    config.binary_path = QUORVAN_DRIVER_SERVICE;
    config.service_type = svc::kKernelDriver;
    ASSERT_TRUE(client_->create_service(migration::kDriverServiceName, config).ok());
  }
  // The route service and recovery programs where the install publishes them.
  void publish_images() const {
    const fs::path boundary = machine_.root() / "ProgramData" / "Quorvan" / "Gen2" / "Boundary";
    fs::create_directories(boundary);
    std::ofstream(boundary / "QuorvanGen2RouteService.exe") << "route service image\n";
    std::ofstream(boundary / "QuorvanRecovery.exe") << "recovery image\n";
  }

  // The route service registered with its own restricted SID, as the install registers it; the
  // driver tells its processes by that SID.
  void register_route_service() {
    platform::ServiceConfig config;
    config.binary_path = "/bin/false";
    config.sid_type = svc::kSidTypeRestricted;
    ASSERT_TRUE(client_->create_service(migration::kRouteServiceName, config).ok());
  }
  // Exit status of a process that runs as the service manager runs the route service (its
  // service group as its ids; a superuser's manager does so) and opens the driver's device: 0
  // opened, 1 refused, other values a child that could not take the service's ids.
  static int route_service_process_opens_device() {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::geteuid() == 0) {
        const gid_t group = platform::service_group_id(migration::kRouteServiceName);
        if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0) ::_exit(2);
      }
      ::_exit(v1_gen2_control::open_gen2_device().ok() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  test::TemporaryMachine machine_;
  test::ManagerProcess manager_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  std::optional<platform::ServiceManagerClient> client_;
};

TEST_F(DriverService, ServesTheDriversDeviceWhileItsServiceRuns) {
  publish_images();
  register_route_service();
  EXPECT_EQ(route_service_process_opens_device(), 1);
  ASSERT_TRUE(client_->start_service(migration::kDriverServiceName, {}).ok());
  ASSERT_TRUE(client_->wait_for_state(migration::kDriverServiceName, svc::kRunning, 30s).ok());
  EXPECT_EQ(route_service_process_opens_device(), 0);
  ASSERT_TRUE(client_->stop_service(migration::kDriverServiceName).ok());
  ASSERT_TRUE(client_->wait_for_state(migration::kDriverServiceName, svc::kStopped, 30s).ok());
  EXPECT_EQ(route_service_process_opens_device(), 1);
}

TEST_F(DriverService, AProcessOfNoServiceIsNotTheDevicesOwner) {
  // Under a superuser's manager each process is judged by its own token: this test's process
  // carries no service SID. Anyone else's manager gives services no SID, so there every process
  // of the account stands for the route service.
  if (::geteuid() != 0) GTEST_SKIP() << "services carry their own SIDs only under the superuser";
  publish_images();
  register_route_service();
  ASSERT_TRUE(client_->start_service(migration::kDriverServiceName, {}).ok());
  ASSERT_TRUE(client_->wait_for_state(migration::kDriverServiceName, svc::kRunning, 30s).ok());
  EXPECT_FALSE(v1_gen2_control::open_gen2_device().ok());
  EXPECT_EQ(route_service_process_opens_device(), 0);
}

// A driver's start returns once the driver has loaded, as on Windows: its device is served the
// moment the start returns, however long a busy machine took to load it.
TEST_F(DriverService, ItsStartReturnsOnceItsDeviceIsServed) {
  publish_images();
  register_route_service();
  ASSERT_TRUE(client_->start_service(migration::kDriverServiceName, {}).ok());
  auto status = client_->query_service_status(migration::kDriverServiceName);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, svc::kRunning);
  EXPECT_EQ(route_service_process_opens_device(), 0);
}

// The route service depends on the driver, which starts on demand: its start starts the driver
// first, as Windows starts a service's dependencies, and fails with 1068 without launching the
// service when the driver does not load (here for want of this boot's witness).
TEST_F(DriverService, ADependentsStartLoadsTheDriverFirst) {
  publish_images();
  const fs::path route = machine_.root() / "route-service";
  fs::copy_file(QUORVAN_TEST_SERVICE, route);
  platform::ServiceConfig config;
  config.binary_path = route.string();
  config.dependencies = {std::string(migration::kDriverServiceName)};
  ASSERT_TRUE(client_->create_service(migration::kRouteServiceName, config).ok());
  struct Case {
    bool witness;
    std::uint32_t start_error;
    std::uint32_t driver_state;
    std::uint32_t route_state;
  };
  const Case cases[] = {
      {false, platform::win32::kServiceDependencyFail, svc::kStopped, svc::kStopped},
      {true, 0, svc::kRunning, svc::kRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.witness ? "with the witness" : "without the witness");
    if (c.witness) {
      ASSERT_TRUE(driver_rig::lay_boot_witness(driver::Id16{4, 4, 4}));
    } else {
      ASSERT_TRUE(driver_rig::delete_boot_witness());
    }
    auto started = client_->start_service(migration::kRouteServiceName, {});
    EXPECT_EQ(started.ok() ? 0 : started.error().code, c.start_error);
    if (c.route_state == svc::kRunning) {
      ASSERT_TRUE(client_->wait_for_state(migration::kRouteServiceName, svc::kRunning, 60s).ok());
    }
    auto driver = client_->wait_for_state(migration::kDriverServiceName, c.driver_state, 60s);
    ASSERT_TRUE(driver.ok()) << driver.error().code;
    auto status = client_->query_service_status(migration::kRouteServiceName);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->status.current_state, c.route_state);
  }
  // Its process was started once, for the start whose dependency loaded.
  auto history = client_->service_history(migration::kRouteServiceName);
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(std::count(history->begin(), history->end(), "started"), 1);
}

// A dependency that has stopped but whose process a busy machine is still reaping is started
// again for its dependent once that process has gone, not refused as still running (the
// dependent's start then failed with 1068).
TEST_F(DriverService, ADependencyOnItsWayOutIsStartedAgainOnceItHasGone) {
  platform::ServiceConfig dependency;
  dependency.binary_path = QUORVAN_TEST_SERVICE;
  ASSERT_TRUE(client_->create_service("QuorvanUpdate", dependency).ok());
  platform::ServiceConfig dependent;
  dependent.binary_path = QUORVAN_TEST_SERVICE;
  dependent.dependencies = {"QuorvanUpdate"};
  ASSERT_TRUE(client_->create_service(migration::kRouteServiceName, dependent).ok());
  std::ofstream(machine_.root() / "test-service.linger-after-stop") << 1500;
  ASSERT_TRUE(client_->start_service("QuorvanUpdate", {}).ok());
  ASSERT_TRUE(client_->wait_for_state("QuorvanUpdate", svc::kRunning, 60s).ok());
  ASSERT_TRUE(client_->stop_service("QuorvanUpdate").ok());
  ASSERT_TRUE(client_->wait_for_state("QuorvanUpdate", svc::kStopped, 60s).ok());

  auto started = client_->start_service(migration::kRouteServiceName, {});
  ASSERT_TRUE(started.ok()) << started.error().code;
  ASSERT_TRUE(client_->wait_for_state(migration::kRouteServiceName, svc::kRunning, 60s).ok());
  auto status = client_->query_service_status("QuorvanUpdate");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, svc::kRunning);
  auto history = client_->service_history("QuorvanUpdate");
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(std::count(history->begin(), history->end(), "started"), 2);
}

// A driver that fails to load fails its start with the code it stopped with.
TEST_F(DriverService, WithoutTheInstalledImagesItsStartFails) {
  auto started = client_->start_service(migration::kDriverServiceName, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, platform::win32::kServiceSpecificError);
  auto stopped = client_->wait_for_state(migration::kDriverServiceName, svc::kStopped, 30s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status.win32_exit_code, platform::win32::kServiceSpecificError);
  EXPECT_EQ(stopped->status.service_specific_exit_code, 1u);
  EXPECT_FALSE(v1_gen2_control::open_gen2_device().ok());
}

#endif

}  // namespace
}  // namespace quorvan::testing
