#include "host_router_start.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/scope_port_double.hpp"
#include "v1_client_service/scope_registry_double.hpp"
#include "v1_gen2_control/admission_requests.hpp"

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
    std::optional<std::uint16_t> driver_step;
  };
  v1_gen2_control::AdmissionRefusal refusal;
  refusal.step = kSelectCommitDriverStep;
  refusal.ntstatus = kStatusFwpInUse;
  const Case cases[] = {
      {"tagged with a Win32 code",
       with_failure_step(ServiceError::of(IoError::windows(5)), Gen2FailureStep::start_timeout), 22,
       5u,
       std::nullopt, std::nullopt},
      {"tagged with an NTSTATUS",
       with_failure_step(ServiceError::of(IoError::native(NativeStatus{"open", 0xC0000034})),
                         Gen2FailureStep::worker_panic),
       21, std::nullopt, 0xC0000034u, std::nullopt},
      {"the first tag kept",
       with_failure_step(
           with_failure_step(ServiceError::of(IoError::windows(2)), Gen2FailureStep::file_validation),
           Gen2FailureStep::worker_panic),
       1, 2u, std::nullopt, std::nullopt},
      {"a driver refusal",
       with_failure_step(ServiceError::of(refusal, ServiceError::of(IoError::windows(31))),
                         Gen2FailureStep::select_admission),
       10, 31u, std::nullopt, kSelectCommitDriverStep},
      {"no stage", ServiceError::message("x"), kUnstagedSetupStep, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto probed = probe_failure(c.error);
    EXPECT_EQ(probed.step, c.step);
    EXPECT_EQ(probed.native, c.native);
    EXPECT_EQ(probed.ntstatus, c.ntstatus);
    EXPECT_EQ(probed.driver_step, c.driver_step);
    EXPECT_EQ(probed.driver_status,
              c.driver_step ? std::optional<std::uint32_t>(kStatusFwpInUse) : std::nullopt);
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
  // Read once the task has ended, as the reaper reads it.
  std::optional<GameSetupFailure> stored() { return failure->failure; }
};

// With the executable in place the run reaches this build's publication, which is not there:
// the router ends with that failure recorded (it carries no stage).
TEST(RouterStart, ARouterEndsAtTheMissingPublication) {
  test::TemporaryMachine machine;
  std::filesystem::create_directories(machine.root() / "C" / "Games");
  std::ofstream(machine.root() / "C" / "Games" / "a.exe") << "game";
  StartedRouter router(kRouterStartPermits);
  router.io.run();
  EXPECT_TRUE(router.finished());
  const auto stored = router.stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->step, kUnstagedSetupStep);
  EXPECT_FALSE(stored->native.has_value());
  EXPECT_FALSE(router.flags.outcome_first->load());
  EXPECT_FALSE(router.flags.files_missing->load());
  auto steps = host_dispatcher_steps({}, {});
  const DispatchRecord record;
  const VerifiedExecutable executable;
  auto published = testing::run_coroutine(steps.publish(RoutingOwner{}, record, executable));
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().display(),
            "native application publication not available in this build");
}

// A road's executables are checked by its scope port, whose answer the step passes on as is.
TEST(RouterStart, TheRoadsPortChecksItsExecutables) {
  auto port = std::make_shared<ScopePortDouble>();
  port->executable_check = base::fail(
      with_failure_step(ServiceError::of(IoError::windows(2)), Gen2FailureStep::file_validation));
  auto road = std::make_shared<HostScopeRoad>();
  road->scope_port = port;
  auto steps = host_dispatcher_steps({}, {}, road);
  auto verified = steps.verify(DispatchRecord{}, "C:\\Games\\a.exe");
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(probe_failure(verified.error()).step, 1);
  EXPECT_EQ(probe_failure(verified.error()).native, std::optional<std::uint32_t>(2u));
  EXPECT_EQ(port->executables_verified, std::vector<std::string>{"C:\\Games\\a.exe"});
}

// An absent executable fails its verification with a file validation record (Win32 2, the
// absence family): the restart policy takes it for a game-file change, so the router waits for
// the game's files instead of ending; a stop then ends it without an outcome.
TEST(RouterStart, AnAbsentExecutablesRecordSendsTheRouterIntoTheFileWait) {
  test::TemporaryMachine machine;
  StartedRouter router(kRouterStartPermits);
  while (!router.flags.game_files_waiting->load() && router.io.run_one()) {
  }
  EXPECT_TRUE(router.flags.game_files_waiting->load());
  EXPECT_FALSE(router.finished());
  asio::post(router.io, [&] { router.stop.send(true); });
  router.io.run();
  EXPECT_TRUE(router.finished());
  EXPECT_FALSE(router.stored().has_value());
  EXPECT_FALSE(router.flags.game_files_waiting->load());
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
  using Call = ScopeRegistryDouble::Call;
  auto registry = std::make_shared<ScopeRegistryDouble>();
  auto owner = std::make_shared<Gen2AccountBackend>();
  owner->session = std::make_shared<LockedAccountSession>();
  const ApplicationKey key{7};

  auto holds = std::make_shared<ApplicationHolds>();
  Broadcast<bool>::Sender router_task_ended(false);
  auto set = new_game_router_set(std::make_shared<TaskPermits>(kGameTaskPermits), holds, registry,
                                 [&](GameRouterStart) {
                                   return ControllerTask{router_task_ended.subscribe(), {}};
                                 });
  GamePlanEntry entry;
  entry.game = "alpha";
  entry.identity = "alpha-identity";
  entry.applications = {key};
  entry.start = std::make_shared<const DispatchRecord>();
  ASSERT_TRUE(refresh_game_router(set, {}, owner, {entry}).ok());
  registry->calls.clear();

  asio::io_context io;
  auto tasks = std::make_shared<base::TaskSet<bool>>(io.get_executor(), nullptr);
  auto drain = release_game_router_set(set, host_scope_stop_starter(tasks, registry));
  ASSERT_TRUE(drain.has_value());
  EXPECT_TRUE(set.routers.empty() || set.routers.begin()->second.empty());
  const Call stop_asked{"stop_session_scopes_for_keys", owner->session, {key}};
  EXPECT_EQ(registry->calls, std::vector<Call>{stop_asked});
  EXPECT_EQ(holds->counts.count(key), 1u);
  EXPECT_FALSE(release_game_router_set(set, host_scope_stop_starter(tasks, registry)));
  EXPECT_EQ(registry->calls, std::vector<Call>{stop_asked});

  // The drain waits for the router's own task, then for its scope stop task, the owner's scopes
  // of the router's applications.
  auto handle = start_group_task(*tasks, std::move(*drain));
  io.poll();
  EXPECT_EQ(registry->calls, std::vector<Call>{stop_asked});
  router_task_ended.send(true);
  io.restart();
  io.poll();
  const Call entry_stop{"stop_entry_scopes", owner->session, {key}};
  EXPECT_EQ(registry->calls, (std::vector<Call>{stop_asked, entry_stop}));
  EXPECT_FALSE(handle.finished.borrow());
  EXPECT_EQ(holds->counts.count(key), 1u);
  ASSERT_EQ(registry->entry_stop_ends.size(), 1u);
  registry->entry_stop_ends[0]->send(true);
  io.restart();
  io.run();
  EXPECT_TRUE(handle.finished.borrow());
  EXPECT_EQ(holds->counts.count(key), 0u);
  EXPECT_EQ(registry->calls, (std::vector<Call>{stop_asked, entry_stop}));
}

}  // namespace
}  // namespace quorvan::v1_client_service
