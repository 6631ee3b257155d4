// Starting and stopping the route service against a laid-out store under the service manager.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/service_manager.hpp"
#include "quorvan_migration/service_install.hpp"
#include "quorvan_migration/store_snapshot.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
namespace svc = platform::service;
using namespace std::chrono_literals;

// Gives each test a machine of its own with a running manager, the route service registered but
// not started, and an open store. The setup order matters: layout, manager, service executable,
// registration, store.
class RouteServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(QUORVAN_INSTALL_LAYOUT, QUORVAN_INSTALL_LAYOUT, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // If the layout program cannot be executed the child exits with 127, which the check for exit
    // status 0 turns into a setup failure.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    // The manager has to answer before a connection to it is opened further down.
    ASSERT_TRUE(daemon_->ready());
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    std::filesystem::create_directories(boundary.value());
    // The link puts the test service under the executable name in the boundary directory, ahead of
    // the registration.
    std::filesystem::create_symlink(QUORVAN_TEST_SERVICE,
                                    boundary.value() / "QuorvanGen2RouteService.exe");
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(ensure_runtime_service(manager.value(), kRouteServiceKind).ok());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    auto store = open_protected_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    store_.emplace(std::move(store.value()));
  }

  // Counts the "started" entries in the manager's history for the service. A history that cannot
  // be read counts as 0.
  std::size_t starts() {
    auto history = client_->service_history(kRouteServiceName);
    if (!history.ok()) return 0;
    return static_cast<std::size_t>(
        std::count(history->begin(), history->end(), std::string("started")));
  }

  // Members are destroyed in reverse order, so the store and client go first, then the manager
  // process, and the machine it runs on last.
  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
  std::optional<ProtectedStoreSnapshot> store_;
};

TEST_F(RouteServiceControl, StartsAndWaitsUntilRunning) {
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  auto status = client_->query_service_status(kRouteServiceName);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, svc::kRunning);
  EXPECT_NE(status->process_id, 0u);
  // Running already: no second start.
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  // Two successful calls have left one entry, so the second found the service running.
  EXPECT_EQ(starts(), 1u);

  // Without an idle answer from the service it is not stopped.
  auto busy = stop_route_service_before_credentials(*store_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), Variant::RouteBusy);
  // Stopped directly through the manager, which does not ask the service whether it is idle.
  ASSERT_TRUE(client_->stop_service(kRouteServiceName).ok());
  ASSERT_TRUE(client_->wait_for_state(kRouteServiceName, svc::kStopped, 30s).ok());
  // A stopped service whose process has not ended yet is not taken as stopped; the manager answers a wait for "running" with 1062 once the process is gone.
  auto ended = client_->wait_for_state(kRouteServiceName, svc::kRunning, 30s);
  ASSERT_FALSE(ended.ok());
  ASSERT_EQ(ended.error().code, platform::win32::kServiceNotActive);
  // With the process gone no idle answer is needed, and the call that gave RouteBusy above now
  // succeeds.
  EXPECT_TRUE(stop_route_service_before_credentials(*store_).ok());
}

TEST_F(RouteServiceControl, AServiceThatStopsAtOnceGetsThreeStarts) {
  // Written before the first start, so every attempt meets it. After the third start the call
  // gives up with PendingOperation instead of trying on.
  std::ofstream(machine_.root() / "test-service.stop-at-once") << "1";
  auto started = start_route_service_and_wait(*store_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().variant(), Variant::PendingOperation);
  EXPECT_EQ(starts(), 3u);
}

TEST_F(RouteServiceControl, AChangedRegistrationEndsTheStep) {
  // The current configuration is read and written back with other arguments, so the rest of the
  // registration stays as it was.
  auto config = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(config.ok());
  config->arguments = {"--other"};
  ASSERT_TRUE(client_->change_service_config(kRouteServiceName, config.value()).ok());
  auto started = start_route_service_and_wait(*store_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), MigrationError::Evidence);
  // No start at all shows that the registration is compared before the service is launched.
  EXPECT_EQ(starts(), 0u);
}

}  // namespace
}  // namespace quorvan::migration
