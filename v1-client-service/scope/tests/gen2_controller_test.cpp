/*
 * Tests the controller that keeps the registries of scopes, tasks, keys, sessions and admissions,
 * and the orderly ways of ending them. Scopes are registered with a retired signal whose sender
 * stays with the test, so the test decides when a scope counts as retired. Stopping a session
 * marks its items and scopes at once, while the completion it returns waits for a job that watches
 * those scopes retire. Binding a session to its credential digest first takes over whatever held
 * that digest. Shutdown stops everything, gives admissions back to their drivers and reports the
 * scopes that outlast the budget.
 */
#include "v1_client_service/gen2_controller.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "platform/security/crypto.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_enrollment.hpp"

namespace quorvan::v1_client_service {
namespace {

using Signal = base::Broadcast<bool>;

// A scope with its retired signal; the test holds the sender.
struct TestScope {
  explicit TestScope(std::uint64_t number) : scope(std::make_shared<Gen2Scope>(number)) {}
  // Each call makes a new subscription to the same sender, so one send(true) on retired reaches
  // every registration of this scope.
  RegisteredScope registered() const { return {scope, retired.subscribe()}; }
  std::shared_ptr<Gen2Scope> scope;
  Signal::Sender retired{false};
};

// The driver's admission as the controller gives it back: each unselect is recorded.
class RecordingAdmissions final : public NativeAdmissionSelect {
 public:
  base::Result<std::uint64_t, ServiceError> select(const AdmissionBinding&,
                                                   const std::vector<std::uint8_t>&,
                                                   const std::vector<std::uint8_t>&) override {
    return base::fail(ServiceError::message("not asked here"));
  }
  base::Result<void, ServiceError> unselect(const AdmissionBinding& binding,
                                            std::uint64_t selection) override {
    // Recorded before the refusal, so a release that fails still shows up in the list the shutdown
    // test compares.
    unselected.emplace_back(binding.floor, selection);
    // A refused release is absorbed: the shutdown goes on.
    if (selection == 2) return base::fail(ServiceError::message("refused"));
    return {};
  }
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding&) override {
    return base::fail(ServiceError::message("not asked here"));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unselected;  // (floor, selection)
};

// Enters an admission of `owner` under digest {digest} in the controller's table; its live flag.
std::shared_ptr<std::atomic<bool>> admit(Gen2Controller& controller,
                                         const std::shared_ptr<NativeAdmissionSelect>& driver,
                                         std::uint8_t digest, std::shared_ptr<const void> owner) {
  AdmissionBinding binding;
  // One small number serves as floor, selection and first digest byte: admitting digest 2 is later
  // seen as the unselect pair (2, 2), the one the recording driver refuses.
  binding.floor = digest;
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto& table = controller.application_admissions();
  // The table is written inside its lane. The lambda captures locals by reference, so the call has
  // to be finished before this function returns.
  table.lane.call([&] {
    table.entries[ApplicationDigest{digest}] = AdmissionTableEntry{
        "C:\\game.exe", std::move(owner),
        std::make_shared<const ApplicationAdmission>(ApplicationAdmission{driver, binding, digest}),
        live};
  });
  return live;
}

ControllerInputs quiet_inputs(std::vector<ScopeRetirementRecord>* reports,
                              std::chrono::milliseconds budget = kControllerShutdownBudget) {
  ControllerInputs inputs;
  // The callback keeps the caller's pointer, so the vector has to outlive the controller; the
  // tests declare it first, which destroys it last.
  inputs.report_unretired = [reports](const ScopeRetirementRecord& r) { reports->push_back(r); };
  inputs.shutdown_budget = budget;
  return inputs;
}

TEST(Gen2Controller, ActivitySummaryCountsEveryRegistry) {
  std::vector<ScopeRetirementRecord> reports;
  Gen2Controller controller(quiet_inputs(&reports));
  EXPECT_EQ(controller.summarize_controller_activity(), 0u);

  TestScope scope(1);
  controller.register_scope(scope.registered());
  Signal::Sender task_done(false);
  controller.spawn_controller_task({task_done.subscribe(), {}});
  // One registered scope and one unfinished task make 2.
  EXPECT_EQ(controller.summarize_controller_activity(), 2u);

  controller.add_application_key(ControllerKey{1});
  Signal::Sender retirement(false);
  controller.add_retirement(retirement.subscribe());
  controller.shared_activity()->store(3);
  TestScope retiring(2);
  controller.add_retiring_scope(retiring.registered());
  // The earlier 2, plus one key, one retirement, 3 from the shared counter and one retiring scope,
  // make 8.
  EXPECT_EQ(controller.summarize_controller_activity(), 8u);

  // Ended work stops counting: a finished task, a done retirement, a retired retiring scope.
  task_done.send(true);
  // This retirement ends through release(), without true being sent.
  retirement.release();
  retiring.retired.send(true);
  controller.shared_activity()->store(0);
  // What remains is the registered scope and the key; neither has ended.
  EXPECT_EQ(controller.summarize_controller_activity(), 2u);

  controller.shared_activity()->store(std::numeric_limits<std::uint64_t>::max());
  // The scope and the key still count, so a plain sum would wrap around to 1. The total has to
  // stop at the maximum, or a busy controller would look almost idle.
  EXPECT_EQ(controller.summarize_controller_activity(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Gen2Controller, RetiringScopesArePrunedAtTheNextCount) {
  std::vector<ScopeRetirementRecord> reports;
  Gen2Controller controller(quiet_inputs(&reports));
  // The scopes are held by pointer so that each sender keeps its address and stays alive while the
  // vector grows.
  std::vector<std::unique_ptr<TestScope>> scopes;
  for (std::uint64_t i = 0; i < kRetiringOwnerCapacity; ++i) {
    scopes.push_back(std::make_unique<TestScope>(i));
    controller.add_retiring_scope(scopes.back()->registered());
  }
  EXPECT_EQ(controller.count_pending_scopes(), 64u);
  // Sending the signal removes nothing by itself; the entry goes when the next count walks the
  // list, taking it from 64 to 63.
  scopes[10]->retired.send(true);
  EXPECT_EQ(controller.count_pending_scopes(), 63u);
}

TEST(Gen2Controller, KeySlotIsSharedWhileHeld) {
  std::vector<ScopeRetirementRecord> reports;
  Gen2Controller controller(quiet_inputs(&reports));
  const ControllerKey key{7};
  auto first = controller.obtain_key_slot(key, {"a"});
  auto again = controller.obtain_key_slot(key, {"b", "c"});
  EXPECT_EQ(first, again);
  // The second request replaces the names of the held slot instead of adding to them, so "a" is
  // gone.
  EXPECT_EQ(first->names, (std::set<std::string>{"b", "c"}));
  auto other = controller.obtain_key_slot(ControllerKey{8}, {"d"});
  EXPECT_NE(first, other);
}

TEST(Gen2Controller, IdleShutdownWritesNothing) {
  std::vector<ScopeRetirementRecord> reports;
  Gen2Controller controller(quiet_inputs(&reports));
  controller.shut_down_controller();
  EXPECT_TRUE(controller.shutting_down());
  EXPECT_TRUE(reports.empty());
  // Shutdown also closes the observation gate, so no new native read can begin after it.
  EXPECT_FALSE(controller.observation_gate().acquire().ok());
}

TEST(Gen2Controller, ShutdownStopsEveryScopeAndReportsThoseThatDidNotRetire) {
  std::vector<ScopeRetirementRecord> reports;
  // A short budget: the scope that never retires must not hold the test for 18 s.
  Gen2Controller controller(quiet_inputs(&reports, std::chrono::milliseconds(200)));
  TestScope retires(1);
  // Its retired signal is never sent, so the shutdown has to run out its budget on this scope.
  TestScope stuck(2);
  TestScope retiring(3);  // retiring only, not in the scope table
  controller.register_scope(retires.registered());
  controller.register_scope(stuck.registered());
  controller.add_retiring_scope(retiring.registered());
  Signal::Sender task_done(false);
  bool aborted = false;
  // The done signal of this task is never sent either; the abort callback is the way the shutdown
  // ends it.
  controller.spawn_controller_task({task_done.subscribe(), [&] { aborted = true; }});
  auto driver = std::make_shared<RecordingAdmissions>();
  auto first = admit(controller, driver, 1, nullptr);
  auto refused = admit(controller, driver, 2, nullptr);

  // The two cooperating scopes retire once asked to stop.
  std::thread worker([&] {
    for (auto* s : {&retires, &retiring}) {
      // The stop may be raised before this thread subscribes, surely so for the second scope,
      // which is looked at after the first has answered. The subscription therefore has to wake
      // for a stop already raised, or the scope would miss the 200 ms budget.
      auto stop = s->scope->stop_signal.subscribe_unseen();
      // The 30 seconds only bound a failing run: without them a stop that never came would block
      // the join below for good.
      stop.wait_changed_until(base::Clock::now() + std::chrono::seconds(30));
      s->retired.send(true);
    }
  });
  controller.shut_down_controller();
  worker.join();

  // Every admission was given back at its driver, in digest order, and the table emptied.
  EXPECT_FALSE(first->load());
  EXPECT_FALSE(refused->load());
  EXPECT_EQ(driver->unselected,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 2}}));
  EXPECT_TRUE(controller.application_admissions().entries.empty());
  EXPECT_TRUE(scope_stopping(*stuck.scope));
  EXPECT_TRUE(aborted);
  ASSERT_EQ(reports.size(), 1u);
  // Scope 1 and the retiring scope 3 answered in time, so the single report names scope 2.
  EXPECT_EQ(reports[0].scope, 2u);
  EXPECT_TRUE(reports[0].abandoned);
  // The age is 18 although this shutdown ran with a budget of 200 ms, so the field does not follow
  // the budget passed in.
  EXPECT_EQ(reports[0].age_s, 18u);
  EXPECT_EQ(reports[0].attempts, 0u);
  EXPECT_FALSE(reports[0].native.has_value());
  // The stuck scope stays registered; the one that retired is gone.
  EXPECT_EQ(controller.registered_scope_count(), 1u);
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

// The blocking jobs the controller starts, kept so the test runs them when it chooses.
struct HeldJobs {
  std::vector<std::function<void()>> jobs;
  ControllerInputs inputs(std::vector<ScopeRetirementRecord>* reports) {
    auto in = quiet_inputs(reports);
    // The job list is reached through this object, so HeldJobs has to outlive the controller; the
    // tests declare it first. Returning true reports the job as taken, though it has not run.
    in.spawn_blocking = [this](std::function<void()> job) {
      jobs.push_back(std::move(job));
      return true;
    };
    return in;
  }
};

std::shared_ptr<LockedAccountSession> running_session() {
  auto session = std::make_shared<LockedAccountSession>();
  // Set to something, so that a stop clearing the credential can be told from one that leaves it
  // alone.
  session->session.bearer_credential = "bearer";
  return session;
}

TEST(Gen2Controller, StoppingASessionStopsItsStateItemsAndScopesOnly) {
  std::vector<ScopeRetirementRecord> reports;
  HeldJobs held;
  Gen2Controller controller(held.inputs(&reports));
  auto session = running_session();
  auto other = running_session();
  TestScope mine(1);
  TestScope theirs(2);
  // The third member names the owning session; a session stop picks its scopes by that owner.
  controller.register_scope({mine.scope, mine.retired.subscribe(), session});
  controller.register_scope({theirs.scope, theirs.retired.subscribe(), other});
  SessionItem my_item{session, std::make_shared<int>(1)};
  SessionItem their_item{other, std::make_shared<int>(2)};
  controller.add_session_item(my_item);
  controller.add_session_item(their_item);
  // Taken before the stop, so the subscription shows the signal being raised.
  auto stop_signal = session->session.stop_signal.subscribe();

  auto done = controller.stop_account_session(session);
  EXPECT_FALSE(session->session.running->load());
  EXPECT_TRUE(session->session.stopped);
  EXPECT_TRUE(session->session.bearer_credential.empty());
  EXPECT_TRUE(base::stop_seen(stop_signal));
  // The live flag sits behind a pointer, so the test's own item shows what the controller did to
  // the registered one.
  EXPECT_FALSE(my_item.live->load());
  EXPECT_TRUE(their_item.live->load());
  EXPECT_TRUE(scope_stopping(*mine.scope));
  EXPECT_FALSE(scope_stopping(*theirs.scope));
  EXPECT_TRUE(other->session.running->load());

  // The completion waits for the session's scope to retire.
  ASSERT_EQ(held.jobs.size(), 1u);
  EXPECT_FALSE(done.borrow());
  // A stop does not unregister: both scopes still count, and the unrun completion job counts as a
  // task.
  EXPECT_EQ(controller.summarize_controller_activity(), 3u);  // two scopes, one task
  // Sent before the job runs, because the job runs on this very thread and nothing else could
  // retire the scope while it waits.
  mine.retired.send(true);
  held.jobs.front()();
  EXPECT_TRUE(done.borrow());
}

TEST(Gen2Controller, StopsOfOneSessionShareOneCompletionUntilItIsDone) {
  std::vector<ScopeRetirementRecord> reports;
  HeldJobs held;
  Gen2Controller controller(held.inputs(&reports));
  auto session = running_session();
  TestScope scope(1);
  controller.register_scope({scope.scope, scope.retired.subscribe(), session});

  auto first = controller.stop_account_session(session);
  auto second = controller.stop_account_session(session);
  // The second stop found the first still pending and joined it, so no second job was started and
  // finishing the one job completes both callers.
  ASSERT_EQ(held.jobs.size(), 1u);
  scope.retired.send(true);
  held.jobs.front()();
  EXPECT_TRUE(first.borrow());
  EXPECT_TRUE(second.borrow());

  // The finished stop is pruned: a later stop starts a new completion, even with no work.
  auto idle = running_session();
  auto third = controller.stop_account_session(session);
  auto of_idle = controller.stop_account_session(idle);
  // The job already run plus one each for the two new stops. The session stopped before gets a new
  // completion too, as its earlier one is finished.
  ASSERT_EQ(held.jobs.size(), 3u);
  EXPECT_FALSE(third.borrow());
  EXPECT_FALSE(of_idle.borrow());
  // Run out of order on purpose: job 2 belongs to the idle session and job 1 to the third stop,
  // and each completes its own waiter without the other.
  held.jobs[2]();
  EXPECT_TRUE(of_idle.borrow());
  held.jobs[1]();
  EXPECT_TRUE(third.borrow());
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

// A session the binding reads: its credential text, backend binding and issued installation.
std::shared_ptr<LockedAccountSession> bindable_session(bool issued) {
  auto locked = std::make_shared<LockedAccountSession>();
  auto& s = locked->session;
  s.local_credential = "local-cred";
  s.principal_text = "S-1-5-21-1";
  s.backend_binding.account = "acct_" + std::string(32, 'a');
  s.backend_binding.device = std::string(64, 'b');
  // The same generation as the session's own below, so the backend binding and the session agree.
  s.backend_binding.generation = 7;
  s.installation_id[0] = 1;
  s.generation = 7;
  s.set_proof_deadline(MonotonicInstant{} + std::chrono::hours(5));
  // Without this record the binding is refused with "issued installation required".
  if (issued) {
    Issued record;
    record.schema = 1;
    record.binding = s.backend_binding;
    record.not_before = 0;
    record.expires_at = 4000000000;
    s.issued_installation = std::make_shared<const Issued>(record);
  }
  return locked;
}

void give_control_plane_time(AccountSession& session) {
  session.ticket_clock = [] {
    // The estimate has to name the control plane as its reference; a session without such a clock
    // is refused with "control-plane time unavailable".
    return v1_data_plane::TicketClockEstimate{
        v1_data_plane::ClockReference::control_plane, 0, 0, 0, 1700000000000, 1700000000000};
  };
}

TEST(SessionBinding, TheRecordCarriesTheIssuedBindingAndTheCredentialDigest) {
  auto locked = bindable_session(true);
  give_control_plane_time(locked->session);
  auto record = build_session_binding(locked->session);
  ASSERT_TRUE(record.ok()) << record.error().message;
  auto plain = issued_installation_binding_of(locked->session);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(record->binding, *plain);
  // The digest is taken over the credential text itself, and it is the key under which
  // find_digest_entry later finds the binding.
  EXPECT_EQ(record->digest, platform::sha256(std::string_view("local-cred")));
  EXPECT_EQ(record->proof_deadline, locked->session.proof_deadline());
}

TEST(SessionBinding, TakesOverTheItemsOfItsDigestAndBindsOnlyWithARecord) {
  struct Case {
    bool issued;
    bool clock;
    const char* error;  // none: the binding is made
  };
  // The first two cases lack one precondition each, so the message tells which check refused; the
  // third has both.
  for (const Case& c :
       {Case{false, true, "issued installation required"},
        Case{true, false, "control-plane time unavailable"}, Case{true, true, nullptr}}) {
    std::vector<ScopeRetirementRecord> reports;
    Gen2Controller controller(quiet_inputs(&reports));
    auto session = bindable_session(c.issued);
    if (c.clock) give_control_plane_time(session->session);
    auto earlier = running_session();
    auto stranger = running_session();
    TestScope earlier_scope(1);
    TestScope stranger_scope(2);
    controller.register_scope({earlier_scope.scope, earlier_scope.retired.subscribe(), earlier});
    controller.register_scope({stranger_scope.scope, stranger_scope.retired.subscribe(), stranger});
    const auto digest = platform::sha256(std::string_view("local-cred"));
    // This item belongs to another session but carries the digest being bound. The takeover goes
    // by digest, so the item and its owner's scopes are stopped, while the stranger's digest keeps
    // it out of reach.
    SessionItem same{earlier, std::make_shared<int>(1)};
    same.digest = digest;
    SessionItem other{stranger, std::make_shared<int>(2)};
    other.digest = platform::sha256(std::string_view("other-cred"));
    controller.add_session_item(same);
    controller.add_session_item(other);

    auto started = controller.start_session_binding_task(session);
    auto bound = controller.find_digest_entry(digest);
    if (c.error) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message, c.error);
      EXPECT_EQ(bound, nullptr);
    } else {
      ASSERT_TRUE(started.ok()) << started.error().message;
      // With these inputs the task has already ended when the call returns, so the completion can
      // be read without waiting.
      EXPECT_TRUE(started->borrow());
      ASSERT_NE(bound, nullptr);
      EXPECT_EQ(bound->session, session);
      EXPECT_EQ(bound->record.digest, digest);
    }
    // The takeover ran before the task, whatever the record's outcome.
    EXPECT_FALSE(same.live->load());
    EXPECT_TRUE(scope_stopping(*earlier_scope.scope));
    EXPECT_TRUE(other.live->load());
    EXPECT_FALSE(scope_stopping(*stranger_scope.scope));
    EXPECT_TRUE(session->session.running->load());
    // The binding task has ended: only the two scopes are still counted.
    EXPECT_EQ(controller.summarize_controller_activity(), 2u);
  }
}

TEST(SessionBinding, ALaterBindingOfTheDigestOrTheSessionStopEndsIt) {
  std::vector<ScopeRetirementRecord> reports;
  Gen2Controller controller(quiet_inputs(&reports));
  const auto digest = platform::sha256(std::string_view("local-cred"));
  auto first = bindable_session(true);
  auto second = bindable_session(true);
  give_control_plane_time(first->session);
  give_control_plane_time(second->session);
  TestScope first_scope(1);
  controller.register_scope({first_scope.scope, first_scope.retired.subscribe(), first});

  ASSERT_TRUE(controller.start_session_binding_task(first).ok());
  auto first_binding = controller.find_digest_entry(digest);
  ASSERT_NE(first_binding, nullptr);
  // Both sessions come from the same helper and share the credential text, hence the digest; that
  // alone makes the second binding displace the first.
  ASSERT_TRUE(controller.start_session_binding_task(second).ok());
  // The second binding took the first one over and stopped its session's scopes.
  EXPECT_FALSE(first_binding->live->load());
  EXPECT_TRUE(scope_stopping(*first_scope.scope));
  auto second_binding = controller.find_digest_entry(digest);
  ASSERT_NE(second_binding, nullptr);
  EXPECT_EQ(second_binding->session, second);

  (void)controller.stop_account_session(second);
  // Stopping the session removes its digest entry, so a lookup cannot return a binding whose
  // session has ended.
  EXPECT_EQ(controller.find_digest_entry(digest), nullptr);
  // A stopped session is bound no more.
  auto started = controller.start_session_binding_task(second);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Binding a stopped session is no error: the call succeeds, but its completion stays false and
  // no entry is made.
  EXPECT_FALSE(started->borrow());
  EXPECT_EQ(controller.find_digest_entry(digest), nullptr);
}

// Its admissions stay in the table, no longer live, so no sibling reuses them.
TEST(Gen2Controller, StoppingTheScopesOfASessionLeavesItRunning) {
  std::vector<ScopeRetirementRecord> reports;
  Gen2Controller controller(quiet_inputs(&reports));
  auto session = running_session();
  auto other = running_session();
  TestScope mine(1);
  TestScope theirs(2);
  controller.register_scope({mine.scope, mine.retired.subscribe(), session});
  controller.register_scope({theirs.scope, theirs.retired.subscribe(), other});
  auto driver = std::make_shared<RecordingAdmissions>();
  auto my_admission = admit(controller, driver, 1, session);
  auto their_admission = admit(controller, driver, 2, other);
  // Unlike stop_account_session, this ends the session's scopes and admissions but leaves the
  // session itself usable. Nothing is unselected at the driver, and the table keeps both entries.
  controller.stop_scopes_of_session(session);
  EXPECT_TRUE(scope_stopping(*mine.scope));
  EXPECT_FALSE(scope_stopping(*theirs.scope));
  EXPECT_FALSE(my_admission->load());
  EXPECT_TRUE(their_admission->load());
  EXPECT_EQ(controller.application_admissions().entries.size(), 2u);
  EXPECT_TRUE(driver->unselected.empty());
  EXPECT_TRUE(session->session.running->load());
  EXPECT_FALSE(session->session.stopped);
}

// The stop a game router's retirement asks: the session's scopes under the keys, and no other
// scope, of the session or of another.
TEST(Gen2Controller, StoppingASessionsScopesOfKeysStopsOnlyThose) {
  Gen2Controller controller(ControllerInputs{});
  auto owner = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  // Two near misses stand between the matches: the owner's scope under key 2, and another
  // session's scope under key 1. Stopping keys 1 and 3 for the owner must reach the first and the
  // last entry alone.
  const std::vector<std::pair<std::shared_ptr<LockedAccountSession>, std::uint8_t>> registered = {
      {owner, 1}, {owner, 2}, {other, 1}, {owner, 3}};
  std::vector<std::unique_ptr<TestScope>> scopes;
  for (const auto& [session, key] : registered) {
    scopes.push_back(std::make_unique<TestScope>(scopes.size() + 1));
    controller.register_scope(
        {scopes.back()->scope, scopes.back()->retired.subscribe(), session, ControllerKey{key}});
  }
  controller.stop_session_scopes_for_keys({ControllerKey{1}, ControllerKey{3}}, owner);
  const std::vector<bool> stopping = {true, false, false, true};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    EXPECT_EQ(scope_stopping(*scopes[i]->scope), stopping[i]) << i;
  }
  EXPECT_TRUE(owner->session.running->load());
  EXPECT_EQ(controller.registered_scope_count(), 4u);
}

// A stopped session's enrolled game is free for another owner only once its scope has retired:
// until then a start of it waits for the previous owner.
TEST(Gen2Controller, AStoppedSessionsGameStartsForAnotherOwnerOnceItsScopeRetired) {
  // Declared before the controller, since the hook below refers to it for as long as the
  // controller lives.
  std::vector<std::function<void()>> jobs;
  ControllerInputs inputs;
  // The stop's completion is a job of the pool, kept unrun.
  inputs.spawn_blocking = [&jobs](std::function<void()> job) {
    jobs.push_back(std::move(job));
    return true;
  };
  Gen2Controller controller(std::move(inputs));
  auto ended = std::make_shared<LockedAccountSession>();
  auto current = std::make_shared<LockedAccountSession>();
  TestScope held(1);
  TestScope kept(2);
  controller.register_scope({held.scope, held.retired.subscribe(), ended});
  controller.register_scope({kept.scope, kept.retired.subscribe(), current});
  ApplicationDigest game{};
  game[0] = 7;
  const auto key = enrollment_key(game, 4);
  auto& enrollment = controller.application_enrollment();
  // The enrollment keeps its own registration of the scope with its own subscription, so the
  // retired signal sent at the end reaches this table as well.
  enrollment.scope_table.emplace(
      key, RegisteredScope{held.scope, held.retired.subscribe(), ended, game});
  // While the owning session still runs, the refusal is a plain "already enrolled" and does not
  // invite waiting.
  auto refused = reserve_application_start(enrollment, game, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "application family already enrolled");

  (void)controller.stop_account_session(ended);

  EXPECT_TRUE(scope_stopping(*held.scope));
  EXPECT_FALSE(scope_stopping(*kept.scope));
  // The completion job stays unrun to the end, so the start allowed below depends on the scope's
  // retired signal and not on that job.
  EXPECT_EQ(jobs.size(), 1u);
  auto retiring = reserve_application_start(enrollment, game, key);
  ASSERT_FALSE(retiring);
  // After the stop the refusal carries PreviousOwnerRetiring in its chain, which lets a caller
  // tell a game that will soon be free from one that is taken.
  EXPECT_NE(retiring.error().find_in_chain<PreviousOwnerRetiring>(), nullptr);
  held.retired.send(true);
  EXPECT_TRUE(reserve_application_start(enrollment, game, key));
}

}  // namespace
}  // namespace quorvan::v1_client_service
