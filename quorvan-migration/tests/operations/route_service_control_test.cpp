// Starting and stopping the route service against a laid-out store under the service manager.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>

#include <thread>

#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/removal/removal_services.hpp"
#include "quorvan_migration/operations/runtime_exchanges.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
namespace svc = platform::service;
using namespace std::chrono_literals;

class RouteServiceControl : public ::testing::Test {
 protected:
  // The steps build on one another, so each is a fatal assertion. When one fails, GoogleTest skips
  // the test body, which may therefore dereference client_ and store_ without a check.
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_LAYOUT), 0);
    // The manager must report ready before the first client below opens a connection to it.
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    // The driver the route service depends on, loaded.
    {
      // This client lives only for the block; the one the tests keep is opened after the route
      // service is registered.
      auto scm = platform::ServiceManagerClient::open();
      ASSERT_TRUE(scm.ok());
      ASSERT_TRUE(test::run_standin_driver(scm.value(), QUORVAN_TEST_SERVICE));
    }
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    // An existing directory is fine here, but the copy that follows throws if a program of that
    // name is already there.
    std::filesystem::create_directories(boundary.value());
    // A copy, not a link: the runtime pipe's client proves the server by its program path.
    std::filesystem::copy_file(QUORVAN_TEST_SERVICE,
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

  std::size_t starts() {
    // The history is read from the manager, so a start made by any caller counts, including one
    // made directly through client_. A history that cannot be read counts as 0.
    auto history = client_->service_history(kRouteServiceName);
    if (!history.ok()) return 0;
    // Only a line equal to "started" is counted; a line with more text after that word is not.
    return static_cast<std::size_t>(
        std::count(history->begin(), history->end(), std::string("started")));
  }
  // Starts made, and starts refused because a stopped service's process had not ended yet.
  std::size_t start_attempts() {
    auto history = client_->service_history(kRouteServiceName);
    if (!history.ok()) return 0;
    // Refusals are matched by their prefix because more text may follow it. A history of
    // "started", "start-refused" and "started" gives 3 here and 2 in starts().
    return static_cast<std::size_t>(std::count_if(history->begin(), history->end(), [](auto& line) {
      return line == "started" || line.starts_with("start-refused");
    }));
  }

  // The route service answers on the runtime pipe with `scopes` live scopes from its next start.
  void serve_runtime_pipe(std::uint64_t scopes) {
    // Opening the file truncates it, so a later call replaces the earlier number. To make a new
    // number count, a running service has to be stopped and started again.
    std::ofstream(machine_.root() / "test-service.runtime-scopes") << scopes;
  }
  // The manager handle is local to this call; callers go on using the returned service handle
  // after it is gone.
  base::Result<ServiceHandle, MigrationError> route_service() {
    auto manager = open_service_manager();
    if (!manager.ok()) return base::fail(manager.error());
    return open_runtime_service_for_kind(manager.value(), kRouteServiceKind);
  }
  // Stopped, and its process gone: the manager answers a wait for "running" with 1062.
  void stop_and_wait() {
    (void)client_->stop_service(kRouteServiceName);
    // The result of the stop request is dropped because the service may have stopped by itself
    // already. What counts is that the stopped state is reached.
    ASSERT_TRUE(client_->wait_for_state(kRouteServiceName, svc::kStopped, 30s).ok());
    // The stopped state alone is not enough: a start made while the old process is still ending is
    // refused, which would disturb the start counts of a test that starts the service again.
    auto ended = client_->wait_for_state(kRouteServiceName, svc::kRunning, 30s);
    ASSERT_FALSE(ended.ok());
    ASSERT_EQ(ended.error().code, platform::win32::kServiceNotActive);
  }

  // Members are destroyed in reverse order, so the snapshot and the client go first, then the
  // manager process, and the machine it runs on last. Keep machine_ ahead of the others.
  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
  // Optional because a snapshot exists only after the store was opened in SetUp; the operations
  // under test take it by reference.
  std::optional<ProtectedStoreSnapshot> store_;
};

// No scope count is written here, so the service runs without answering on its pipe. That makes
// the first stop below fail although nothing uses the service.
TEST_F(RouteServiceControl, StartsAndWaitsUntilRunning) {
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  auto status = client_->query_service_status(kRouteServiceName);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, svc::kRunning);
  EXPECT_NE(status->process_id, 0u);
  // Running already: no second start.
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  // One start after two successful calls shows that the second call found the service running and
  // left it alone.
  EXPECT_EQ(starts(), 1u);

  // Without an idle answer from the service it is not stopped.
  auto busy = stop_route_service_before_credentials(*store_);
  ASSERT_FALSE(busy.ok());
  // A missing answer is treated like a busy one: the step needs a positive statement that the
  // service is idle.
  EXPECT_EQ(busy.error().variant(), Variant::RouteBusy);
  // The step will not stop the service in this state, so the test stops it directly to reach the
  // next case.
  ASSERT_TRUE(client_->stop_service(kRouteServiceName).ok());
  ASSERT_TRUE(client_->wait_for_state(kRouteServiceName, svc::kStopped, 30s).ok());
  // A stopped service whose process has not ended yet is not taken as stopped; the manager answers
  // a wait for "running" with 1062 once the process is gone.
  auto ended = client_->wait_for_state(kRouteServiceName, svc::kRunning, 30s);
  ASSERT_FALSE(ended.ok());
  ASSERT_EQ(ended.error().code, platform::win32::kServiceNotActive);
  // With service and process both gone there is nobody left to ask, and the step succeeds without
  // an idle answer.
  EXPECT_TRUE(stop_route_service_before_credentials(*store_).ok());
}

TEST_F(RouteServiceControl, AServiceThatStopsAtOnceGetsThreeStarts) {
  // The file makes the test program end right after each start, so the running state the operation
  // waits for does not last.
  std::ofstream(machine_.root() / "test-service.stop-at-once") << "1";
  auto started = start_route_service_and_wait(*store_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().variant(), Variant::PendingOperation);
  // All three tries are counted together because a retry can come while the previous process is
  // still ending. One "started" with two refusals and three times "started" are both valid
  // histories.
  EXPECT_EQ(start_attempts(), 3u);
  // At least one try must have got through, or the test would not have exercised a service that
  // stops by itself.
  EXPECT_GE(starts(), 1u);
}

TEST_F(RouteServiceControl, AChangedRegistrationEndsTheStep) {
  auto config = client_->query_service_config(kRouteServiceName);
  ASSERT_TRUE(config.ok());
  // Only the arguments differ; the rest of the configuration is written back as it was read, so
  // the argument list alone accounts for the refusal.
  config->arguments = {"--other"};
  ASSERT_TRUE(client_->change_service_config(kRouteServiceName, config.value()).ok());
  auto started = start_route_service_and_wait(*store_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), MigrationError::Evidence);
  // Zero starts shows that the registration is compared before the service is started, not after.
  EXPECT_EQ(starts(), 0u);
}

// Two rounds with the same calls: 2 live scopes must keep the service running, 0 must let it be
// stopped.
TEST_F(RouteServiceControl, TheServiceIsStoppedOnlyOnceItSaysItIsIdle) {
  serve_runtime_pipe(2);
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  auto service = route_service();
  ASSERT_TRUE(service.ok());
  auto scopes = query_route_service_scopes(*store_, service.value());
  ASSERT_TRUE(scopes.ok()) << scopes.error().debug();
  // The number written to the file comes back through the pipe unchanged, which proves that the
  // refusal below rests on a real count and not on a missing answer.
  EXPECT_EQ(scopes.value(), 2u);
  auto busy = stop_route_service_before_credentials(*store_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), Variant::RouteBusy);
  auto status = client_->query_service_status(kRouteServiceName);
  ASSERT_TRUE(status.ok());
  // The refusal must also leave the service alone, so the state is read back from the manager.
  EXPECT_EQ(status->status.current_state, svc::kRunning);
  // The service reads its count at a start, so the first run has to be completely over before 0
  // can take effect.
  stop_and_wait();

  serve_runtime_pipe(0);
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  // Idle: the stop is sent. A stopped service whose process is still ending is not yet taken as
  // stopped; the next run of the step finds it gone.
  auto stopped = stop_route_service_before_credentials(*store_);
  // Both outcomes are right, depending on whether the process ends before the step looks. A
  // failure may only be the pending one, and the state checked next is stopped in either case.
  if (!stopped.ok()) {
    EXPECT_EQ(stopped.error().variant(), Variant::PendingOperation);
  }
  status = client_->query_service_status(kRouteServiceName);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, svc::kStopped);
  stop_and_wait();
  // Once the process is gone the repeated step must succeed, whichever outcome the first run had.
  EXPECT_TRUE(stop_route_service_before_credentials(*store_).ok());
}

// The probe has to tell two cases apart: no server on the pipe is pending, while a server in
// another process is Untrusted, even though the real service is running at the same time.
TEST_F(RouteServiceControl, OnlyTheRunningServiceMayAnswerTheIdleProbe) {
  // Running, but nobody serves the pipe.
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  auto service = route_service();
  ASSERT_TRUE(service.ok());
  auto absent = query_route_service_scopes(*store_, service.value());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().variant(), Variant::PendingOperation);
  // The query reports the absent server as pending; the stop step turns the same missing answer
  // into RouteBusy.
  EXPECT_EQ(stop_route_service_before_credentials(*store_).error().variant(), Variant::RouteBusy);

  // Another process of the machine serves the pipe: it is not the service's process.
  auto access = platform::object_security_from_sddl("D:P(A;;GA;;;WD)", 1);
  ASSERT_TRUE(access.ok());
  platform::PipeInstanceOptions options;
  // Asking for the first instance makes creation fail if the name is already served, so success
  // also confirms that the route service is not on the pipe.
  options.first_instance = true;
  // The descriptor grants everyone full access. The client can therefore connect, and what refuses
  // it is the check of the server's process, not the pipe's permissions.
  options.access = std::move(access.value());
  auto impostor = platform::NamedPipeServer::create(kRuntimePipeName, options);
  ASSERT_TRUE(impostor.ok());
  // Accepting blocks until a client arrives, and the query runs on the test's own thread, so the
  // server side needs another. Its deadlines of 10 s and 2 s bound the join; the read's result is
  // ignored because the client may leave without sending.
  std::thread answer([&] {
    if (impostor->connect(std::chrono::steady_clock::now() + 10s).ok()) {
      std::array<std::uint8_t, 4> prefix{};
      (void)impostor->read_exact(prefix, std::chrono::steady_clock::now() + 2s);
    }
  });
  auto foreign = query_route_service_scopes(*store_, service.value());
  // Join before any fatal assertion: an early return would destroy a thread that is still
  // joinable, and that terminates the whole test program.
  answer.join();
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Untrusted);
  stop_and_wait();
}

// The same call is made in three situations: stopped and not allowed to start, stopped and
// allowed, and already running. The counters starts() and asked show separately what each call
// did.
TEST_F(RouteServiceControl, TheRuntimeIsStartedOnlyWhenAllowedAndThenAskedForItsCompletion) {
  // The exchange is asked only of a running service with a process, and its answer is the
  // step's answer.
  int asked = 0;
  // A recognisable error serves as the exchange's answer. Getting exactly this value back proves
  // that the result was passed through and not produced by the start itself.
  const auto answer = MigrationError::contract_absent("completion answer");
  RuntimeCompletionExchange complete =
      [&](const ProtectedStoreSnapshot&, const platform::ScManagerHandle&,
          const platform::ServiceHandle&) -> base::Result<NativePrecommitRecord, MigrationError> {
    ++asked;
    auto status = client_->query_service_status(kRouteServiceName);
    // EXPECT is used because the lambda returns a value, and GoogleTest's fatal assertions work
    // only in functions returning void.
    EXPECT_TRUE(status.ok() && status->status.current_state == svc::kRunning &&
                status->process_id != 0);
    return base::fail(answer);
  };
  // The flag false forbids a start, so a stopped service ends the step as pending before the
  // exchange is reached.
  auto held = start_public_runtime(*store_, false, complete);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().variant(), Variant::PendingOperation);
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(asked, 0);

  auto started = start_public_runtime(*store_, true, complete);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), answer) << started.error().debug();
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(asked, 1);
  // Running already: asked again without a second start.
  auto again = start_public_runtime(*store_, false, complete);
  // False is enough this time: the flag governs only the starting, and a service that already runs
  // is asked either way.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), answer);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(asked, 2);
  stop_and_wait();
}

TEST_F(RouteServiceControl, AStartThatFailsNamesItsCall) {
  // The fault makes the named call fail with the given code, so the failure does not depend on the
  // state of the service.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "StartServiceW", 1058).ok());
  // This exchange must not run. Reaching it marks the test as failed, and it still returns an
  // error so that the caller can finish.
  const RuntimeCompletionExchange never = [](const ProtectedStoreSnapshot&,
                                              const platform::ScManagerHandle&,
                                              const platform::ServiceHandle&)
      -> base::Result<NativePrecommitRecord, MigrationError> {
    ADD_FAILURE() << "a service that did not start was asked for its completion";
    return base::fail(MigrationError::Binding);
  };
  auto refused = start_public_runtime(*store_, true, never);
  ASSERT_FALSE(refused.ok());
  // The error carries the failing call, the step it belongs to and the unchanged code: 1058 was
  // injected and 1058 is expected.
  EXPECT_EQ(refused.error(), MigrationError::native("StartServiceW.public_runtime", 1058));
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "QueryServiceStatusEx", 6).ok());
  auto unread = start_public_runtime(*store_, true, never);
  ASSERT_FALSE(unread.ok());
  // A status that cannot be read is reported under its own call name, so it cannot be mistaken for
  // the refused start above.
  EXPECT_EQ(unread.error(), MigrationError::native("QueryServiceStatusEx.public_runtime", 6));
}

TEST(RouteTransitionLock, OneHolderAtATimeUntilItsFileIsClosed) {
  test::TemporaryMachine machine;
  const auto path = machine.root() / "public-install.json";
  std::ofstream(path) << "{}";
  // The installed record is read-only; the lock needs no more than read access.
  for (const int access : {O_RDWR, O_RDONLY}) {
    SCOPED_TRACE(access);
    platform::FileHandle first(::open(path.c_str(), access | O_CLOEXEC));
    // A second open of the same path gives an independent handle. That the two exclude each other
    // within one process shows that the lock belongs to the open file, not to the process.
    platform::FileHandle second(::open(path.c_str(), access | O_CLOEXEC));
    ASSERT_TRUE(first.valid() && second.valid());
    ASSERT_TRUE(acquire_route_transition_lock(first).ok());
    // With a wait of 300 ms the caller tries until the time is up and gets the pending error,
    // unlike the single attempt below.
    auto held = acquire_route_transition_lock(second, 300ms);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().variant(), Variant::PendingOperation);
    // One attempt without a wait is refused as that attempt's own error.
    auto once = acquire_route_transition_lock(second, 0ms);
    ASSERT_FALSE(once.ok());
    EXPECT_EQ(once.error(), MigrationError::native("LockFile.route_transition", 33));
    // Released when the holder's file is closed.
    first = platform::FileHandle();
    // No wait is granted here, so the lock must be free as soon as the holder's handle has been
    // closed.
    EXPECT_TRUE(acquire_route_transition_lock(second, 0ms).ok());
  }
  // An invalid handle fails under the same call name but with 87 instead of 33, so a caller can
  // tell it from a lock that is held.
  auto closed = acquire_route_transition_lock(platform::FileHandle(), 0ms);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), MigrationError::native("LockFile.route_transition", 87));
}

TEST(RouteTransitionLock, AWaiterTakesTheLockWhenTheHolderLetsGo) {
  test::TemporaryMachine machine;
  const auto path = machine.root() / "public-install.json";
  std::ofstream(path) << "{}";
  platform::FileHandle first(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  platform::FileHandle second(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_TRUE(acquire_route_transition_lock(first).ok());
  // The holder lets go from another thread while (or before) the waiter waits; the waiter's
  // deadline is far beyond, so only the release can end its wait with the lock.
  std::thread holder([&] { first = platform::FileHandle(); });
  auto taken = acquire_route_transition_lock(second, 30s);
  // The thread assigns to first by reference, so it must be finished before this function can
  // return; the assertion on the result therefore comes after the join.
  holder.join();
  ASSERT_TRUE(taken.ok()) << taken.error().debug();
  platform::FileHandle third(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // A third handle is refused, which proves that second really owns the lock and did not merely
  // stop waiting.
  auto refused = acquire_route_transition_lock(third, 50ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::PendingOperation);
}

}  // namespace
}  // namespace quorvan::migration

namespace quorvan::migration {
namespace {

// Before the drain: the route service held and stopped, the recovery service run once.
class RemovalServices : public RouteServiceControl {
 protected:
  void SetUp() override {
    RouteServiceControl::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    // The same test program under a second file name serves as the recovery service, so the
    // control files under the machine root steer it as well.
    std::filesystem::copy_file(QUORVAN_TEST_SERVICE, boundary.value() / "QuorvanRecovery.exe");
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(ensure_runtime_service(manager.value(), kRecoveryServiceKind).ok());
    // The route service gets its failure actions here so that the tests have a restart policy
    // which can be held and put back.
    ASSERT_TRUE(configure_route_service_failure_actions(manager.value()).ok());
    manager_.emplace(std::move(manager.value()));
    auto witness = ensure_boot_witness(true);
    ASSERT_TRUE(witness.ok()) << witness.error().debug();
    witness_.emplace(std::move(witness.value()));
    // The failure detail is kept outside the fixture. Clearing it last keeps text left by the
    // setup, or by an earlier test, out of the checks for an empty detail.
    set_current_failure_detail({});
  }
  base::Result<ServiceHandle, MigrationError> recovery_service() {
    // The handle is opened with start access, and the expected start type and SID type are passed
    // along. A test that changes the registration has to open its handle first.
    return open_verified_runtime_service(*manager_, kRecoveryServiceKind, svc::kDemandStart,
                                         svc::kSidTypeRestricted, platform::service_rights::kStart);
  }
  bool route_restart_policy_set() {
    auto config = client_->query_service_config(kRouteServiceName);
    // A held policy shows as a registration without failure actions. A configuration that cannot
    // be read gives false as well.
    return config.ok() && !config->failure_actions.empty();
  }
  std::optional<ScManagerHandle> manager_;
  std::optional<BootWitness> witness_;
};

TEST_F(RemovalServices, ARunningRouteServiceIsHeldThenStopped) {
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  auto route = route_service();
  ASSERT_TRUE(route.ok());
  // The policy must be present beforehand, or its absence after the stop would prove nothing.
  ASSERT_TRUE(route_restart_policy_set());
  ASSERT_TRUE(stop_route_service_before_recovery(*manager_, route.value()).ok());
  auto status = client_->query_service_status(kRouteServiceName);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, svc::kStopped);
  EXPECT_EQ(status->process_id, 0u);
  EXPECT_FALSE(route_restart_policy_set());
  // Stopped cleanly already: nothing more to do, and it stays stopped.
  ASSERT_TRUE(stop_route_service_before_recovery(*manager_, route.value()).ok());
  // Still a single start: neither the service's failure actions nor the repeated call brought it
  // back.
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(current_failure_detail(), "");
}

TEST_F(RemovalServices, TheStopEndsOnlyOnceTheRouteServicesProcessHasEnded) {
  // The service reports stopped and keeps its process a while: the driver would still refuse the
  // recovery tool as the device's next owner.
  std::ofstream(machine_.root() / "test-service.linger-after-stop") << 300;
  ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
  auto running = client_->query_service_status(kRouteServiceName);
  ASSERT_TRUE(running.ok());
  ASSERT_NE(running->process_id, 0u);
  // The process is opened while it runs, because the status no longer names it after the stop. The
  // handle stays tied to this process even if its number is used again.
  auto process = platform::ProcessHandle::open(running->process_id);
  ASSERT_TRUE(process.ok());
  auto route = route_service();
  ASSERT_TRUE(route.ok());
  auto stopped = stop_route_service_before_recovery(*manager_, route.value());
  ASSERT_TRUE(stopped.ok()) << stopped.error().debug();
  // Checked without waiting: the stop has to return only after the process has ended.
  EXPECT_FALSE(process->running());
  EXPECT_EQ(current_failure_detail(), "");
}

TEST_F(RemovalServices, ARouteServiceThatFailedAndStaysStoppedNeedsNoStop) {
  std::ofstream(machine_.root() / "test-service.stop-at-once") << "7";
  auto manager = open_service_manager();
  ASSERT_TRUE(manager.ok());
  // The restart policy is held first; otherwise the manager could restart the failing service and
  // the count of one start at the end would not hold.
  ASSERT_TRUE(hold_route_service_failure_actions(manager.value()).ok());
  ASSERT_TRUE(client_->start_service(kRouteServiceName, {}).ok());
  stop_and_wait();
  auto route = route_service();
  ASSERT_TRUE(route.ok());
  auto failed = client_->query_service_status(kRouteServiceName);
  ASSERT_TRUE(failed.ok());
  // The 7 from the control file arrives as the service's own exit code, which confirms that this
  // is a stop by failure and not an ordinary one.
  ASSERT_EQ(failed->status.service_specific_exit_code, 7u);
  auto settled = wait_route_service_settled(route.value());
  ASSERT_TRUE(settled.ok()) << settled.error().debug();
  // The service is already at rest, so the wait ends without having seen a change.
  EXPECT_FALSE(settled->changed);
  EXPECT_TRUE(stop_route_service_before_recovery(*manager_, route.value()).ok());
  EXPECT_EQ(starts(), 1u);
}

TEST_F(RemovalServices, TheRecoveryServiceRunsOnceWithRemoveProtection) {
  // The exit code of the recovery service picks the outcome: a stop with 4 counts as done, while
  // one with 25 leaves the step pending with a failure detail.
  const struct {
    const char* exit_code;
    bool done;
  } cases[] = {{"4", true}, {"25", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    std::ofstream(machine_.root() / "test-service.stop-at-once") << c.exit_code;
    auto recovery = recovery_service();
    ASSERT_TRUE(recovery.ok()) << recovery.error().debug();
    set_current_failure_detail({});
    auto ran = start_recovery_service_for_removal(recovery.value(), true, *witness_);
    // The last recorded start must carry the argument. The check comes before the outcome because
    // the service is started in both cases.
    EXPECT_EQ(test::service_starts(*client_, kRecoveryServiceName).back(),
              "started remove-protection");
    if (c.done) {
      EXPECT_TRUE(ran.ok()) << ran.error().debug();
    } else {
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error().variant(), Variant::PendingOperation);
      EXPECT_EQ(current_failure_detail(), "recovery_drain_running");
    }
    // Once started, the route service's restart stays held.
    EXPECT_TRUE(route_restart_policy_set());
    // The old process must be gone before the next case starts the same service, or that start
    // could be refused for a reason the case is not about.
    auto gone = client_->wait_for_state(kRecoveryServiceName, svc::kRunning, 30s);
    ASSERT_FALSE(gone.ok());
  }
}

TEST_F(RemovalServices, ARecoveryServiceStillRunningIsNotStartedAgain) {
  // No control file is written, so the service keeps running after this plain start and is still
  // there when the step looks.
  ASSERT_TRUE(client_->start_service(kRecoveryServiceName, {}).ok());
  ASSERT_TRUE(client_->wait_for_state(kRecoveryServiceName, svc::kRunning, 30s).ok());
  auto recovery = recovery_service();
  ASSERT_TRUE(recovery.ok());
  auto ran = start_recovery_service_for_removal(recovery.value(), false, *witness_);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().variant(), Variant::PendingOperation);
  EXPECT_EQ(current_failure_detail(), "recovery_drain_running");
  // The only entry is the test's own plain start; one made by the step would have added a line
  // with remove-protection.
  EXPECT_EQ(test::service_starts(*client_, kRecoveryServiceName),
            std::vector<std::string>{"started"});
  (void)client_->stop_service(kRecoveryServiceName);
}

TEST_F(RemovalServices, ARecoveryServiceThatCannotStartPutsTheRouteRestartBack) {
  auto manager = open_service_manager();
  ASSERT_TRUE(manager.ok());
  // The hold is set up by the test because the step under test must find the restart policy
  // already removed.
  ASSERT_TRUE(hold_route_service_failure_actions(manager.value()).ok());
  auto recovery = recovery_service();
  ASSERT_TRUE(recovery.ok());
  auto config = client_->query_service_config(kRecoveryServiceName);
  ASSERT_TRUE(config.ok());
  // A disabled service refuses every start. The handle was opened before this change, so the
  // failure comes from the start itself.
  config->start_type = svc::kDisabled;
  ASSERT_TRUE(client_->change_service_config(kRecoveryServiceName, config.value()).ok());
  // The order matters: with false the policy stays held, and only then does true put it back.
  // Reversed, the false case would find the policy already restored.
  for (const bool rearm : {false, true}) {
    SCOPED_TRACE(rearm);
    ::testing::internal::CaptureStderr();
    auto ran = start_recovery_service_for_removal(recovery.value(), rearm, *witness_);
    // The captured text is taken before any fatal assertion, because an early return would leave
    // stderr redirected for the tests that follow.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), MigrationError::native("StartServiceW.public_recovery",
                                                  platform::win32::kServiceDisabled));
    EXPECT_EQ(route_restart_policy_set(), rearm);
    // Putting the policy back writes exactly one JSON line to stderr; leaving it held writes
    // nothing.
    EXPECT_EQ(diagnostics, rearm ? "{\"route_restart_hold\":{\"rearmed\":true}}\n" : "");
  }
}

}  // namespace
}  // namespace quorvan::migration

namespace quorvan::migration {
namespace {

// What an earlier admission reclaim left: its service and its working folder.
class AdmissionReclaimLeftovers : public RouteServiceControl {
 protected:
  void SetUp() override {
    RouteServiceControl::SetUp();
    // As in the other derived fixture, a failed base setup must stop here before the missing
    // manager is used.
    if (HasFatalFailure()) return;
    auto folder = admission_reclaim_directory();
    ASSERT_TRUE(folder.ok());
    folder_ = folder.value();
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    manager_.emplace(std::move(manager.value()));
    set_current_failure_detail({});
  }
  // The service as the reclaim registers it; `arguments` changed makes it another's.
  void register_service(std::vector<std::string> arguments = {"--reclaim-admission-service"}) {
    platform::ServiceConfig config;
    // The path need not exist yet: the manager accepts the registration, and some tests register
    // the service without creating the folder.
    config.binary_path = (folder_ / "QuorvanRecovery.exe").string();
    config.arguments = std::move(arguments);
    // SYSTEM is the owner and has full access together with the administrators; ordinary users may
    // only query the configuration and the status. The list is protected, so nothing is inherited.
    config.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    ASSERT_TRUE(client_->create_service(kAdmissionReclaimServiceName, config).ok());
  }
  // The working folder and its files as the reclaim makes them, under the store's policy.
  void stage(std::initializer_list<const char*> names) {
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine_.root()));
    // The parent folder needs the product's description as well as the working folder; each file
    // gets its own in place().
    for (const auto& made : {folder_.parent_path(), folder_}) {
      ASSERT_TRUE(quorvan::testing::describe_as_product(made)) << made;
    }
    // Each file simply contains its own name, since these tests depend on which files exist and
    // not on what they hold.
    for (const char* name : names) place(name, name);
  }
  void place(const char* name, std::string_view text) {
    // Writing truncates, so a second call with the same name replaces the content, and the
    // description is applied again after every write.
    std::ofstream(folder_ / name) << text;
    ASSERT_TRUE(quorvan::testing::describe_as_product(folder_ / name)) << name;
  }

  std::filesystem::path folder_;
  std::optional<ScManagerHandle> manager_;
};

TEST_F(AdmissionReclaimLeftovers, AStoppedServiceAndItsFolderAreCleared) {
  stage({"QuorvanRecovery.exe", "reclaim.request", "reclaim.result"});
  register_service();
  // This probe answers whether anything is left and fails while something is; the next one
  // classifies the service alone.
  auto left = probe_admission_reclaim_residue(*manager_);
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().variant(), Variant::PendingOperation);
  auto probed = probe_admission_reclaim_service(*manager_);
  ASSERT_TRUE(probed.ok()) << probed.error().debug();
  EXPECT_EQ(probed.value(), AdmissionReclaimService::stopped);

  // For leftovers that the reclaim itself made, this call succeeds and removes both the service
  // and the folder.
  auto cleared = refuse_admission_reclaim_successor(*manager_);
  ASSERT_TRUE(cleared.ok()) << cleared.error().debug();
  EXPECT_FALSE(std::filesystem::exists(folder_));
  auto gone = probe_admission_reclaim_service(*manager_);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone.value(), AdmissionReclaimService::absent);
  EXPECT_TRUE(probe_admission_reclaim_residue(*manager_).ok());
  EXPECT_EQ(current_failure_detail(), "");
}

TEST_F(AdmissionReclaimLeftovers, AForeignServiceOrAnUnknownFileIsLeftAndRefused) {
  // The name and the program path are the reclaim's own; only the argument differs, and that alone
  // makes the service foreign.
  register_service({"--other"});
  auto foreign = refuse_admission_reclaim_successor(*manager_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Binding);
  EXPECT_EQ(current_failure_detail(), "successor_admission_reclaim_foreign_service");
  // The service must still be registered: a foreign entry is reported and not removed.
  auto still = probe_admission_reclaim_service(*manager_);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value(), AdmissionReclaimService::foreign);
  {
    // The service goes once this handle closes.
    auto removable = open_service_with_access(*manager_, kAdmissionReclaimServiceName,
                                              platform::service_rights::kDelete);
    ASSERT_TRUE(removable.ok());
    // The test removes the entry itself so that the second half meets only the folder, without a
    // service in the way.
    ASSERT_TRUE(platform::ServiceApi::remove(removable.value()).ok());
  }

  stage({"reclaim.request", "notes.txt"});
  // The detail of the first refusal is cleared, so the text checked below can only come from the
  // second.
  set_current_failure_detail({});
  auto unknown = refuse_admission_reclaim_successor(*manager_);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), MigrationError::Evidence);
  EXPECT_EQ(current_failure_detail(), "successor_admission_reclaim_residue");
  EXPECT_TRUE(std::filesystem::exists(folder_ / "notes.txt"));
  // The known file survives beside the unknown one, so the folder is judged as a whole before
  // anything in it is deleted.
  EXPECT_TRUE(std::filesystem::exists(folder_ / "reclaim.request"));
}

TEST_F(AdmissionReclaimLeftovers, TheResultIsReadWholeUpToItsLimit) {
  stage({});
  const std::string limit(kReclaimResultLimit, 'x');
  place("reclaim.result", limit);
  auto read = read_admission_reclaim_result();
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read.value(), limit);
  // One byte over the limit is refused outright; the reader does not return a shortened text.
  place("reclaim.result", limit + 'x');
  auto over = read_admission_reclaim_result();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), MigrationError::Evidence);
}

TEST_F(AdmissionReclaimLeftovers, TheServiceIsRegisteredAsProvedStartedAndAwaitedUntilItStops) {
  stage({});
  // This time the service is really started, so the file has to be a program and not the text that
  // stage() would write.
  std::filesystem::copy_file(QUORVAN_TEST_SERVICE, folder_ / "QuorvanRecovery.exe");
  // A service that stops by itself as a refused reclaim does.
  std::ofstream(machine_.root() / "test-service.stop-at-once") << "1";
  auto created = create_admission_reclaim_service(*manager_);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  auto probed = probe_admission_reclaim_service(*manager_);
  ASSERT_TRUE(probed.ok()) << probed.error().debug();
  EXPECT_EQ(probed.value(), AdmissionReclaimService::stopped);
  // Registering twice is the service manager's refusal, never a second entry.
  auto again = create_admission_reclaim_service(*manager_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), MigrationError::native("CreateServiceW.admission_reclaim", 1073));

  auto started = start_admission_reclaim_service(*manager_);
  ASSERT_TRUE(started.ok()) << started.error().debug();
  auto stop = await_admission_reclaim_stop(*manager_);
  ASSERT_TRUE(stop.ok()) << stop.error().debug();
  // The value is a result around an optional, so both layers are checked before the double
  // dereference.
  ASSERT_TRUE(stop->has_value());
  // The stop is reported as two numbers: the general code for a service-specific error and the 1
  // written to the control file.
  EXPECT_EQ(**stop, (ReclaimStop{platform::win32::kServiceSpecificError, 1}));

}

TEST_F(AdmissionReclaimLeftovers, ARunningServiceIsNotStartedAgainAndIsAbandonedOnRequest) {
  stage({});
  std::filesystem::copy_file(QUORVAN_TEST_SERVICE, folder_ / "QuorvanRecovery.exe");
  ASSERT_TRUE(create_admission_reclaim_service(*manager_).ok());
  ASSERT_TRUE(start_admission_reclaim_service(*manager_).ok());
  // The handle has query access only and is opened before the service is abandoned, so the test
  // can follow the stop without going through the functions under test.
  auto watched = platform::ServiceApi::open_service(*manager_, kAdmissionReclaimServiceName,
                                                    platform::service_rights::kQueryStatus);
  ASSERT_TRUE(watched.ok());
  // The second start is tried only once the service is known to run, so the refusal does not
  // depend on how quickly it came up.
  ASSERT_TRUE(platform::ServiceApi::wait_status(watched.value(), platform::service::kRunning,
                                                std::chrono::seconds(30))
                  .ok());
  auto twice = start_admission_reclaim_service(*manager_);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().variant(), Variant::PendingOperation);
  set_current_failure_detail({});
  auto running = refuse_admission_reclaim_successor(*manager_);
  ASSERT_FALSE(running.ok());
  // A running reclaim is refused with a detail of its own, distinct from those for a foreign
  // service and for an unknown file.
  EXPECT_EQ(current_failure_detail(), "successor_admission_reclaim_running");

  abandon_admission_reclaim_service(*manager_);
  // Abandoning returns nothing to check, so its effect is read from the manager with a limit of 30
  // s.
  auto stopped = platform::ServiceApi::wait_status(watched.value(), platform::service::kStopped,
                                                   std::chrono::seconds(30));
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status.current_state, platform::service::kStopped);
}

TEST_F(AdmissionReclaimLeftovers, AnInstallersRemovalClearsThemAndIsRefusedWhileTheStoreOpens) {
  // Only a result file is left and no service is registered; a folder on its own must be cleared
  // too.
  stage({"reclaim.result"});
  auto run = run_removal_engine(RemovalOrigin{kInstallerRemovalOrigin, store_->binding().candidate},
                                false);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), MigrationError::Binding);
  EXPECT_EQ(current_failure_detail(), "successor_worker_refused");
  // The folder is gone although the run was refused, so the leftovers are cleared before the
  // refusal is decided.
  EXPECT_FALSE(std::filesystem::exists(folder_));
  // Nothing of the installation was touched.
  EXPECT_TRUE(verify_store_file_identities(*store_).ok());
}

}  // namespace
}  // namespace quorvan::migration
