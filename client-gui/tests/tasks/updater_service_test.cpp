// The window's requests to the product services, against stand-ins run by the service manager:
// the updater's check answered with "status.json", the route recovery asked after a route service
// stop, and the watch that records how the route service stopped.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client_core/service/update_check.hpp"
#include "client_core/service/update_status.hpp"
#include "client_gui/tasks/service_watch_task.hpp"
#include "platform/model/service_manager.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
namespace p = platform;
using namespace std::chrono_literals;

class UpdaterService : public ::testing::Test {
 protected:
  UpdaterService() {
    // The manager and the services it starts read the updater's folder from this.
    ::setenv("ProgramData", (machine.root() / "ProgramData").c_str(), 1);
    manager.emplace(machine.root(), QUORVAN_BINARY_DIR "/platform/service-manager");
  }
  ~UpdaterService() override {
    if (auto scm = p::ServiceManagerClient::open(); scm.ok() && scm->stop_service(kName).ok()) {
      (void)scm->wait_for_state(kName, p::service::kStopped, 30s);
    }
    pool.join();
    manager.reset();
    ::unsetenv("ProgramData");
  }

  void run_updater() {
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    p::ServiceConfig config;
    config.binary_path = QUORVAN_TEST_SERVICE;
    config.sid_type = p::service::kSidTypeNone;
    ASSERT_TRUE(scm->create_service(kName, config).ok());
    ASSERT_TRUE(scm->start_service(kName).ok());
    ASSERT_TRUE(scm->wait_for_state(kName, p::service::kRunning, 30s).ok());
  }
  // The user-defined controls the manager delivered to the updater, in order.
  std::string controls() {
    auto scm = p::ServiceManagerClient::open();
    std::string delivered;
    if (!scm.ok()) return delivered;
    for (const auto& line : scm->service_history(kName).value_or({})) {
      if (line.starts_with("control code=")) delivered += line.substr(0, line.find(" event")) + ";";
    }
    return delivered;
  }
  void nudge() {
    base::BlockingSpawner spawner = [this](std::function<void()> job) {
      boost::asio::post(pool, std::move(job));
      return true;
    };
    testing::run_coroutine(updater_nudge_task(spawner));
  }

  static constexpr std::string_view kName = cc::kUpdaterServiceName;
  test::TemporaryMachine machine;
  std::optional<test::ManagerProcess> manager;
  boost::asio::thread_pool pool{1};
};

TEST_F(UpdaterService, ACheckIsAnsweredByTheStatusTheUpdaterWrites) {
  ASSERT_TRUE(manager->ready());
  // No updater yet: nothing was ever checked.
  auto absent = cc::query_update_status();
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(std::holds_alternative<cc::UpdateNotChecked>(absent.error()));

  run_updater();
  // The periodic check: control 128, then the status the updater wrote in answer.
  auto periodic = cc::query_update_status();
  ASSERT_TRUE(periodic.ok()) << cc::update_error_text(periodic.error());
  EXPECT_FALSE(periodic->has_value());  // checked just now, nothing to offer
  // The player's check: the same control, and the status followed until it reports the check.
  auto manual = testing::run_coroutine(cc::run_update_check());
  ASSERT_TRUE(manual.ok()) << cc::update_error_text(manual.error());
  EXPECT_FALSE(manual->has_value());
  EXPECT_EQ(controls(), "control code=128;control code=128;");
}

TEST_F(UpdaterService, AfterARouteServiceStopTheUpdaterIsAskedToRecoverTheRoute) {
  ASSERT_TRUE(manager->ready());
  nudge();  // no updater: the task ends all the same
  EXPECT_EQ(controls(), "");
  run_updater();
  nudge();
  EXPECT_EQ(controls(), "control code=130;");
}

// The watch over the real service manager: a route service that stopped at once with a
// service-specific code is recorded with that code, once.
TEST_F(UpdaterService, TheWatchRecordsHowTheRouteServiceStopped) {
  ASSERT_TRUE(manager->ready());
  std::ofstream(machine.root() / "test-service.stop-at-once") << 3;
  auto scm = p::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  p::ServiceConfig config;
  config.binary_path = QUORVAN_TEST_SERVICE;
  config.sid_type = p::service::kSidTypeNone;
  constexpr std::string_view kRoute = "QuorvanGen2RouteService";
  ASSERT_TRUE(scm->create_service(kRoute, config).ok());
  ASSERT_TRUE(scm->start_service(kRoute).ok());
  ASSERT_TRUE(scm->wait_for_state(kRoute, p::service::kStopped, 30s).ok());

  // One look, then the pool takes no more and the watch ends.
  std::atomic<int> looks{0};
  ServiceWatchTarget target;
  target.blocking_pool = [this, &looks](std::function<void()> job) {
    if (looks.fetch_add(1) > 0) return false;
    boost::asio::post(pool, std::move(job));
    return true;
  };
  target.interval = std::chrono::milliseconds(0);
  auto lock = std::make_shared<std::mutex>();
  auto watch = std::make_shared<cc::ServiceWatch>();
  auto state = std::make_shared<std::atomic<std::uint8_t>>(0);
  int repaints = 0;
  testing::run_coroutine(
      service_watcher_task(std::move(target), lock, watch, state, [&] { ++repaints; }));
  EXPECT_EQ(repaints, 1);
  ASSERT_TRUE(watch->stop_text);
  EXPECT_EQ(watch->stop_text->rfind("Win32 1066, service-specific 0x00000003 (3), observed at ", 0),
            0u)
      << *watch->stop_text;
  EXPECT_EQ(state->load(), 0);  // no Install Resume service runs
}

}  // namespace
}  // namespace quorvan::client_gui
