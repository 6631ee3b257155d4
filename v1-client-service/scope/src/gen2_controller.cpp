#include "v1_client_service/gen2_controller.hpp"

#include <limits>
#include <utility>

#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "v1_client_service/controller_table_queries.hpp"
#include "v1_client_service/gen2_scope_diagnostics.hpp"
#include "v1_client_service/issued_identity.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// Waits, until `deadline`, for a signal that reads true; whether it does.
bool wait_true_until(base::Broadcast<bool>::Receiver signal, base::Clock::time_point deadline) {
  while (!signal.borrow()) {
    if (signal.sender_gone() || base::Clock::now() >= deadline) return false;
    if (!signal.wait_changed_until(deadline)) return signal.borrow();
    (void)signal.borrow_and_update();
  }
  return true;
}

}  // namespace

base::Status NativeObservationGate::acquire() {
  return lane_.call([this]() -> base::Status {
    if (stopped_) return base::fail("native observations stopped");
    if (free_ == 0) return base::fail("native observations busy");
    free_count_.send(--free_);
    return {};
  });
}

namespace {

// Every waiter tries again; one dropped meanwhile takes nothing, so no permit is lost.
void wake(const std::vector<std::weak_ptr<base::Waker>>& waiters) {
  for (const auto& weak : waiters) {
    if (auto waker = weak.lock()) waker->notify();
  }
}

}  // namespace

std::vector<std::weak_ptr<base::Waker>> NativeObservationGate::take_waiters() {
  return std::exchange(waiters_, {});
}

void NativeObservationGate::release() {
  wake(lane_.call([this] {
    free_count_.send(++free_);
    return take_waiters();
  }));
}

void NativeObservationGate::stop() {
  wake(lane_.call([this] {
    stopped_ = true;
    return take_waiters();
  }));
}

bool NativeObservationGate::stopped() {
  return lane_.call([this] { return stopped_; });
}

void NativeObservationGate::watch(const std::shared_ptr<base::Waker>& waker) {
  lane_.call([&] {
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    waiters_.push_back(waker);
  });
}

bool NativeObservationGate::wait_one_free(base::Clock::time_point deadline) {
  auto free = free_count_.subscribe();
  while (free.borrow_and_update() == 0) {
    if (!free.wait_changed_until(deadline)) return free.borrow() > 0;
  }
  return true;
}

Gen2Controller::Gen2Controller(ControllerInputs inputs)
    : inputs_(std::move(inputs)),
      admissions_(std::make_shared<ApplicationAdmissionTable>()),
      enrollment_(std::make_shared<ApplicationEnrollment>()) {
  if (!inputs_.report_unretired) {
    inputs_.report_unretired = [](const ScopeRetirementRecord& record) {
      log_scope_retirement(record, "");
    };
  }
}

void Gen2Controller::register_scope(RegisteredScope scope) {
  tables_.call([&] {
    auto number = scope.scope->number;
    scopes_.insert_or_assign(number, std::move(scope));
  });
}

void Gen2Controller::add_application_key(const ControllerKey& key) {
  tables_.call([&] { application_keys_.insert(key); });
}

void Gen2Controller::add_retiring_scope(RegisteredScope scope) {
  tables_.call([&] { retiring_.push_back(std::move(scope)); });
}

void Gen2Controller::add_retirement(base::Broadcast<bool>::Receiver done) {
  tables_.call([&] { retirements_.push_back(std::move(done)); });
}

void Gen2Controller::add_session_item(SessionItem item) {
  tables_.call([&] {
    // Items that ended are held by whoever ended them; the table keeps only live ones.
    std::erase_if(session_items_, [](const SessionItem& entry) { return !entry.live->load(); });
    session_items_.push_back(std::move(item));
  });
}

void Gen2Controller::add_native_lease(NativeLeaseEntry lease) {
  tables_.call([&] {
    std::erase_if(native_leases_,
                  [](const NativeLeaseEntry& entry) { return !entry.active->load(); });
    native_leases_.push_back(std::move(lease));
  });
}

std::vector<NativeLeaseEntry> Gen2Controller::take_native_leases(
    const std::shared_ptr<LockedAccountSession>& session) {
  return tables_.call([&] {
    std::vector<NativeLeaseEntry> taken;
    std::erase_if(native_leases_, [&](NativeLeaseEntry& entry) {
      if (entry.session != session) return !entry.active->load();
      // Taken only while still active: a lease whose task already let go is not released twice.
      if (entry.active->exchange(false)) taken.push_back(std::move(entry));
      return true;
    });
    return taken;
  });
}

SessionStopWork Gen2Controller::begin_session_stop(
    const std::shared_ptr<LockedAccountSession>& session,
    base::Broadcast<bool>::Receiver completion) {
  {
    std::lock_guard lock(session->lock);
    v1_client_service::stop_account_session(session->session);
  }
  SessionStopWork work;
  work.items = tables_.call([&] { return take_session_work_entries(session_items_, session); });
  work.scopes = scopes_of_session(session);
  // Asked outside the controller's lane: each stop is a step of its scope.
  for (auto& entry : work.scopes) request_scope_stop(*entry.scope);

  tables_.call([&] {
    std::erase_if(session_stops_, [](const SessionStop& stop) {
      return stop.session.expired() || stop.done.borrow() || stop.done.sender_gone();
    });
    for (const auto& stop : session_stops_) {
      if (stop.session.lock() == session) {
        work.in_progress = stop.done;
        return;
      }
    }
    session_stops_.push_back(SessionStop{session, std::move(completion)});
  });
  return work;
}

base::Broadcast<bool>::Receiver Gen2Controller::stop_account_session(
    const std::shared_ptr<LockedAccountSession>& session) {
  auto completion = std::make_shared<base::Broadcast<bool>::Sender>(false);
  auto work = begin_session_stop(session, completion->subscribe());
  if (work.in_progress) return *work.in_progress;
  // The completion waits for every collected scope to retire; the items end with it. An abort
  // (the controller's shutdown at its deadline) ends the wait at once.
  auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto waker = std::make_shared<base::Waker>();
  spawn_controller_task(ControllerTask{finished->subscribe(), [aborted, waker] {
                                         aborted->store(true);
                                         waker->notify();
                                       }});
  auto answer = completion->subscribe();
  auto job = [scopes = std::move(work.scopes), items = std::move(work.items), completion, finished,
              aborted, waker]() mutable {
    for (auto& entry : scopes) {
      auto retired = entry.retired;
      if (!retired) continue;
      retired.add_waker(waker);
      while (!aborted->load() && !retired.borrow() && !retired.sender_gone()) {
        waker->wait_until(base::kNoDeadline);
      }
    }
    scopes.clear();
    items.clear();
    completion->send(true);
    finished->send(true);
  };
  if (!inputs_.spawn_blocking || !inputs_.spawn_blocking(job)) {
    // Past the shutdown nothing is left to wait for: its budget already ran for every scope.
    if (shutting_down_.load()) aborted->store(true);
    job();
  }
  return answer;
}

std::vector<RegisteredScope> Gen2Controller::scopes_of_session(
    const std::shared_ptr<LockedAccountSession>& session) {
  return tables_.call([&] { return v1_client_service::scopes_of_session(scopes_, session); });
}

void Gen2Controller::stop_scopes_of_session(const std::shared_ptr<LockedAccountSession>& session) {
  if (!session) return;
  {
    // A stopped session's admission is not reused by a sibling.
    admissions_->lane.call([&] {
      for (auto& [digest, entry] : admissions_->entries) {
        if (entry.owner == session && entry.live) entry.live->store(false);
      }
    });
  }
  for (auto& entry : scopes_of_session(session)) request_scope_stop(*entry.scope);
}

std::vector<RegisteredScope> Gen2Controller::scopes_of_session_for_keys(
    const std::set<std::array<std::uint8_t, 32>>& keys,
    const std::shared_ptr<LockedAccountSession>& session) {
  if (!session) return {};
  return tables_.call([&] { return scopes_of_session_in_digest_set(scopes_, keys, session); });
}

std::vector<RegisteredScope> Gen2Controller::live_scopes_of_application(
    const ControllerKey& application) {
  auto scopes = tables_.call([&] { return scopes_with_digest(scopes_, application); });
  std::erase_if(scopes, [](const RegisteredScope& entry) {
    return !entry.scope || scope_stopping(*entry.scope) || has_retired(entry);
  });
  return scopes;
}

void Gen2Controller::name_scope_game(std::uint64_t number, ScopeGameName name) {
  tables_.call([&] {
    if (auto found = scopes_.find(number); found != scopes_.end()) {
      found->second.game = std::move(name);
    }
  });
}

namespace {

// The scope's diagnostics have ended: what its journal still holds is counted as expired.
void end_scope_journal(Gen2Scope& scope) {
  scope.events.with_journal([](ServiceEventBuffer& journal) { discard_service_events(journal); });
}

}  // namespace

bool Gen2Controller::forget_retired_scope(std::uint64_t number) {
  RegisteredScope forgotten;
  const bool retired = tables_.call([&] {
    auto found = scopes_.find(number);
    if (found == scopes_.end()) return true;
    if (!has_retired(found->second)) return false;
    forgotten = std::move(found->second);
    scopes_.erase(found);
    return true;
  });
  if (!retired) return false;
  if (!forgotten.scope) return true;
  if (!scope_within_stop_grace(*forgotten.scope)) {
    end_scope_journal(*forgotten.scope);
    return true;
  }
  std::optional<RegisteredScope> oldest;
  tables_.call([&] {
    if (wait_queue_.size() >= kMostWaitingScopes) {
      oldest = std::move(wait_queue_.front());
      wait_queue_.pop_front();
    }
    wait_queue_.push_back(std::move(forgotten));
  });
  if (oldest && oldest->scope) end_scope_journal(*oldest->scope);
  return true;
}

std::vector<RegisteredScope> Gen2Controller::waiting_scopes_of_session_for_key(
    const std::array<std::uint8_t, 32>& key, const std::shared_ptr<LockedAccountSession>& session) {
  return tables_.call([&] {
    std::vector<RegisteredScope> scopes;
    for (const auto& entry : wait_queue_) {
      if (entry.application == key && entry.session == session) scopes.push_back(entry);
    }
    return scopes;
  });
}

void Gen2Controller::prune_scope_wait_queue(std::chrono::steady_clock::time_point now) {
  tables_.call([&] {
    std::erase_if(wait_queue_, [now](const RegisteredScope& entry) {
      if (!entry.scope) return true;
      auto& scope = *entry.scope;
      scope.events.with_journal(
          [now](ServiceEventBuffer& journal) { expire_service_events(journal, now); });
      if (scope_within_stop_grace(scope, now)) return false;
      end_scope_journal(scope);
      return true;
    });
  });
}

void Gen2Controller::stop_session_scopes_for_keys(
    const std::set<std::array<std::uint8_t, 32>>& keys,
    const std::shared_ptr<LockedAccountSession>& session) {
  // Asked outside the controller's lane.
  for (auto& entry : scopes_of_session_for_keys(keys, session)) request_scope_stop(*entry.scope);
}

base::Result<SessionBindingRecord> build_session_binding(AccountSession& session) {
  if (!session.issued_installation || !*session.issued_installation) {
    return base::fail("issued installation required");
  }
  const auto clock =
      session.ticket_clock ? session.ticket_clock() : v1_data_plane::TicketClockEstimate{};
  auto checked = check_issued_identity_selection(
      **session.issued_installation, expected_binding_of(session.backend_binding), clock);
  QUORVAN_TRY(checked);
  auto binding = issued_installation_binding_of(session);
  QUORVAN_TRY(binding);
  return SessionBindingRecord{*binding, platform::sha256(session.local_credential),
                              session.proof_deadline()};
}

std::vector<SessionItem> Gen2Controller::collect_binding_takeover(
    const std::array<std::uint8_t, 32>& digest) {
  auto records = tables_.call([&] {
    std::vector<SessionItem> taken;
    for (auto& entry : session_items_) {
      if (!entry.digest || *entry.digest != digest || !entry.live->load()) continue;
      entry.live->store(false);
      taken.push_back(entry);
    }
    return taken;
  });
  // The scopes of what is taken over are asked to stop outside the controller's lane.
  for (const auto& record : records) stop_scopes_of_session(record.owner);
  return records;
}

std::shared_ptr<const DigestBinding> Gen2Controller::find_digest_entry(
    const std::array<std::uint8_t, 32>& digest) {
  return tables_.call([&]() -> std::shared_ptr<const DigestBinding> {
    auto found = bindings_.find(digest);
    if (found == bindings_.end()) return nullptr;
    // A binding taken over or ended with its session is gone for every later lookup.
    if (!found->second->live->load()) {
      bindings_.erase(found);
      return nullptr;
    }
    return found->second;
  });
}

base::Broadcast<bool>::Receiver Gen2Controller::start_binding_task(
    std::vector<SessionItem> records, const std::shared_ptr<LockedAccountSession>& session,
    std::optional<SessionBindingRecord> record, std::shared_ptr<const DigestBinding> found) {
  auto completion = std::make_shared<base::Broadcast<bool>::Sender>(false);
  auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
  spawn_controller_task(ControllerTask{finished->subscribe(), [] {}});
  auto answer = completion->subscribe();
  // The binding is only steps of the controller's lane, so the task is carried out here and ends
  // at once.
  // A session that stopped since its record was built gets no binding.
  bool bound = false;
  if (record && session->session.running && session->session.running->load()) {
    auto binding = std::make_shared<DigestBinding>(DigestBinding{session, *record});
    const auto digest = record->digest;
    tables_.call([&] {
      auto& slot = bindings_[digest];
      // Whatever is in force for the digest now, the one found or one bound meanwhile, is
      // taken over.
      if (slot) slot->live->store(false);
      slot = binding;
    });
    if (found) found->live->store(false);
    // The session's stop and the next binding of the digest end it through its item.
    add_session_item(SessionItem{session, binding, binding->live, digest});
    bound = true;
  }
  records.clear();
  completion->send(bound);
  finished->send(true);
  return answer;
}

base::Result<base::Broadcast<bool>::Receiver> Gen2Controller::start_session_binding_task(
    const std::shared_ptr<LockedAccountSession>& session) {
  base::Result<SessionBindingRecord> record = base::fail("issued installation required");
  std::array<std::uint8_t, 32> digest{};
  {
    std::lock_guard lock(session->lock);
    digest = platform::sha256(session->session.local_credential);
    record = build_session_binding(session->session);
  }
  auto records = collect_binding_takeover(digest);
  auto found = find_digest_entry(digest);
  std::optional<SessionBindingRecord> carried;
  if (record) carried = *record;
  auto done = start_binding_task(std::move(records), session, std::move(carried), std::move(found));
  QUORVAN_TRY(record);
  return done;
}

void Gen2Controller::spawn_controller_task(ControllerTask task) {
  tables_.call([&] {
    std::erase_if(tasks_,
                  [](const ControllerTask& t) { return retirement_watch_done(t.finished); });
    tasks_.push_back(std::move(task));
  });
}

bool Gen2Controller::has_retired(const RegisteredScope& scope) {
  return scope.retired && scope.retired.borrow();
}

void Gen2Controller::prune_retiring() {
  std::erase_if(retiring_, [](const RegisteredScope& s) { return has_retired(s); });
}

std::uint64_t Gen2Controller::summarize_controller_activity() {
  std::uint64_t total = tables_.call([&] {
    std::uint64_t sum = 0;
    sum = saturating_add(sum, scopes_.size());
    sum = saturating_add(sum, application_keys_.size());
    std::uint64_t running = 0;
    for (const auto& task : tasks_) running += retirement_watch_done(task.finished) ? 0 : 1;
    sum = saturating_add(sum, running);
    std::uint64_t open = 0;
    for (const auto& done : retirements_) open += retirement_watch_done(done) ? 0 : 1;
    return saturating_add(sum, open);
  });
  total = saturating_add(total, activity_->load());
  total = saturating_add(total, count_pending_scopes());
  return total;
}

std::uint64_t Gen2Controller::count_pending_scopes() {
  return tables_.call([&] {
    prune_retiring();
    return static_cast<std::uint64_t>(retiring_.size());
  });
}

std::size_t Gen2Controller::registered_scope_count() {
  return tables_.call([&] { return scopes_.size(); });
}

std::vector<RegisteredScope> Gen2Controller::registered_scopes() {
  return tables_.call([&] {
    std::vector<RegisteredScope> scopes;
    scopes.reserve(scopes_.size());
    for (const auto& [number, scope] : scopes_) scopes.push_back(scope);
    return scopes;
  });
}

std::shared_ptr<KeySlot> Gen2Controller::obtain_key_slot(const ControllerKey& key,
                                                         std::set<std::string> names) {
  return tables_.call([&] {
    std::erase_if(slots_, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<KeySlot> slot;
    if (auto found = slots_.find(key); found != slots_.end()) slot = found->second.lock();
    if (!slot) slot = std::make_shared<KeySlot>();
    slot->names = std::move(names);
    slots_[key] = slot;
    return slot;
  });
}

void Gen2Controller::shut_down_controller() {
  const auto deadline = base::Clock::now() + inputs_.shutdown_budget;
  shutting_down_.store(true);

  // Admissions first: a driver that still admits the games would keep redirecting them.
  std::vector<std::shared_ptr<const ApplicationAdmission>> admissions;
  admissions_->lane.call([&] {
    for (auto& [digest, entry] : admissions_->entries) {
      if (entry.live) entry.live->store(false);
      if (entry.admission) admissions.push_back(entry.admission);
    }
  });
  // Each blocking release sends its end, which the shutdown waits for until its deadline.
  std::vector<base::Broadcast<bool>::Receiver> releases;
  for (auto& admission : admissions) {
    auto done = std::make_shared<base::Broadcast<bool>::Sender>(false);
    auto release = [done, admission] {
      (void)release_native_admission(*admission);  // a failed release is absorbed
      done->send(true);
    };
    if (inputs_.spawn_blocking) {
      auto ended = done->subscribe();
      if (inputs_.spawn_blocking(release)) releases.push_back(std::move(ended));
    } else {
      release();
    }
  }
  // A release still running at the deadline finishes on its own in the pool.
  for (auto& ended : releases) (void)wait_true_until(ended, deadline);

  gate_->stop();

  auto stopping = tables_.call([&] {
    std::vector<RegisteredScope> scopes;
    for (auto& [number, scope] : scopes_) scopes.push_back(scope);
    for (auto& scope : retiring_) scopes.push_back(scope);
    return scopes;
  });
  for (auto& scope : stopping) request_scope_stop(*scope.scope);
  std::vector<std::uint64_t> not_retired;
  for (auto& scope : stopping) {
    if (!scope.retired || !wait_true_until(scope.retired, deadline)) {
      not_retired.push_back(scope.scope->number);
    }
  }
  tables_.call([&] {
    std::erase_if(scopes_, [](const auto& entry) { return has_retired(entry.second); });
  });
  admissions_->lane.call([&] { admissions_->entries.clear(); });

  auto tasks = tables_.call([&] { return std::exchange(tasks_, {}); });
  for (auto& task : tasks) {
    if (!retirement_watch_done(task.finished)) {
      auto finished = task.finished;
      while (!retirement_watch_done(finished) && base::Clock::now() < deadline) {
        (void)finished.wait_changed_until(deadline);
        (void)finished.borrow_and_update();
      }
    }
    if (!retirement_watch_done(task.finished) && task.abort) task.abort();
  }

  // Observations still running hold their permits; one coming free is enough.
  (void)gate_->wait_one_free(deadline);

  for (auto number : not_retired) {
    ScopeRetirementRecord record;
    record.scope = number;
    record.age_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(kControllerShutdownBudget).count());
    record.attempts = 0;
    record.abandoned = true;
    inputs_.report_unretired(record);
  }
}

}  // namespace quorvan::v1_client_service
