#include <utility>

#include "controller_parts.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {

namespace {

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

void ControllerShutdown::release_admissions(ApplicationAdmissionTable& table,
                                            base::Clock::time_point deadline) {
  std::vector<std::shared_ptr<const ApplicationAdmission>> admissions;
  table.lane.call([&] {
    for (auto& [digest, entry] : table.entries) {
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
}

std::vector<std::uint64_t> ControllerShutdown::stop_scopes(base::Clock::time_point deadline) {
  auto stopping = scopes_.registered_and_retiring();
  for (auto& scope : stopping) request_scope_stop(*scope.scope);
  std::vector<std::uint64_t> not_retired;
  for (auto& scope : stopping) {
    if (!scope.retired || !wait_true_until(scope.retired, deadline)) {
      not_retired.push_back(scope.scope->number);
    }
  }
  scopes_.drop_retired();
  return not_retired;
}

void ControllerShutdown::end_tasks(base::Clock::time_point deadline) {
  for (auto& task : tasks_.take_all()) {
    if (!retirement_watch_done(task.finished)) {
      auto finished = task.finished;
      while (!retirement_watch_done(finished) && base::Clock::now() < deadline) {
        (void)finished.wait_changed_until(deadline);
        (void)finished.borrow_and_update();
      }
    }
    if (!retirement_watch_done(task.finished) && task.abort) task.abort();
  }
}

void ControllerShutdown::run(ApplicationAdmissionTable& admissions, NativeObservationGate& gate) {
  const auto deadline = base::Clock::now() + inputs_.shutdown_budget;
  started_.store(true);

  // Admissions first: a driver that still admits the games would keep redirecting them.
  release_admissions(admissions, deadline);
  gate.stop();
  auto not_retired = stop_scopes(deadline);
  admissions.lane.call([&] { admissions.entries.clear(); });
  end_tasks(deadline);

  // Observations still running hold their permits; one coming free is enough.
  (void)gate.wait_one_free(deadline);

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
