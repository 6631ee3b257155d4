/*
 * Checks the service manager by running its daemon as a separate process over a temporary machine
 * root and comparing the Win32 codes and records its client gets back. The fixture starts the
 * daemon, waits until it is ready and then opens the client that its tests share; the tests about
 * persistence replace the daemon while keeping the root. The plain tests further down start no
 * daemon: they cover the dispatcher without a manager, the dispatcher with the test itself playing
 * the manager over a socket pair, the session notification encoding and the process memory
 * counters. Two tests fork and therefore first require a single thread.
 */
#include "platform/model/service_manager.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "frame_socket.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_memory.hpp"
#include "platform/model/service_control.hpp"
#include "testing/processes/process_threads.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

using namespace std::chrono_literals;

class ServiceManagerTest : public ::testing::Test {
 protected:
  // The order matters: the client can only be opened once the daemon is ready. A fatal failure
  // here keeps the test body from running, which is why the tests use scm_ without checking that
  // it is set.
  void SetUp() override {
    manager_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager_->ready());
    auto client = ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    scm_.emplace(std::move(client.value()));
  }

  // Sets nothing but the binary path; a test that depends on another field assigns it itself.
  static ServiceConfig config(std::string binary) {
    ServiceConfig c;
    c.binary_path = std::move(binary);
    return c;
  }

  // Turns success into 0 so that a table can compare plain numbers. It takes only results without
  // a value, so other results are unpacked where they are used.
  std::uint32_t error_of(const base::Result<void, Win32Error>& r) {
    return r.ok() ? 0 : r.error().code;
  }

  // Members are destroyed in reverse order: the client goes first, then the daemon, and the
  // machine root they both rely on goes last.
  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> manager_;
  std::optional<ServiceManagerClient> scm_;
};

TEST_F(ServiceManagerTest, RecordOperationsAnswerWin32Codes) {
  ASSERT_EQ(error_of(scm_->create_service("Svc", config("/bin/true"))), 0u);
  ServiceConfig disabled = config("/bin/true");
  disabled.start_type = service::kDisabled;
  ASSERT_EQ(error_of(scm_->create_service("Off", disabled)), 0u);
  // Creating a service does not look for its binary. The missing program is only reported when the
  // service is started, as code 2 in the table below.
  ASSERT_EQ(error_of(scm_->create_service("Gone", config("/nonexistent/program"))), 0u);

  struct Case {
    const char* what;
    std::uint32_t got;
    std::uint32_t want;
  };
  // The calls run from top to bottom while the table is built, and the loop afterwards only
  // compares. The stop and control rows make their call twice, once to test it and once for its
  // code; both fail alike because Svc was never started.
  const Case cases[] = {
      {"create twice", error_of(scm_->create_service("Svc", config("/bin/true"))), 1073},
      {"relative binary", error_of(scm_->create_service("Rel", config("bin/true"))), 87},
      {"name with a slash", error_of(scm_->create_service("a/b", config("/bin/true"))), 123},
      {"configure missing", error_of(scm_->change_service_config("Nope", config("/bin/true"))),
       1060},
      {"start missing", error_of(scm_->start_service("Nope")), 1060},
      {"start disabled", error_of(scm_->start_service("Off")), 1058},
      {"start missing binary", error_of(scm_->start_service("Gone")), 2},
      {"stop not started",
       scm_->stop_service("Svc").ok() ? 0 : scm_->stop_service("Svc").error().code, 1062},
      {"control not started",
       scm_->deliver_control("Svc", 4).ok() ? 0 : scm_->deliver_control("Svc", 4).error().code,
       1062},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // No handle to Svc is held, so the delete takes effect at once and the next query no longer
  // finds it.
  ASSERT_EQ(error_of(scm_->delete_service("Svc")), 0u);
  auto gone = scm_->query_service_status("Svc");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, 1060u);
}

TEST_F(ServiceManagerTest, RecordsSurviveTheDaemon) {
  // Fills in many fields, including a list of actions and a name with a backslash, so that the
  // comparison at the end covers more than the defaults.
  ServiceConfig c = config("/bin/sleep");
  c.arguments = {"30"};
  c.service_identity = "NT SERVICE\\Example";
  c.reset_period_s = 60;
  c.failure_actions = {{service::kActionRestart, 100}, {service::kActionNone, 0}};
  c.failure_actions_on_non_crash_failures = true;
  ASSERT_EQ(error_of(scm_->create_service("Kept", c)), 0u);
  // The explicit stop is needed because the assignment below constructs the new daemon before it
  // destroys the old object; without it two daemons would share one root.
  manager_->stop();
  manager_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager_->ready());
  // This is the client opened against the first daemon, so it must also keep working once that
  // daemon has been replaced.
  auto read = scm_->query_service_config("Kept");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), c);
}

// A reply is written whole however much the client's socket takes at once.
TEST_F(ServiceManagerTest, AReplyLargerThanTheSocketBufferArrivesWhole) {
  ServiceConfig c = config("/bin/true");
  // Eight arguments of 64 KiB make 524,288 bytes, which have to pass whole in the create request
  // as well as in the reply.
  c.arguments.assign(8, std::string(64 * 1024, 'a'));
  ASSERT_EQ(error_of(scm_->create_service("Large", c)), 0u);
  auto read = scm_->query_service_config("Large");
  ASSERT_TRUE(read.ok()) << read.error().code;
  EXPECT_EQ(read.value(), c);
}

TEST_F(ServiceManagerTest, ProcessThatNeverDispatchesFailsToStartAndGetsItsFailureActions) {
  ServiceConfig c = config("/bin/true");
  // The first failure restarts the service without delay and the second does nothing, which limits
  // the test to exactly two runs.
  c.failure_actions = {{service::kActionRestart, 0}, {service::kActionNone, 0}};
  ASSERT_EQ(error_of(scm_->create_service("Quits", c)), 0u);
  // The program exits at once with code 0, yet the start fails because the process never connected
  // as a service.
  EXPECT_EQ(error_of(scm_->start_service("Quits")), win32::kServiceRequestTimeout);

  std::vector<std::string> history;
  // The restart goes on after start_service has returned, so the history is polled, with at most
  // 500 sleeps of 10 ms, about five seconds. If six entries never come, the comparison below fails
  // and shows what did arrive.
  for (int i = 0; i < 500; ++i) {
    auto h = scm_->service_history("Quits");
    ASSERT_TRUE(h.ok());
    history = h.value();
    if (history.size() >= 6) break;
    std::this_thread::sleep_for(10ms);
  }
  // Each run adds three entries. The count rises from 1 to 2 and picks the action: type=1 is the
  // restart, type=0 is no action.
  const std::vector<std::string> expected = {
      "started", "exited code=0", "failure-action count=1 type=1 delay_ms=0",
      "started", "exited code=0", "failure-action count=2 type=0 delay_ms=0",
  };
  EXPECT_EQ(history, expected);
  auto status = scm_->query_service_status("Quits");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, service::kStopped);
  // The service's recorded exit code is not the process's own 0: ending without ever dispatching
  // counts as an abort.
  EXPECT_EQ(status->status.win32_exit_code, win32::kProcessAborted);
}

// The daemon answers a wait itself: at once for a state already reached, with 1062 for a state a
// stopped service with no restart coming cannot reach, and with 1460 when a reachable state does
// not come within the budget.
TEST_F(ServiceManagerTest, WaitForStateIsAnsweredByTheDaemon) {
  // After the failed start, Later has a restart pending, so running is still reachable for it.
  // Idle has no failure actions, so for it running is out of reach.
  ServiceConfig restarts = config("/bin/true");
  restarts.failure_actions = {{service::kActionRestart, 600'000}};
  ASSERT_EQ(error_of(scm_->create_service("Idle", config("/bin/true"))), 0u);
  ASSERT_EQ(error_of(scm_->create_service("Later", restarts)), 0u);
  EXPECT_EQ(error_of(scm_->start_service("Later")), win32::kServiceRequestTimeout);

  auto stopped = scm_->wait_for_state("Idle", service::kStopped, 30s);
  ASSERT_TRUE(stopped.ok()) << stopped.error().code;
  EXPECT_EQ(stopped->status.current_state, service::kStopped);
  struct Case {
    const char* service;
    std::uint32_t state;
    std::chrono::milliseconds budget;
    std::uint32_t want;
  };
  // Idle and Missing get a long budget although their answer does not depend on time. Had the
  // daemon merely waited, Idle would end with kTimeout and not kServiceNotActive.
  const Case cases[] = {
      {"Idle", service::kRunning, 30s, win32::kServiceNotActive},
      {"Later", service::kRunning, 100ms, win32::kTimeout},  // its restart is ten minutes away
      {"Missing", service::kStopped, 30s, win32::kServiceDoesNotExist},
  };
  for (const auto& c : cases) {
    auto waited = scm_->wait_for_state(c.service, c.state, c.budget);
    ASSERT_FALSE(waited.ok()) << c.service;
    EXPECT_EQ(waited.error().code, c.want) << c.service;
  }
}

// A stopped service deleted while a handle is open stays, stopped and marked, until the handle
// closes: a wait for its stop through that handle is answered whether its process ended before
// or after the delete.
TEST_F(ServiceManagerTest, ADeletedServiceStaysWhileAHandleIsOpen) {
  ASSERT_EQ(error_of(scm_->create_service("Held", config("/bin/true"))), 0u);
  {
    // The handle lives until the end of this block, and its destruction is what lets the pending
    // delete finish.
    auto hold = scm_->hold_service("Held");
    ASSERT_TRUE(hold.ok()) << hold.error().code;
    ASSERT_EQ(error_of(scm_->delete_service("Held")), 0u);
    auto stopped = scm_->wait_for_state("Held", service::kStopped, 30s);
    ASSERT_TRUE(stopped.ok()) << stopped.error().code;
    EXPECT_EQ(stopped->status.current_state, service::kStopped);
    // The name stays taken while the record is marked, and the code differs from the 1073 given
    // for an ordinary duplicate.
    EXPECT_EQ(error_of(scm_->create_service("Held", config("/bin/true"))),
              win32::kServiceMarkedForDelete);
  }
  // The same wait that succeeded inside the block now finds no service, since the handle has
  // closed.
  auto gone = scm_->wait_for_state("Held", service::kStopped, 30s);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, win32::kServiceDoesNotExist);
}

// A service deleted while a handle kept it is gone after a restart, even when the machine went
// down with the handle still open (as Windows drops a service marked for deletion at boot).
TEST_F(ServiceManagerTest, ADeletedServiceHeldAcrossARestartIsGoneAfterIt) {
  ASSERT_EQ(error_of(scm_->create_service("Held", config("/bin/true"))), 0u);
  ASSERT_EQ(error_of(scm_->create_service("Kept", config("/bin/true"))), 0u);
  // Declared at test scope so that it is still open when the daemon goes down, which leaves the
  // delete pending at that moment.
  auto hold = scm_->hold_service("Held");
  ASSERT_TRUE(hold.ok()) << hold.error().code;
  ASSERT_EQ(error_of(scm_->delete_service("Held")), 0u);
  scm_.reset();
  // Reset before the assignment, because assigning alone would start the new daemon while the old
  // object still existed.
  manager_.reset();
  manager_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager_->ready());
  auto client = ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  auto gone = client->query_service_status("Held");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, win32::kServiceDoesNotExist);
  // Kept went through the same restart without being deleted, so the loss of Held comes from its
  // delete mark and not from lost records.
  EXPECT_TRUE(client->query_service_status("Kept").ok());
  EXPECT_EQ(error_of(client->create_service("Held", config("/bin/true"))), 0u);
}

// Another local account reaches the manager's socket as the daemon made it, and may do what an
// ordinary account may: list, open, read status and configuration, wait, and hand a service a
// user-defined control. Every change to a service's registration or state is refused with 5.
TEST_F(ServiceManagerTest, AnotherAccountReadsButCannotChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(error_of(scm_->create_service("Svc", config("/bin/true"))), 0u);
  // Execute permission without read lets the other account pass through the root to the socket but
  // not list the directory.
  std::filesystem::permissions(machine_.root(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
  // The child runs ordinary code: sound only while this process has no other threads.
  ASSERT_EQ(testing::thread_count(), 1u);
  // The child leaves only through _exit, so it never runs the destructors of the fixture it
  // inherited or reports as a second test run. Its exit code names the stage that failed: 2 for
  // the change of account, 3 for opening the client, 4 for the reads and 5 for the changes.
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first: once the user is no longer root, the process may not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto other = ServiceManagerClient::open();
    if (!other.ok()) ::_exit(3);
    // Reads, each answered as it is for root.
    auto listed = other->list_services();
    auto status = other->query_service_status("Svc");
    auto stored = other->query_service_config("Svc");
    auto hold = other->hold_service("Svc");
    auto waited = other->wait_for_state("Svc", service::kStopped, 30s);
    auto missing = other->query_service_status("Nope");
    // A user-defined control passes the gate (the stopped service is not active); a pause does not.
    auto user_control = other->deliver_control("Svc", 200);
    bool reads = listed.ok() && *listed == std::vector<std::string>{"Svc"} && status.ok() &&
                 status->status.current_state == service::kStopped && stored.ok() &&
                 stored->binary_path == "/bin/true" && hold.ok() && waited.ok() &&
                 !missing.ok() && missing.error().code == win32::kServiceDoesNotExist &&
                 !user_control.ok() && user_control.error().code == win32::kServiceNotActive;
    if (!reads) ::_exit(4);
    // Generic because the calls return results of different types. Only kAccessDenied counts, so a
    // call that fails for another reason is not taken for a refusal.
    auto refused = [](const auto& r) { return !r.ok() && r.error().code == win32::kAccessDenied; };
    // Evaluation stops at the first call that is not refused. Reading the service history is
    // refused here too, although it changes nothing.
    bool changes = refused(other->create_service("Evil", config("/bin/sh"))) &&
                   refused(other->change_service_config("Svc", config("/bin/sh"))) &&
                   refused(other->start_service("Svc", {})) &&
                   refused(other->stop_service("Svc")) &&
                   refused(other->deliver_control("Svc", service::kControlStop)) &&
                   refused(other->deliver_control("Svc", 2)) &&
                   refused(other->service_history("Svc")) &&
                   refused(other->delete_service("Svc"));
    ::_exit(changes ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refusals are checked for effect as well, through the fixture's own client: no Evil record,
  // the old binary path and no start of Svc.
  auto evil = scm_->query_service_status("Evil");
  ASSERT_FALSE(evil.ok());
  EXPECT_EQ(evil.error().code, win32::kServiceDoesNotExist);
  auto kept = scm_->query_service_config("Svc");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->binary_path, "/bin/true");
  EXPECT_TRUE(test::service_starts(*scm_, "Svc").empty());
}

// No ManagerProcess is started here, so each call has to fail by itself, and with its own code:
// the dispatcher and the handler cannot connect, while an empty status handle is rejected as
// invalid.
TEST(ServiceDispatcher, FromAConsoleEveryCallFails) {
  test::TemporaryMachine machine;
  ServiceTableEntry table[] = {{"Any", [](std::vector<std::string>) {}}};
  auto dispatched = start_service_ctrl_dispatcher(table);
  ASSERT_FALSE(dispatched.ok());
  EXPECT_EQ(dispatched.error().code, win32::kFailedServiceControllerConnect);
  auto handler = register_service_ctrl_handler_ex(
      "Any", [](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) { return 0u; });
  ASSERT_FALSE(handler.ok());
  EXPECT_EQ(handler.error().code, win32::kFailedServiceControllerConnect);
  auto status = set_service_status(ServiceStatusHandle{}, ServiceStatus{});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, win32::kInvalidHandle);
  auto manager = ServiceManagerClient::open();
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().code, win32::kRpcServerUnavailable);
}

// A service whose manager goes away is handed the stop control and awaited: the dispatcher
// returns only after the service main has, never leaving it running on a detached thread.
TEST(ServiceDispatcher, LosingTheManagerStopsTheServiceAndAwaitsIt) {
  // The parent plays the manager on ends[0]; the child learns the number of its own end from the
  // environment variable, as a service process would.
  test::TemporaryMachine machine;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_EQ(testing::thread_count(), 1u);  // the child runs the dispatcher, ordinary code
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must close its copy of the parent's end. Otherwise the socket would stay open after
  // the parent closes it, and the loss of the manager would never be noticed.
  if (child == 0) {
    ::close(ends[0]);
    ::setenv(kDispatcherVariable, std::to_string(ends[1]).c_str(), 1);
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
    // Atomic because the service main sets it while the child's main thread reads it once the
    // dispatcher has returned.
    std::atomic<bool> main_returned = false;
    ServiceTableEntry table[] = {{"Svc", [&](std::vector<std::string>) {
                                    auto handle = register_service_ctrl_handler_ex(
                                        "Svc", [&](std::uint32_t control, std::uint32_t,
                                                   std::span<const std::uint8_t>) {
                                          std::lock_guard lock(mutex);
                                          stop = control == service::kControlStop;
                                          stopped.notify_all();
                                          return win32::kSuccess;
                                        });
                                    // Returning here leaves main_returned false, so a failed
                                    // registration ends the child with 1.
                                    if (!handle) return;
                                    ServiceStatus running;
                                    running.current_state = service::kRunning;
                                    running.controls_accepted = service::kAcceptStop;
                                    (void)set_service_status(*handle, running);
                                    std::unique_lock lock(mutex);
                                    // The predicate covers a stop that arrives before the wait
                                    // begins: the flag is set under the same mutex, so the
                                    // notification cannot be missed.
                                    stopped.wait(lock, [&] { return stop; });
                                    // The last statement of the service main, so a dispatcher that
                                    // returned before it finished would most likely find the flag
                                    // still false.
                                    main_returned = true;
                                  }}};
    // Blocks until the manager is lost. The lambdas refer to locals of this block, so they rely on
    // the service main having ended before it returns.
    auto served = start_service_ctrl_dispatcher(table);
    const bool lost = !served.ok() && served.error().code == win32::kBrokenPipe;
    ::_exit(lost && main_returned ? 0 : 1);
  }
  ::close(ends[1]);
  // The parent has closed its copy of the child's end, so if the child dies early this read ends
  // with an error and does not hang.
  auto hello = read_frame(ends[0]);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, (Frame{"dispatch", "Svc"}));
  ASSERT_TRUE(write_frame(ends[0], {"start", "Svc"}).ok());
  auto status = read_frame(ends[0]);
  ASSERT_TRUE(status.ok());
  ASSERT_FALSE(status->empty());
  EXPECT_EQ((*status)[0], "status");
  // The status report is answered before the socket closes, so the connection is lost while the
  // service is running and not in the middle of its report.
  ASSERT_TRUE(write_frame(ends[0], {"status-reply", "0"}).ok());
  ::close(ends[0]);  // the manager is gone
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
}

TEST(SessionNotification, CarriesTheSessionId) {
  // The four bytes of the id all differ and the top bit is set, so swapped bytes or a sign error
  // would show.
  auto bytes = encode_session_notification(0xA1B2C3D4);
  auto read = read_session_notification(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->session_id, 0xA1B2C3D4u);
  // A buffer cut to seven bytes gives no value at all, not a partly read id.
  EXPECT_FALSE(read_session_notification(std::span(bytes).first(7)).has_value());
}

TEST(ProcessMemory, ReadsCountersOfThisProcess) {
  test::TemporaryMachine machine;
  auto counters = get_process_memory_info(kProcessMemoryCountersExSize);
  ASSERT_TRUE(counters.ok());
  EXPECT_GT(counters->working_set_size, 0u);
  EXPECT_GE(counters->peak_working_set_size, counters->working_set_size);
  EXPECT_GT(counters->private_usage, 0u);
  // 40 bytes are too few for the counters, and the call reports that instead of filling in part of
  // them.
  auto small = get_process_memory_info(40);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().code, win32::kInsufficientBuffer);
  // The fault is set for one function by name, so the same call that succeeded above now returns
  // the injected code 5.
  ASSERT_TRUE(set_injected_fault(machine.root(), "GetProcessMemoryInfo", 5).ok());
  auto faulted = get_process_memory_info(kProcessMemoryCountersExSize);
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error().code, 5u);
}

}  // namespace
}  // namespace quorvan::platform
