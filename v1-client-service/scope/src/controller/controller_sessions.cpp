#include <utility>

#include "controller_parts.hpp"
#include "v1_client_service/controller_table_queries.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {

void ControllerSessions::add_item(SessionItem item) {
  lane_.call([&] {
    // Items that ended are held by whoever ended them; the table keeps only live ones.
    std::erase_if(items_, [](const SessionItem& entry) { return !entry.live->load(); });
    items_.push_back(std::move(item));
  });
}

std::vector<SessionItem> ControllerSessions::take_over_digest(
    const std::array<std::uint8_t, 32>& digest) {
  return lane_.call([&] {
    std::vector<SessionItem> taken;
    for (auto& entry : items_) {
      if (!entry.digest || *entry.digest != digest || !entry.live->load()) continue;
      entry.live->store(false);
      taken.push_back(entry);
    }
    return taken;
  });
}

void ControllerSessions::add_native_lease(NativeLeaseEntry lease) {
  lane_.call([&] {
    std::erase_if(native_leases_,
                  [](const NativeLeaseEntry& entry) { return !entry.active->load(); });
    native_leases_.push_back(std::move(lease));
  });
}

std::vector<NativeLeaseEntry> ControllerSessions::take_native_leases(
    const std::shared_ptr<LockedAccountSession>& session) {
  return lane_.call([&] {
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

std::optional<base::Broadcast<bool>::Receiver> ControllerSessions::enter_stop(
    const std::shared_ptr<LockedAccountSession>& session,
    base::Broadcast<bool>::Receiver completion) {
  return lane_.call([&]() -> std::optional<base::Broadcast<bool>::Receiver> {
    std::erase_if(stops_, [](const SessionStop& stop) {
      return stop.session.expired() || stop.done.borrow() || stop.done.sender_gone();
    });
    for (const auto& stop : stops_) {
      if (stop.session.lock() == session) return stop.done;
    }
    stops_.push_back(SessionStop{session, std::move(completion)});
    return std::nullopt;
  });
}

SessionStopWork ControllerSessions::begin_stop(const std::shared_ptr<LockedAccountSession>& session,
                                               base::Broadcast<bool>::Receiver completion) {
  {
    std::lock_guard lock(session->lock);
    v1_client_service::stop_account_session(session->session);
  }
  SessionStopWork work;
  work.items = lane_.call([&] { return take_session_work_entries(items_, session); });
  work.scopes = scopes_.of_session(session);
  // Asked outside every lane: each stop is a step of its scope.
  for (auto& entry : work.scopes) request_scope_stop(*entry.scope);
  work.in_progress = enter_stop(session, std::move(completion));
  return work;
}

base::Broadcast<bool>::Receiver ControllerSessions::stop(
    const std::shared_ptr<LockedAccountSession>& session) {
  auto completion = std::make_shared<base::Broadcast<bool>::Sender>(false);
  auto work = begin_stop(session, completion->subscribe());
  if (work.in_progress) return *work.in_progress;
  // The completion waits for every collected scope to retire; the items end with it. An abort
  // (the controller's shutdown at its deadline) ends the wait at once.
  auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
  // Kept: raised by the shutdown's abort on its own thread and read by the blocking wait below,
  // which cannot take a message while it waits.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto waker = std::make_shared<base::Waker>();
  tasks_.spawn(ControllerTask{finished->subscribe(), [aborted, waker] {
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
    if (shutdown_.started()) aborted->store(true);
    job();
  }
  return answer;
}

void ControllerSessions::stop_scopes(const std::shared_ptr<LockedAccountSession>& session,
                                     ApplicationAdmissionTable& admissions) {
  if (!session) return;
  // A stopped session's admission is not reused by a sibling.
  admissions.lane.call([&] {
    for (auto& [digest, entry] : admissions.entries) {
      if (entry.owner == session && entry.live) entry.live->store(false);
    }
  });
  for (auto& entry : scopes_.of_session(session)) request_scope_stop(*entry.scope);
}

}  // namespace quorvan::v1_client_service
