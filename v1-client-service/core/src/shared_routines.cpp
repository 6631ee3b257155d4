#include "v1_client_service/shared_routines.hpp"

#include "api_types/identifier_forms.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

using namespace std::chrono_literals;

bool allow_diagnostic_request(DiagnosticRequestWindow& window, Clock::time_point now) {
  while (!window.accepted.empty() && now - window.accepted.front() >= 1s) {
    window.accepted.pop_front();
  }
  if (window.accepted.size() >= 20) return false;
  window.accepted.push_back(now);
  return true;
}

namespace {

bool lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool letter_or_digit(char c) {
  return lower_or_digit(c) || (c >= 'A' && c <= 'Z');
}

bool valid_slug(const std::string& slug) { return api_types::is_game_slug(slug); }

bool valid_relay_path(const std::vector<std::string>& path) {
  if (path.size() > 8) return false;
  std::set<std::string> seen;
  for (const auto& id : path) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
      if (!letter_or_digit(c) && c != '-') return false;
    }
    if (!seen.insert(id).second) return false;
  }
  return true;
}

bool valid_city(const std::string& city) {
  if (city.empty() || city.size() > 16) return false;
  for (char c : city) {
    if (!lower_or_digit(c)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::set<std::string>, ServiceError> check_bounded_game_selection(
    const std::vector<api_types::V1Gen2SelectedGame>& games) {
  if (games.size() > kMostSelectedGames) {
    return base::fail(ServiceError::message("selected game capacity"));
  }
  std::set<std::string> slugs;
  for (const auto& game : games) {
    bool ok = valid_slug(game.slug);
    if (ok && !game.relay_path.empty()) ok = !game.route_city && valid_relay_path(game.relay_path);
    if (ok && game.route_city) ok = valid_city(*game.route_city);
    if (ok) ok = slugs.insert(game.slug).second;
    if (ok) ok = !game.verified_paths.empty() && game.verified_paths.size() <= 8;
    for (const auto& path : game.verified_paths) {
      ok = ok && !path.empty() && path.size() <= 32768;
    }
    if (!ok) return base::fail(ServiceError::message("invalid bounded game selection"));
  }
  return slugs;
}

base::Result<void, ServiceError> check_selection_revision(SelectionRevisionTable& table,
                                                          const AccountRouteKey& key,
                                                          std::uint64_t revision) {
  if (!table.contains(key) && table.size() >= kMostSelectionPrincipals) {
    return base::fail(ServiceError::message("selection principal capacity"));
  }
  auto& stored = table[key];
  if (stored >= revision) return base::fail(ServiceError::message("stale selection revision"));
  stored = revision;
  return {};
}

bool retirement_watch_done(const Broadcast<bool>::Receiver& watch) {
  return watch.borrow() || watch.sender_gone();
}

std::optional<ServiceError> completion_observer_ended(std::optional<ServiceError> failure,
                                                      const StopFlag::Receiver& stop) {
  if (failure) return failure;
  if (stop_seen(stop)) return std::nullopt;
  return ServiceError::of(RunExit("completion_observer_ended"));
}

void log_pending_direct_ended(bool enabled, const std::string& reason) {
  if (!enabled) return;
  (void)write_service_event_log(platform::event_type::kWarning, event_id::kServiceWarning,
                                "Gen2 pending Direct ended without a lease reason=" + reason +
                                    " pid=" + std::to_string(platform::current_process_id()));
}

base::Result<std::chrono::milliseconds, ServiceError> native_grant_budget(
    std::chrono::system_clock::time_point expiry, std::chrono::system_clock::time_point now) {
  if (expiry < now) return base::fail(ServiceError::message("backend proof expired"));
  auto remaining = expiry - now;
  remaining = remaining < 100ms ? std::chrono::system_clock::duration::zero() : remaining - 100ms;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
  if (ms.count() == 0) {
    return base::fail(ServiceError::message("backend proof has no native grant budget"));
  }
  return std::min(ms, std::chrono::milliseconds(30000));
}

void record_first_failure(FirstFailureSlot& slot, ServiceError failure) {
  slot.lane.call([&] {
    if (!slot.failure) slot.failure = std::move(failure);
  });
}

}  // namespace quorvan::v1_client_service
