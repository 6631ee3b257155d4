#include "v1_client_service/host_router_start.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/run_coroutine.hpp"
#include "testing/temporary_machine.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_failure.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

TEST(RouterStart, ASetupFailureKeepsTheStageAndTheCodesOfItsChain) {
  struct Case {
    const char* name;
    ServiceError error;
    std::uint8_t step;
    std::optional<std::uint32_t> native;
    std::optional<std::uint32_t> ntstatus;
  };
  const Case cases[] = {
      {"tagged with a Win32 code", wrap_service_failure(22, ServiceError::of(IoError::os(5))), 22,
       5u, std::nullopt},
      {"tagged with an NTSTATUS",
       wrap_service_failure(21,
                            ServiceError::of(IoError::native(NativeStatus{"open", 0xC0000034}))),
       21, std::nullopt, 0xC0000034u},
      {"a failure step only",
       with_failure_step(ServiceError::message("x"), Gen2FailureStep::app_id), 5, std::nullopt,
       std::nullopt},
      {"no stage", ServiceError::message("x"), kUnstagedSetupStep, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto probed = probe_failure(c.error);
    EXPECT_EQ(probed.step, c.step);
    EXPECT_EQ(probed.native, c.native);
    EXPECT_EQ(probed.ntstatus, c.ntstatus);
  }
}

// One router task started through the host's starter for the game at C:\Games\a.exe.
struct StartedRouter {
  asio::io_context io;
  std::shared_ptr<base::TaskSet<bool>> tasks =
      std::make_shared<base::TaskSet<bool>>(io.get_executor(), nullptr);
  StopFlag::Sender stop{false};
  std::shared_ptr<GameFailureCell> failure = std::make_shared<GameFailureCell>();
  GameRouterFlags flags;
  std::optional<ControllerTask> task;

  explicit StartedRouter(std::size_t start_permits) {
    DispatchRecord record;
    record.game_id = "g-alpha";
    record.game_name = "alpha";
    record.executables = {"C:\\Games\\a.exe"};
    auto steps = host_dispatcher_steps(
        [](std::function<void()> job) {
          job();
          return true;
        },
        {});
    auto starter = host_router_starter(tasks, std::make_shared<TaskPermits>(kProcessStartPermits),
                                       std::move(steps));
    GameRouterStart start;
    start.start = std::make_shared<const DispatchRecord>(std::move(record));
    start.failure = failure;
    start.stop = stop.subscribe();
    start.start_permits = std::make_shared<TaskPermits>(start_permits);
    start.flags = flags;
    start.state = std::make_shared<Broadcast<std::string>::Sender>(std::string{});
    task = starter(std::move(start));
  }

  bool finished() const { return task->finished.borrow() || task->finished.sender_gone(); }
  std::optional<GameSetupFailure> stored() {
    std::lock_guard lock(failure->mutex);
    return failure->failure;
  }
};

// With the executable in place the run reaches this build's publication, which is not there:
// the router ends with that failure recorded (it carries no stage); without it the verification
// refuses (stage 21, file not found).
TEST(RouterStart, ARouterEndsAtTheMissingPublicationOrItsUnverifiedExecutable) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    test::TemporaryMachine machine;
    if (present) {
      std::filesystem::create_directories(machine.root() / "C" / "Games");
      std::ofstream(machine.root() / "C" / "Games" / "a.exe") << "game";
    }
    StartedRouter router(kRouterStartPermits);
    router.io.run();
    EXPECT_TRUE(router.finished());
    const auto stored = router.stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->step, present ? kUnstagedSetupStep : dispatch_stage::kPreparation);
    EXPECT_EQ(stored->native, present ? std::nullopt : std::optional<std::uint32_t>(2u));
    EXPECT_FALSE(router.flags.outcome_first->load());
    EXPECT_FALSE(router.flags.files_missing->load());
  }
  auto steps = host_dispatcher_steps({}, {});
  const DispatchRecord record;
  const VerifiedExecutable executable;
  auto published = testing::run_coroutine(steps.publish(record, executable));
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().display(),
            "native application publication not available in this build");
}

// A task still waiting for its start permit ends when its handle aborts it, recording nothing.
TEST(RouterStart, AnAbortedTaskEndsWithoutAnOutcome) {
  test::TemporaryMachine machine;
  StartedRouter router(0);
  asio::post(router.io, [&] { router.task->abort(); });
  router.io.run();
  EXPECT_TRUE(router.finished());
  EXPECT_FALSE(router.stored().has_value());
}

// The set's release while it holds its controller: every router stopped and retired, its
// owner's scopes of its applications asked to stop; the drain it hands back stops them through
// the host's scope stop tasks and releases the holds once they retired.
TEST(RouterStart, TheSetsReleaseRetiresItsRoutersAndDrainsTheirScopes) {
  auto controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  auto owner = std::make_shared<Gen2AccountBackend>();
  owner->session = std::make_shared<LockedAccountSession>();
  const ApplicationKey key{7};
  auto scope = std::make_shared<Gen2Scope>(1);
  Broadcast<bool>::Sender retired(false);
  controller->register_scope({scope, retired.subscribe(), owner->session, key});

  auto holds = std::make_shared<ApplicationHolds>();
  Broadcast<bool>::Sender router_task_ended(false);
  auto set = new_game_router_set(std::make_shared<TaskPermits>(kGameTaskPermits), holds, controller,
                                 [&](GameRouterStart) {
                                   return ControllerTask{router_task_ended.subscribe(), {}};
                                 });
  GamePlanEntry entry;
  entry.game = "alpha";
  entry.identity = "alpha-identity";
  entry.applications = {key};
  entry.start = std::make_shared<const DispatchRecord>();
  ASSERT_TRUE(refresh_game_router(set, {}, owner, {entry}).ok());

  asio::io_context io;
  auto tasks = std::make_shared<base::TaskSet<bool>>(io.get_executor(), nullptr);
  auto drain = release_game_router_set(set, host_scope_stop_starter(tasks, controller));
  ASSERT_TRUE(drain.has_value());
  EXPECT_TRUE(set.routers.empty() || set.routers.begin()->second.empty());
  EXPECT_TRUE(scope->stopping.load());
  EXPECT_EQ(holds->counts.count(key), 1u);
  EXPECT_FALSE(release_game_router_set(set, host_scope_stop_starter(tasks, controller)));

  // The drain waits for the router's own task, then for its scope stop task.
  auto handle = start_group_task(*tasks, std::move(*drain));
  io.poll();
  router_task_ended.send(true);
  io.restart();
  io.poll();
  EXPECT_FALSE(handle.finished.borrow());
  EXPECT_EQ(holds->counts.count(key), 1u);
  retired.send(true);
  io.restart();
  io.run();
  EXPECT_TRUE(handle.finished.borrow());
  EXPECT_EQ(holds->counts.count(key), 0u);
  EXPECT_EQ(controller->registered_scope_count(), 0u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
