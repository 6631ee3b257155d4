#include "v1_client_service/account_session_registry.hpp"

#include <algorithm>

namespace quorvan::v1_client_service {

bool shared_deadline_pending(const SharedDeadlineCell& cell, MonotonicInstant now) {
  if (!cell.deadline) return false;
  return now < *cell.deadline;
}

void AccountSessionRegistry::prune_retired() {
  std::erase_if(entries_, [](const AccountSessionHandles& entry) {
    return !entry.running || !entry.running->load();
  });
}

void AccountSessionRegistry::register_account_session_handles(AccountSessionHandles handles) {
  lane_.call([&] {
    prune_retired();
    entries_.push_back(std::move(handles));
  });
}

void AccountSessionRegistry::detach_account_session(
    const std::shared_ptr<LockedAccountSession>& session) {
  lane_.call([&] {
    std::erase_if(entries_,
                  [&](const AccountSessionHandles& entry) { return entry.session == session; });
  });
}

bool AccountSessionRegistry::any_account_session_running() {
  return lane_.call([this] {
    prune_retired();
    return !entries_.empty();
  });
}

std::size_t AccountSessionRegistry::size() {
  return lane_.call([this] { return entries_.size(); });
}

}  // namespace quorvan::v1_client_service
