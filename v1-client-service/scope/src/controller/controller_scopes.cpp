#include <utility>

#include "controller_parts.hpp"
#include "v1_client_service/controller_table_queries.hpp"
#include "v1_client_service/gen2_scope_diagnostics.hpp"
#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {

bool scope_has_retired(const RegisteredScope& scope) {
  return scope.retired && scope.retired.borrow();
}

namespace {

// The scope's diagnostics have ended: what its journal still holds is counted as expired.
void end_scope_journal(Gen2Scope& scope) {
  scope.events.with_journal([](ServiceEventBuffer& journal) { discard_service_events(journal); });
}

}  // namespace

void ControllerScopes::register_scope(RegisteredScope scope) {
  lane_.call([&] {
    auto number = scope.scope->number;
    scopes_.insert_or_assign(number, std::move(scope));
  });
}

void ControllerScopes::add_retiring(RegisteredScope scope) {
  lane_.call([&] { retiring_.push_back(std::move(scope)); });
}

std::vector<RegisteredScope> ControllerScopes::of_session(
    const std::shared_ptr<LockedAccountSession>& session) {
  return lane_.call([&] { return scopes_of_session(scopes_, session); });
}

std::vector<RegisteredScope> ControllerScopes::of_session_for_keys(
    const std::set<std::array<std::uint8_t, 32>>& keys,
    const std::shared_ptr<LockedAccountSession>& session) {
  return lane_.call([&] { return scopes_of_session_in_digest_set(scopes_, keys, session); });
}

std::vector<RegisteredScope> ControllerScopes::of_application(const ControllerKey& application) {
  return lane_.call([&] { return scopes_with_digest(scopes_, application); });
}

void ControllerScopes::name_game(std::uint64_t number, ScopeGameName name) {
  lane_.call([&] {
    if (auto found = scopes_.find(number); found != scopes_.end()) {
      found->second.game = std::move(name);
    }
  });
}

bool ControllerScopes::forget_retired(std::uint64_t number) {
  RegisteredScope forgotten;
  const bool retired = lane_.call([&] {
    auto found = scopes_.find(number);
    if (found == scopes_.end()) return true;
    if (!scope_has_retired(found->second)) return false;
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
  lane_.call([&] {
    if (wait_queue_.size() >= kMostWaitingScopes) {
      oldest = std::move(wait_queue_.front());
      wait_queue_.pop_front();
    }
    wait_queue_.push_back(std::move(forgotten));
  });
  if (oldest && oldest->scope) end_scope_journal(*oldest->scope);
  return true;
}

std::vector<RegisteredScope> ControllerScopes::waiting_of_session_for_key(
    const std::array<std::uint8_t, 32>& key, const std::shared_ptr<LockedAccountSession>& session) {
  return lane_.call([&] {
    std::vector<RegisteredScope> scopes;
    for (const auto& entry : wait_queue_) {
      if (entry.application == key && entry.session == session) scopes.push_back(entry);
    }
    return scopes;
  });
}

void ControllerScopes::prune_wait_queue(std::chrono::steady_clock::time_point now) {
  lane_.call([&] {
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

std::uint64_t ControllerScopes::count_pending() {
  return lane_.call([&] {
    std::erase_if(retiring_, [](const RegisteredScope& s) { return scope_has_retired(s); });
    return static_cast<std::uint64_t>(retiring_.size());
  });
}

std::size_t ControllerScopes::count() {
  return lane_.call([&] { return scopes_.size(); });
}

std::vector<RegisteredScope> ControllerScopes::registered() {
  return lane_.call([&] {
    std::vector<RegisteredScope> scopes;
    scopes.reserve(scopes_.size());
    for (const auto& [number, scope] : scopes_) scopes.push_back(scope);
    return scopes;
  });
}

std::vector<RegisteredScope> ControllerScopes::registered_and_retiring() {
  return lane_.call([&] {
    std::vector<RegisteredScope> scopes;
    for (auto& [number, scope] : scopes_) scopes.push_back(scope);
    for (auto& scope : retiring_) scopes.push_back(scope);
    return scopes;
  });
}

void ControllerScopes::drop_retired() {
  lane_.call([&] {
    std::erase_if(scopes_, [](const auto& entry) { return scope_has_retired(entry.second); });
  });
}

}  // namespace quorvan::v1_client_service
