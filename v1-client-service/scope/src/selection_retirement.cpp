#include "v1_client_service/selection_retirement.hpp"

#include <algorithm>
#include <utility>

#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr std::uint32_t kErrorRetry = 1237;
constexpr std::uint32_t kErrorBusy = 170;

// A scope holds its admission untyped; every admission it holds is an ApplicationAdmission.
const ApplicationAdmission* admission_of(const RegisteredScope& registered) {
  return static_cast<const ApplicationAdmission*>(registered.scope->admission.get());
}

// One unselect of the admission at its driver, on the blocking pool: the answer, or none when the
// pool ended without running it.
boost::asio::awaitable<std::optional<base::Result<void, ServiceError>>> send_unselect(
    const v1_gen2_tcp::BlockingSpawner& blocking, std::shared_ptr<const ApplicationAdmission> a) {
  std::function<base::Result<void, ServiceError>()> job = [a] {
    return release_native_admission(*a);
  };
  // A controller without a blocking pool (a test's) has its request made here.
  if (!blocking) co_return job();
  auto sending = base::run_blocking(blocking, std::move(job));
  co_return co_await std::move(sending);
}

boost::asio::awaitable<bool> unselect_within_budget(const SelectionRetirement& retirement,
                                                    std::shared_ptr<const ApplicationAdmission> a) {
  RetirementSchedule schedule;
  const auto deadline = retirement.clock.now() + kUnselectBudget;
  for (;;) {
    auto sending = send_unselect(retirement.blocking, a);
    auto answer = co_await std::move(sending);
    if (!answer) co_return false;  // the pool ended without running it
    if (*answer) co_return true;
    if (!unselect_asks_retry(answer->error())) co_return false;
    if (retirement.clock.now() + schedule.delay > deadline) co_return false;
    auto pausing = retirement.clock.pause(schedule.after_failure());
    co_await std::move(pausing);
  }
}

// Each scope asked to stop, all before the first wait; then each awaited until it retired and
// dropped from the controller.
boost::asio::awaitable<void> retire_scopes(Gen2Controller& controller,
                                           const std::vector<RegisteredScope>& scopes) {
  for (const auto& registered : scopes) request_scope_stop(*registered.scope);
  for (const auto& registered : scopes) {
    auto retired = wait_scope_status_change(registered.retired);
    co_await std::move(retired);
    (void)controller.forget_retired_scope(registered.scope->number);
  }
}

void forget_admission(ApplicationAdmissionTable& table, const RetiringSelection& selection) {
  table.lane.call([&] {
    auto found = table.entries.find(selection.key);
    if (found != table.entries.end() && found->second.admission == selection.admission) {
      table.entries.erase(found);
    }
  });
}

// The selection numbers the service still holds: the table's and every registered scope's.
std::set<std::uint64_t> held_selections(Gen2Controller& controller) {
  std::set<std::uint64_t> held;
  {
    auto& table = controller.application_admissions();
    table.lane.call([&] {
      for (const auto& [key, entry] : table.entries) {
        if (entry.admission) held.insert(entry.admission->selection);
      }
    });
  }
  for (const auto& registered : controller.registered_scopes()) {
    if (const auto* admission = admission_of(registered)) held.insert(admission->selection);
  }
  return held;
}

// The leftovers of the driver's list, each unselected once: whether every one was and the list
// could be read.
boost::asio::awaitable<bool> sweep_leftovers(const SelectionRetirement& retirement,
                                             const ApplicationAdmission& like) {
  std::function<base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError>()>
      listing = [dispatcher = like.dispatcher, binding = like.binding] {
        return dispatcher->enumerate(binding);
      };
  std::optional<base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError>> listed;
  if (retirement.blocking) {
    auto reading = base::run_blocking(retirement.blocking, std::move(listing));
    listed = co_await std::move(reading);
  } else {
    listed = listing();
  }
  if (!listed || !*listed) co_return false;
  const auto held = held_selections(*retirement.controller);
  bool clean = true;
  for (const auto& found : listed->value()) {
    if (held.contains(found.selection)) continue;
    auto leftover = std::make_shared<const ApplicationAdmission>(
        ApplicationAdmission{like.dispatcher, found.binding, found.selection});
    auto sending = send_unselect(retirement.blocking, leftover);
    auto answer = co_await std::move(sending);
    if (!answer || !*answer) clean = false;
  }
  co_return clean;
}

}  // namespace

bool unselect_asks_retry(const ServiceError& error) {
  for (const ErrorKind* link : error.chain()) {
    const auto* io = kind_as<IoError>(link);
    if (io != nullptr && (io->windows_error == kErrorRetry || io->windows_error == kErrorBusy)) {
      return true;
    }
  }
  return false;
}

std::vector<RetiringSelection> selections_of_session_for_keys(
    Gen2Controller& controller, const std::shared_ptr<LockedAccountSession>& owner,
    const std::set<ControllerKey>& keys) {
  std::vector<RetiringSelection> selections;
  if (!owner) return selections;
  const auto entry_of = [&](const ApplicationDigest& key,
                            const ApplicationAdmission* admission) -> RetiringSelection* {
    for (auto& s : selections) {
      if (s.key == key && s.admission.get() == admission) return &s;
    }
    return nullptr;
  };
  {
    auto& table = controller.application_admissions();
    table.lane.call([&] {
      for (const auto& key : keys) {
        auto found = table.entries.find(key);
        if (found == table.entries.end() || !found->second.admission) continue;
        if (found->second.owner != owner) continue;
        selections.push_back(RetiringSelection{key, found->second.admission, {}});
      }
    });
  }
  for (const auto& registered : controller.registered_scopes()) {
    if (registered.session != owner || !registered.application ||
        !keys.contains(*registered.application)) {
      continue;
    }
    const auto* admission = admission_of(registered);
    if (admission == nullptr) continue;
    auto* selection = entry_of(*registered.application, admission);
    if (selection == nullptr) {
      selections.push_back(RetiringSelection{
          *registered.application,
          std::static_pointer_cast<const ApplicationAdmission>(registered.scope->admission),
          {}});
      selection = &selections.back();
    }
    selection->scopes.push_back(registered);
  }
  return selections;
}

std::vector<RetiringSelection> selections_of_session(
    Gen2Controller& controller, const std::shared_ptr<LockedAccountSession>& owner) {
  if (!owner) return {};
  std::set<ControllerKey> keys;
  {
    auto& table = controller.application_admissions();
    table.lane.call([&] {
      for (const auto& [key, entry] : table.entries) {
        if (entry.owner == owner) keys.insert(key);
      }
    });
  }
  for (const auto& registered : controller.registered_scopes()) {
    if (registered.session == owner && registered.application) {
      keys.insert(*registered.application);
    }
  }
  return selections_of_session_for_keys(controller, owner, keys);
}

RetiringSelection replaced_selection(Gen2Controller& controller, const ApplicationDigest& key,
                                     std::shared_ptr<const ApplicationAdmission> replaced) {
  RetiringSelection selection{key, std::move(replaced), {}};
  for (const auto& registered : controller.registered_scopes()) {
    if (admission_of(registered) == selection.admission.get()) {
      selection.scopes.push_back(registered);
    }
  }
  return selection;
}

boost::asio::awaitable<void> retire_selections_task(SelectionRetirement retirement) {
  if (!retirement.clock.now) retirement.clock.now = [] { return base::Clock::now(); };
  if (!retirement.clock.pause) {
    retirement.clock.pause = [](std::chrono::milliseconds delay) { return base::pause_for(delay); };
  }
  bool clean = true;
  std::shared_ptr<const ApplicationAdmission> like;
  for (auto& selection : retirement.selections) {
    auto retiring = retire_scopes(*retirement.controller, selection.scopes);
    co_await std::move(retiring);
    if (!selection.admission) continue;
    if (!like) like = selection.admission;
    auto unselecting = unselect_within_budget(retirement, selection.admission);
    const bool unselected = co_await std::move(unselecting);
    if (unselected) {
      forget_admission(retirement.controller->application_admissions(), selection);
    } else {
      clean = false;
    }
    selection.scopes.clear();
    selection.admission.reset();
  }
  if (!retirement.sweep) {
    clean = false;
  } else if (!like) {
    clean = false;  // nothing names the installation and user to list the driver's selections of
  } else {
    auto sweeping = sweep_leftovers(retirement, *like);
    const bool swept = co_await std::move(sweeping);
    if (!swept) clean = false;
  }
  if (retirement.outcome) {
    retirement.outcome->send(clean);
    retirement.outcome->release();
  }
}

boost::asio::awaitable<void> stop_entry_scopes_task(std::shared_ptr<Gen2Controller> controller,
                                                    std::shared_ptr<LockedAccountSession> owner,
                                                    std::set<ControllerKey> keys) {
  SelectionRetirement given_up;
  given_up.selections = selections_of_session_for_keys(*controller, owner, keys);
  given_up.controller = controller;
  given_up.blocking = controller->blocking_spawner();
  auto scopes = controller->scopes_of_session_for_keys(keys, owner);
  for (auto& entry : scopes) request_scope_stop(*entry.scope);
  for (auto& entry : scopes) {
    co_await wait_scope_status_change(std::move(entry.retired));
    (void)controller->forget_retired_scope(entry.scope->number);
  }
  // The driver lets the owner's selections of these games go once their scopes have retired.
  auto retiring = retire_selections_task(std::move(given_up));
  co_await std::move(retiring);
}

}  // namespace quorvan::v1_client_service
