#include "client_gui/tasks/service_status_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "api_types/status/service_command.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace at = api_types;
namespace cc = client_core;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::FixtureScheme;
using quorvan::testing::run_coroutine;

// A route set whose exit group asks for a ticket: the route client keys the request at once.
at::V1ServiceStatus asking_for_a_group() {
  at::V1ServiceStatus status;
  status.state = "active";
  status.game_slug = "test-game";
  at::V1RouteSetStatus set;
  set.route_set_id = "rs-1";
  at::V1GroupRequest request;
  request.seq = 4;
  request.exit_region_id = "fra";
  set.group_requests.push_back(request);
  status.route_set = set;
  return status;
}

// The client's context with its local command base on our own loopback responder.
class ServiceStatusTasks : public ::testing::Test {
 protected:
  ServiceStatusTasks() : local(FixtureScheme::http) {
    local.route("POST", "/v1/command", [this](const FixtureRequest& request) {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      return answer;
    });
    answer.body = at::write_v1_service_status_json(asking_for_a_group());
    auto made = cc::new_client_context({"https://127.0.0.1:9/", "https://127.0.0.1:9/", {}, {}},
                                       true);
    EXPECT_TRUE(made) << made.error().message;
    isolated_base = made->local_service_base;
    made->local_service_base = *route_rules::parse_api_url(origin() + "/");
    made->device_id = "device-1";
    cc::set_api_session(made->route_client, "token-1");
    context = std::make_shared<SharedContext>(std::move(*made));
  }
  ~ServiceStatusTasks() override {
    local.stop();
    boost::asio::co_spawn(boost::asio::make_strand(pool), route_tasks->stop(),
                          boost::asio::use_future)
        .get();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(local.port()); }
  cc::ClientContext& held() { return context->unlocked(); }
  std::size_t route_keys() {
    auto& cells = held().route_client.cells();
    std::lock_guard lock(cells.keys_lock);
    return cells.in_flight_request_keys.size();
  }
  void refresh(bool skip, std::optional<std::uint64_t> request = std::nullopt) {
    auto flag = std::make_shared<std::atomic<bool>>(skip);
    run_coroutine(refresh_service_status_task(context, route_tasks, post(), flag, request));
  }
  ServiceEventPost post() {
    return [this](ServiceEvent event) { events.push_back(std::move(event)); };
  }

  test::TemporaryMachine machine;
  FixtureBackend local;
  std::mutex mutex;
  std::vector<FixtureRequest> seen;
  FixtureResponse answer;
  route_rules::ApiUrl isolated_base;
  // The route client keeps handles of the tasks it started: the context goes before their pool.
  boost::asio::thread_pool pool{1};
  RouteTasksHandle route_tasks = std::make_shared<cc::RouteRequestTasks>(pool.get_executor());
  SharedContextHandle context;
  std::vector<ServiceEvent> events;
};

TEST_F(ServiceStatusTasks, ARefreshHandsTheStatusToTheRouteClientThenPostsItsSnapshotAndSummary) {
  refresh(false, 7);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<service_event::SnapshotMade>(events[0]));
  const auto& done = std::get<service_event::StatusRefreshed>(events[1]);
  ASSERT_TRUE(done.summary) << done.summary.error().message;
  EXPECT_EQ(done.summary->phase, cc::summarize_route_status(asking_for_a_group()).phase);
  EXPECT_EQ(done.request, 7u);
  EXPECT_EQ(route_keys(), 1u);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.at("x-zilo-token"), held().ipc_token);
    EXPECT_EQ(at::read_v1_service_command(seen[0].body).value(),
              at::V1ServiceCommand{at::V1ServiceCommand::Status{}});
  }

  // Told to skip, or without a device id, the route client is not given the status.
  cc::clear_route_client_state(held().route_client);
  refresh(true);
  held().device_id.reset();
  refresh(false);
  EXPECT_EQ(route_keys(), 0u);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_FALSE(std::get<service_event::StatusRefreshed>(events[3]).request);
  EXPECT_TRUE(std::holds_alternative<service_event::SnapshotMade>(events[4]));
}

TEST_F(ServiceStatusTasks, TheRouteStatusCheckPostsOnlyItsSummary) {
  run_coroutine(route_status_check_task(context, route_tasks, post()));
  ASSERT_EQ(events.size(), 1u);
  const auto& checked = std::get<service_event::RouteStatusChecked>(events[0]);
  ASSERT_TRUE(checked.summary) << checked.summary.error().message;
  EXPECT_EQ(route_keys(), 1u);
}

// In the product the local base has port 0: one result event with the connect failure, and the
// route client is left alone.
TEST_F(ServiceStatusTasks, WithTheIsolatedBaseEachTaskEndsWithTheConnectFailure) {
  held().local_service_base = isolated_base;
  refresh(false);
  run_coroutine(route_status_check_task(context, route_tasks, post()));
  ASSERT_EQ(events.size(), 2u);
  const auto& refreshed = std::get<service_event::StatusRefreshed>(events[0]);
  ASSERT_FALSE(refreshed.summary);
  EXPECT_EQ(refreshed.summary.error().message.rfind("error connecting to the local service", 0), 0u)
      << refreshed.summary.error().message;
  EXPECT_FALSE(std::get<service_event::RouteStatusChecked>(events[1]).summary);
  EXPECT_EQ(route_keys(), 0u);
}

TEST_F(ServiceStatusTasks, TheGameWatchReleaseSendsNoGamesAndReportsItsRevisionWhateverTheReply) {
  auto target = std::make_shared<const LocalServiceTarget>(
      LocalServiceTarget{held().local_service_base, held().ipc_token});
  const std::string url = origin() + "/v1/command";
  const struct {
    unsigned status;
    std::string body;
    std::string failure;  // empty: the status is the answer
  } cases[] = {
      {200, R"({"state":"idle","physical_path":[],"extra":{"ignored":true}})", ""},
      {401, R"({"state":"idle","physical_path":[]})",
       "HTTP status client error (401 Unauthorized) for url (" + url + ")"},
      {200, "", "error decoding response body: "},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      answer.status = c.status;
      answer.body = c.body;
    }
    events.clear();
    run_coroutine(release_game_watch_task(target, 7, post()));
    ASSERT_EQ(events.size(), 1u);
    const auto& released = std::get<service_event::GameWatchReleased>(events[0]);
    EXPECT_EQ(released.revision, 7u);
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<at::V1ServiceStatus>(released.answer))
          << std::get<std::string>(released.answer);
      EXPECT_EQ(std::get<at::V1ServiceStatus>(released.answer).state, "idle");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(released.answer)) << c.status;
      EXPECT_EQ(std::get<std::string>(released.answer).rfind(c.failure, 0), 0u)
          << std::get<std::string>(released.answer);
    }
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(at::read_v1_service_command(request.body).value(),
              (at::V1ServiceCommand{at::V1ServiceCommand::WatchGames{7, {}, 0}}));
  }
}

}  // namespace
}  // namespace quorvan::client_gui
